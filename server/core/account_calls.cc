#include "server/core/account_calls.h"

namespace tolvy::server {

AccountCalls::Turn& AccountCalls::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    user_ = other.user_;
    likely_ = other.likely_;
    other.owner_ = nullptr;
  }
  return *this;
}

void AccountCalls::Turn::release() {
  if (owner_ != nullptr) owner_->give_back(user_, likely_);
  owner_ = nullptr;
}

std::optional<AccountCalls::Turn> AccountCalls::enter(int64_t user_id) {
  std::lock_guard lock(mutex_);
  Account& account = accounts_[user_id];
  if (account.places >= per_account_) return std::nullopt;
  ++account.places;
  Turn turn;
  turn.owner_ = this;
  turn.user_ = user_id;
  return turn;
}

Result<std::optional<AccountCalls::Turn>> AccountCalls::meter(
    int64_t user_id, int64_t likely, const std::function<Result<int64_t>()>& balance) {
  std::unique_lock lock(mutex_);
  while (true) {
    // Read outside the lock: it is a storage call.
    uint64_t before = charged_;
    lock.unlock();
    Result<int64_t> now = balance();
    if (!now) return now.failure();
    lock.lock();
    if (charged_ != before) continue;
    if (*now <= 0) return std::optional<Turn>();
    Account& account = accounts_[user_id];
    bool covered = *now - account.held >= likely;
    if (!account.alone && (covered || account.metered == 0)) {
      account.alone = !covered;
      ++account.metered;
      account.held += likely;
      Turn turn;
      turn.owner_ = this;
      turn.user_ = user_id;
      turn.likely_ = likely;
      return std::optional<Turn>(std::move(turn));
    }
    // Until one of the account's calls has been charged; the balance has changed then.
    changed_.wait(lock);
  }
}

void AccountCalls::give_back(int64_t user_id, int64_t likely) {
  {
    std::lock_guard lock(mutex_);
    Account& account = accounts_[user_id];
    if (likely < 0) {
      --account.places;
    } else {
      ++charged_;
      --account.metered;
      account.held -= likely;
      account.alone = false;
    }
    if (account.places == 0 && account.metered == 0) accounts_.erase(user_id);
  }
  changed_.notify_all();
}

}  // namespace tolvy::server
