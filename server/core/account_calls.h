// The upstream calls under way, by account, kept in the database so that every server sharing it
// keeps one count. Each account may have a few at once; a metered call runs beside the account's
// others only while the balance covers the likely cost of them all, and alone otherwise, so that
// concurrent calls never multiply a balance: the balance ends below zero by at most the cost of
// the one call that ran alone.
//
// Each place and hold is a row taken and given back in a transaction that locks the account's
// row, under a lease this server renews while the call runs: a server that dies holding one frees
// it within kCallLeaseSeconds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "server/storage/database.h"

namespace tolvy::server {

// A place or hold of a server that stops renewing it lapses after this long.
constexpr int64_t kCallLeaseSeconds = 30;

class AccountCalls {
 public:
  AccountCalls(Database& db, size_t per_account);
  ~AccountCalls();
  AccountCalls(const AccountCalls&) = delete;
  AccountCalls& operator=(const AccountCalls&) = delete;

  // A place among the account's calls, or a metered call's hold on its balance; given back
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
    int64_t row_ = 0;
  };

  // None when the account has `per_account` calls under way already. Thread: any.
  Result<std::optional<Turn>> enter(int64_t user_id);

  // A metered call's hold, or none when the balance is spent (zero or below).
  struct Metering {
    std::optional<Turn> turn;
    int64_t balance = 0;  // as last read
  };
  // Waits until a metered call with this likely cost (credits) may run: beside the others while
  // the balance covers them all, alone when it does not. Thread: any.
  Result<Metering> meter(int64_t user_id, int64_t likely);

 private:
  enum class Taken { kTaken, kFull, kSpent };
  // Takes a place (`likely` < 0) or a metered hold in one transaction; `row` and `balance` as
  // taken and read.
  Result<Taken> take(int64_t user_id, int64_t likely, int64_t& row, int64_t& balance);
  Turn turn_for(int64_t row);
  void give_back(int64_t row);
  void renew_leases();

  Database& db_;
  const size_t per_account_;
  // This server's name on its rows, so that it renews only its own leases.
  const std::string server_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a row of this server was given back
  std::condition_variable stop_;
  size_t held_ = 0;                  // rows of this server; guarded by mutex_
  std::vector<int64_t> unreleased_;  // rows whose delete failed, tried again; guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  std::thread renewer_;
};

}  // namespace tolvy::server
