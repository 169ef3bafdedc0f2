// What the administrators' routes read and change in the database: the counts of the service's
// status, the list of users and changes to a user's credits. Thread-safe; keeps nothing in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/storage/database.h"

namespace tolvy::server {

struct UserCounts {
  int64_t total = 0;
  int64_t active = 0;               // active since the time asked about
  int64_t subscribers = 0;          // with a subscription that is active, trialing or past due
  int64_t credits_outstanding = 0;  // held by users without unlimited use
};

struct UserListing {
  int64_t id = 0;
  std::string email;
  int64_t credits = 0;
  bool unlimited = false;
  std::string plan;  // empty without a subscription
};

// How a change of a user's credits went.
struct CreditsChange {
  enum class Outcome { kChanged, kNoUser, kBelowZero };
  Outcome outcome = Outcome::kChanged;
  int64_t balance = 0;  // the new one; for kBelowZero the one that stays
};

class AdminStore {
 public:
  explicit AdminStore(Database& db) : db_(db) {}

  Result<UserCounts> user_counts(int64_t active_since);
  // Every user, by id.
  Result<std::vector<UserListing>> users();
  // Sets the user's balance to `credits` (`add` false) or adds them, recorded with `reason`, in
  // one transaction that holds the user's row; never below 0.
  Result<CreditsChange> change_credits(int64_t user_id, int64_t credits, bool add,
                                       std::string_view reason, int64_t now);

 private:
  Database& db_;
};

}  // namespace tolvy::server
