// What every handler may use: the settings, the storage and the upstream clients.
#pragma once

#include <cstdint>
#include <string>

#include "server/account_calls.h"
#include "server/accounts.h"
#include "server/admin_store.h"
#include "server/billing_store.h"
#include "server/database.h"
#include "server/devices.h"
#include "server/google_grants.h"
#include "server/payments.h"
#include "server/secrets.h"
#include "server/server_config.h"
#include "server/settings.h"
#include "server/sync_store.h"
#include "server/tickets_store.h"

namespace tolvy::server {

struct Services {
  Services(const Settings& settings, Database& db);

  const Settings& settings;
  Database& db;
  Secrets secrets;
  Accounts accounts;
  ConfigStore config;
  TicketStore tickets;
  BillingStore billing;
  DeviceStore devices;
  SyncStore sync;
  AdminStore admin;
  PaymentProvider payments;
  GoogleGrants google;
  // The upstream calls under way, by account.
  AccountCalls calls;
  // A hash to verify against when an address has no account, so that answering takes as long
  // as for one that has.
  std::string decoy_password_hash;

  // Unix time in seconds.
  int64_t now() const;
};

}  // namespace tolvy::server
