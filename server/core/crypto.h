// Random tokens, hashes and HMAC through libsodium; password hashing through libargon2 (in
// memory that the hashing turns keep) with libsodium for any other stored form. Thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/core/settings.h"

namespace tolvy::server {

// 256 random bits as unpadded URL-safe Base64 (43 characters).
std::string random_token();

// A reference a person can read out to support: ten characters of an unambiguous alphabet.
std::string random_ref();

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal HMAC-SHA-256 of `message` under `key` (any length).
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Equal texts, compared in time that depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

// Argon2id takes tens of megabytes a hash, so only a few hashes run at once (about half the
// cores, at most four) and a bounded number wait for their turn; a caller beyond that gets a
// kBusy failure (this its text) at once and should answer that the server is busy.
extern const char* const kPasswordsBusy;
extern const size_t kPasswordHashesAtOnce;
inline constexpr size_t kPasswordHashesWaiting = 256;

// Changes how many hashes run at once and how many may wait (tests and benchmarks do; the
// defaults above suit the machine). Hashes already running or waiting keep their turns.
void set_password_turns(size_t at_once, size_t waiting);

// An Argon2id hash string (salt and parameters inside it).
Result<std::string> hash_password(std::string_view password, PasswordCost cost);

// True when `password` matches `hash`; false for a malformed hash. Constant-time comparison.
Result<bool> verify_password(std::string_view hash, std::string_view password);

// A key for seal() and unseal().
using SealKey = std::array<unsigned char, 32>;
SealKey random_seal_key();
// The key written as 64 hexadecimal digits, and back; none for any other text.
std::string seal_key_hex(const SealKey& key);
std::optional<SealKey> seal_key_from_hex(std::string_view hex);

// `plain` encrypted and authenticated under `key` (a random nonce each time), as Base64 text.
std::string seal(const SealKey& key, std::string_view plain);
// The text sealed under `key`; fails for anything else (another key, a changed or cut text).
Result<std::string> unseal(const SealKey& key, std::string_view sealed);

}  // namespace tolvy::server
