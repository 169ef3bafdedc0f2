#include "server/core/account_calls.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "server/core/crypto.h"
#include "server/core/log.h"

namespace tolvy::server {
namespace {

int64_t unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

AccountCalls::AccountCalls(Database& db, size_t per_account)
    : db_(db), per_account_(per_account), server_(random_token()) {
  renewer_ = std::thread([this] { renew_leases(); });
}

AccountCalls::~AccountCalls() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  renewer_.join();
}

AccountCalls::Turn& AccountCalls::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    row_ = other.row_;
    other.owner_ = nullptr;
  }
  return *this;
}

void AccountCalls::Turn::release() {
  if (owner_ != nullptr) owner_->give_back(row_);
  owner_ = nullptr;
}

Result<AccountCalls::Taken> AccountCalls::take(int64_t user_id, int64_t likely, int64_t& row,
                                               int64_t& balance) {
  const bool metered = likely >= 0;
  const int64_t now = unix_now();
  // The account's row is the lock: each server's places, holds and charges of the account
  // take their turns on it. SQLite's write lock serialises every transaction already.
  const std::string lock_sql =
      std::string("SELECT credits FROM users WHERE id = $1") + std::string(row_lock(db_));
  Taken taken = Taken::kFull;
  Result<void> done = db_.transaction([&](SqlConnection& c) -> Result<void> {
    taken = Taken::kFull;
    Result<SqlResult> user = c.run(lock_sql, {user_id});
    if (!user) return user.failure();
    if (user->rows.empty()) return fail("no user " + std::to_string(user_id));
    balance = user->rows.front().integer(0);
    // What a server that died left behind.
    Result<SqlResult> lapsed =
        c.run("DELETE FROM call_holds WHERE user_id = $1 AND lease_until < $2", {user_id, now});
    if (!lapsed) return lapsed.failure();
    Result<SqlResult> held = c.run(
        "SELECT COUNT(*), COALESCE(SUM(credits), 0), COALESCE(MAX(alone), 0) FROM call_holds "
        "WHERE user_id = $1 AND kind = $2",
        {user_id, metered ? "credit" : "place"});
    if (!held) return held.failure();
    const int64_t count = held->rows.front().integer(0);
    const int64_t sum = held->rows.front().integer(1);
    const bool one_alone = held->rows.front().integer(2) != 0;
    bool alone = false;
    if (metered) {
      if (balance <= 0) {
        taken = Taken::kSpent;
        return {};
      }
      bool covered = balance - sum >= likely;
      if (one_alone || (!covered && count > 0)) return {};
      alone = !covered;
    } else if (count >= static_cast<int64_t>(per_account_)) {
      return {};
    }
    Result<SqlResult> added = c.run(
        "INSERT INTO call_holds (user_id, kind, credits, alone, server, lease_until) "
        "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
        {user_id, metered ? "credit" : "place", std::max<int64_t>(likely, 0), alone, server_,
         now + kCallLeaseSeconds});
    if (!added) return added.failure();
    row = added->rows.front().integer(0);
    taken = Taken::kTaken;
    return {};
  });
  if (!done) return done.failure();
  return taken;
}

AccountCalls::Turn AccountCalls::turn_for(int64_t row) {
  {
    std::lock_guard lock(mutex_);
    ++held_;
  }
  Turn turn;
  turn.owner_ = this;
  turn.row_ = row;
  return turn;
}

Result<std::optional<AccountCalls::Turn>> AccountCalls::enter(int64_t user_id) {
  int64_t row = 0, balance = 0;
  Result<Taken> taken = take(user_id, -1, row, balance);
  if (!taken) return taken.failure();
  if (*taken != Taken::kTaken) return std::optional<Turn>();
  return std::optional<Turn>(turn_for(row));
}

Result<AccountCalls::Metering> AccountCalls::meter(int64_t user_id, int64_t likely) {
  auto pause = std::chrono::milliseconds(10);
  while (true) {
    int64_t row = 0, balance = 0;
    Result<Taken> taken = take(user_id, std::max<int64_t>(likely, 0), row, balance);
    if (!taken) return taken.failure();
    if (*taken == Taken::kSpent) return Metering{std::nullopt, balance};
    if (*taken == Taken::kTaken) return Metering{turn_for(row), balance};
    // Until one of the account's calls has been charged and given back: on this server that
    // ends the wait, on another the next look sees it.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

void AccountCalls::give_back(int64_t row) {
  Result<void> gone = execute(db_, "DELETE FROM call_holds WHERE id = $1", {row});
  {
    std::lock_guard lock(mutex_);
    --held_;
    if (!gone) unreleased_.push_back(row);
  }
  if (!gone) log_line("upstream call " + std::to_string(row) + " not given back: " + gone.error());
  changed_.notify_all();
}

void AccountCalls::renew_leases() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    stop_.wait_for(lock, std::chrono::seconds(kCallLeaseSeconds / 3));
    if (stopping_) break;
    std::vector<int64_t> retry;
    retry.swap(unreleased_);
    const bool any = held_ > 0 || !retry.empty();
    lock.unlock();
    std::vector<int64_t> failed;
    for (int64_t row : retry) {
      if (!execute(db_, "DELETE FROM call_holds WHERE id = $1", {row})) failed.push_back(row);
    }
    if (any) {
      Result<void> renewed =
          execute(db_, "UPDATE call_holds SET lease_until = $2 WHERE server = $1",
                  {server_, unix_now() + kCallLeaseSeconds});
      if (!renewed) log_line("leases of upstream calls not renewed: " + renewed.error());
    }
    lock.lock();
    unreleased_.insert(unreleased_.end(), failed.begin(), failed.end());
  }
}

}  // namespace tolvy::server
