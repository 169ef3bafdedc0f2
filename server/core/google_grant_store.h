// The Google grants as the database keeps them: each Google account a user connected, the
// services it serves and its tokens, which the caller seals before they come here. Thread-safe;
// keeps nothing in memory, so servers sharing a database share the grants.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/storage/database.h"

namespace tolvy::server {

struct GoogleGrant {
  int64_t id = 0;
  std::string sub;  // Google's id of the account
  std::string email;
  std::vector<std::string> services;  // in the page's order
};

// A grant's tokens, sealed.
struct SealedGrantTokens {
  std::string refresh;
  std::string access;  // empty when none is kept
  int64_t access_expires_at = 0;
};

class GoogleGrantStore {
 public:
  // `order` gives the known services among its ids, once each, in the page's order.
  using Order = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

  GoogleGrantStore(Database& db, Order order) : db_(db), order_(std::move(order)) {}

  Result<std::vector<GoogleGrant>> list(int64_t user_id);
  // The user's grant `id`; none when it is not the user's.
  Result<std::optional<GoogleGrant>> find(int64_t user_id, int64_t id);

  // Adds the services (and the refresh token, when there is one) to the user's grant of the
  // account, or makes it; fails for a new account without a refresh token.
  Result<int64_t> store(int64_t user_id, std::string_view sub, std::string_view email,
                        const std::vector<std::string>& services, const std::string& access,
                        const std::optional<std::string>& refresh, int64_t access_expires_at,
                        int64_t now);

  // The grant's tokens; none when the grant is gone.
  Result<std::optional<SealedGrantTokens>> tokens(int64_t grant_id);
  // A renewed access token, and the refresh token when Google rotated it.
  Result<void> save_access(int64_t grant_id, const std::string& access, int64_t expires_at,
                           const std::optional<std::string>& refresh);
  // Deletes the grant unless its refresh token changed meanwhile (another server stored a new
  // grant).
  Result<void> drop_refused(int64_t grant_id, const std::string& refresh);

  Result<void> set_services(int64_t user_id, int64_t grant_id,
                            const std::vector<std::string>& services);
  // Deletes the grant; its refresh token for revoking it, none when it was not there.
  Result<std::optional<std::string>> remove(int64_t user_id, int64_t grant_id);

 private:
  Database& db_;
  Order order_;
};

}  // namespace tolvy::server
