// The Google accounts that users connect for the page's Google tools, with what each granted.
// The server is a confidential client of Google's: it keeps each account's refresh token (in
// core's GoogleGrantStore) and hands the page short-lived access tokens. Both tokens are sealed
// under the server's key before they reach the database; neither is ever logged.
//
// Thread-safe. Keeps only the key and the renewal locks in memory, so servers sharing a database
// (with the same key) share the grants.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/core/crypto.h"
#include "server/core/google_grant_store.h"
#include "server/core/secrets.h"
#include "server/core/server_key.h"
#include "server/core/settings.h"
#include "server/storage/database.h"

namespace tolvy::server {

struct GoogleService {
  std::string_view id;     // "gmail"
  std::string_view scope;  // the OAuth scope the page's tools need
};
// The services the page offers, in its order.
const std::vector<GoogleService>& google_services();
const GoogleService* google_service(std::string_view id);

// Google is set up: the client's id and secret are set.
bool google_configured(Secrets& secrets);
// Where Google sends the browser back, for the sign-in and for connecting accounts alike.
std::string google_redirect_uri(const Settings& settings);

struct GoogleAccess {
  std::string token;
  int64_t expires_at = 0;  // Unix seconds
};

// What Google gave for a code on the landing.
struct GoogleTokens {
  std::string access_token;
  int64_t expires_at = 0;
  std::optional<std::string> refresh_token;
  std::optional<std::vector<std::string>> services;  // from the granted scopes, when listed
};

// Who a Google account is.
struct GoogleIdentity {
  std::string sub;  // Google's id of the account
  std::string email;
};

// Google's client for sign-in and for connected accounts alike, with the grants it keeps.
class GoogleGrants {
 public:
  GoogleGrants(const Settings& settings, Database& db, Secrets& secrets, ServerKey& key);

  // Failures of the calls to Google are kUnreachable, kRefused (the account's grant is gone at
  // Google: it was dropped here too) or of no kind; their texts are for the log.

  // Google's consent page for this server as the client, with `fields` (scope, state, ...) after
  // the client's own.
  std::string consent_url(const std::vector<std::pair<std::string, std::string>>& fields);

  // The code from the browser exchanged at Google's token endpoint.
  Result<GoogleTokens> exchange(std::string_view code, std::string_view redirect_uri);
  // The account's Google id and the address Google has confirmed; a kInvalid failure for one
  // it has not.
  Result<GoogleIdentity> identity(std::string_view access_token);

  Result<std::vector<GoogleGrant>> list(int64_t user_id);
  // The user's grant `id`; none when it is not the user's.
  Result<std::optional<GoogleGrant>> find(int64_t user_id, int64_t id);

  // Adds the services (and the new refresh token, when Google gave one) to the user's grant of
  // the account, or makes it; fails for a new account without a refresh token.
  Result<int64_t> store(int64_t user_id, std::string_view sub, std::string_view email,
                        const std::vector<std::string>& services, const GoogleTokens& tokens,
                        int64_t now);

  // A valid access token of the grant: the stored one while it lasts, else a renewed one.
  Result<GoogleAccess> access(const GoogleGrant& grant, int64_t now);

  // Takes one service from the grant; the grant's last service takes the whole grant.
  Result<void> drop_service(int64_t user_id, const GoogleGrant& grant, std::string_view service);
  // Deletes the grant and revokes it at Google (best effort: it is gone here either way).
  Result<void> remove(int64_t user_id, const GoogleGrant& grant);

 private:
  std::mutex& renewal_lock(int64_t grant_id) { return renewals_[grant_id % renewals_.size()]; }

  const Settings& settings_;
  GoogleGrantStore grants_;
  Secrets& secrets_;
  ServerKey& key_;
  // One renewal at a time per grant on this server.
  std::array<std::mutex, 32> renewals_;
};

}  // namespace tolvy::server
