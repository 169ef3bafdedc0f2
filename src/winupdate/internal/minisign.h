// Minisign public keys and signatures, and their verification (Ed25519, BLAKE2b-512).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy::winupdate {

inline constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr const char* kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";

struct PublicKey {
  std::array<uint8_t, 2> algorithm{};
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  std::array<uint8_t, 2> algorithm{};  // "ED" pre-hashed, "Ed" legacy
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: ", without the line end
  std::array<uint8_t, 64> global_signature{};
};

// The text of a public-key file: a comment line, then the key line (Base64 of 42 bytes); further
// lines are ignored. Errors: kInvalidEncoding, kUnsupportedAlgorithm.
Result<PublicKey> parse_public_key(std::string_view text);

// The text of a signature file: comment, signature line (Base64 of 74 bytes), "trusted comment: "
// line, global signature line (Base64 of 64 bytes); further lines are ignored.
// Errors: kInvalidEncoding, kUnsupportedAlgorithm.
Result<Signature> parse_signature(std::string_view text);

// Whether `signature` is a pre-hashed signature of `data` by `key`, its trusted comment included.
// A legacy signature is refused even when it would verify: only the pre-hashed form signs updates.
bool verify_prehashed(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace tolvy::winupdate
