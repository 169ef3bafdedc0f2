// What every handler may use: the settings, the storage and the upstream clients.
#pragma once

#include <cstdint>
#include <string>

#include "server/core/account_calls.h"
#include "server/core/accounts.h"
#include "server/core/admin_store.h"
#include "server/core/billing_store.h"
#include "server/core/devices.h"
#include "server/core/google_sign_ins.h"
#include "server/core/secrets.h"
#include "server/core/server_config.h"
#include "server/core/server_key.h"
#include "server/core/settings.h"
#include "server/core/sync_store.h"
#include "server/core/tickets_store.h"
#include "server/storage/database.h"
#include "server/upstream/google_grants.h"
#include "server/upstream/payments.h"

namespace tolvy::server {

struct Services {
  Services(const Settings& settings, Database& db);

  const Settings& settings;
  Database& db;
  // The key that seals what the server keeps of others' secrets; every user asks it.
  ServerKey server_key;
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
  GoogleSignIns google_sign_ins;
  // The upstream calls under way, by account.
  AccountCalls calls;
  // A hash to verify against when an address has no account, so that answering takes as long
  // as for one that has.
  std::string decoy_password_hash;

  // Unix time in seconds.
  int64_t now() const;
};

}  // namespace tolvy::server
