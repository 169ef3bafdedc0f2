// The upstream calls under way in this process, by account. Each account may have a few at
// once; a metered call runs beside the account's others only while the balance covers the
// likely cost of them all, and alone otherwise, so that concurrent calls never multiply a
// balance: the balance ends below zero by at most the cost of the one call that ran alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/result.h"

namespace tolvy::server {

class AccountCalls {
 public:
  explicit AccountCalls(size_t per_account) : per_account_(per_account) {}

  // A place among the account's calls, or a metered call's share of its balance; given back
  // when it goes.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept { *this = std::move(other); }
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }
    void release();

   private:
    friend class AccountCalls;
    AccountCalls* owner_ = nullptr;
    int64_t user_ = 0;
    int64_t likely_ = -1;  // -1: a place, else a metered share
  };

  // None when the account has `per_account` calls under way already. Thread: any.
  std::optional<Turn> enter(int64_t user_id);

  // Waits until a metered call with this likely cost (credits) may run: beside the others while
  // `balance()` covers them all, alone when it does not. None when the balance is spent (zero
  // or below); `balance` is read again after each wait. Thread: any.
  Result<std::optional<Turn>> meter(int64_t user_id, int64_t likely,
                                    const std::function<Result<int64_t>()>& balance);

 private:
  struct Account {
    size_t places = 0;
    size_t metered = 0;  // metered calls running
    int64_t held = 0;    // their likely costs
    bool alone = false;  // one runs that the balance did not cover
  };
  void give_back(int64_t user_id, int64_t likely);

  const size_t per_account_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int64_t, Account> accounts_;  // guarded by mutex_; only accounts with calls
  // Metered calls given back so far: a balance read while one was charged is read again.
  uint64_t charged_ = 0;  // guarded by mutex_
};

}  // namespace tolvy::server
