#include "winupdate/internal/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/base64.h"

namespace tolvy::winupdate {
namespace {

// The lines of a text split at line feeds, each without a carriage return at its end.
std::vector<std::string_view> split_lines(std::string_view text, size_t wanted) {
  std::vector<std::string_view> lines;
  while (lines.size() < wanted && !text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> decode_exact(std::string_view line) {
  Result<std::string> bytes = decode_base64(line);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

bool known_algorithm(const uint8_t* algorithm) {
  return algorithm[0] == 'E' && (algorithm[1] == 'd' || algorithm[1] == 'D');
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text, 2);
  if (lines.size() < 2) return fail(kInvalidEncoding);
  auto bytes = decode_exact<42>(lines[1]);
  if (!bytes) return fail(kInvalidEncoding);
  if (!known_algorithm(bytes->data())) return fail(kUnsupportedAlgorithm);
  PublicKey key;
  std::memcpy(key.algorithm.data(), bytes->data(), 2);
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text, 4);
  if (lines.size() < 4) return fail(kInvalidEncoding);
  auto bytes = decode_exact<74>(lines[1]);
  if (!bytes) return fail(kInvalidEncoding);
  if (!known_algorithm(bytes->data())) return fail(kUnsupportedAlgorithm);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].substr(0, kTrusted.size()) != kTrusted) return fail(kInvalidEncoding);
  auto global = decode_exact<64>(lines[3]);
  if (!global) return fail(kInvalidEncoding);
  Signature signature;
  std::memcpy(signature.algorithm.data(), bytes->data(), 2);
  std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), bytes->data() + 10, 64);
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  signature.global_signature = *global;
  return signature;
}

bool verify_prehashed(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (!sodium_ready()) return false;
  if (signature.key_id != key.key_id) return false;
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D') return false;

  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const uint8_t*>(data.data()),
                     data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0) {
    return false;
  }

  std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return crypto_sign_verify_detached(signature.global_signature.data(), global.data(),
                                     global.size(), key.key.data()) == 0;
}

}  // namespace tolvy::winupdate
