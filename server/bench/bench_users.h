// Signed-in users for the server's benchmarks, written straight into storage: user i (from 1)
// is "user<i>@bench.example" with the session token bench_token(i).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "server/core/crypto.h"
#include "server/storage/database.h"

namespace tolvy::server::bench {

inline std::string bench_token(int i) { return "bench-token-" + std::to_string(i); }

// Users 1 to `count`, each with `credits`, in one transaction.
inline Result<void> add_users(Database& db, int count, int64_t credits) {
  Result<std::string> hash = hash_password("bench password", PasswordCost::kMinimal);
  if (!hash) return hash.failure();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return db.transaction([&](SqlConnection& c) -> Result<void> {
    for (int i = 1; i <= count; ++i) {
      Result<SqlResult> user = c.run(
          "INSERT INTO users (email, password_hash, credits, created_at) VALUES ($1, $2, $3, 0) "
          "RETURNING id",
          {"user" + std::to_string(i) + "@bench.example", *hash, credits});
      if (!user) return user.failure();
      Result<SqlResult> session = c.run(
          "INSERT INTO sessions (token_hash, user_id, created_at, last_seen) "
          "VALUES ($1, $2, $3, $3)",
          {sha256_hex(bench_token(i)), user->rows.front().integer(0), now});
      if (!session) return session.failure();
    }
    return {};
  });
}

}  // namespace tolvy::server::bench
