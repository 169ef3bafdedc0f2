#include "server/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fatal.h"

namespace tolvy::server {
namespace {

void ready() {
  static const bool initialised = sodium_init() >= 0;
  if (!initialised) fatal("libsodium could not be initialised");
}

std::string hex(const unsigned char* bytes, size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();
  return out;
}

// Turns for the password work: `running` at most `limit_` at once, `waiting` at most
// `waiting_limit_`.
class HashTurns {
 public:
  void set_limits(size_t at_once, size_t waiting) {
    {
      std::lock_guard lock(mutex_);
      limit_ = at_once;
      waiting_limit_ = waiting;
    }
    free_.notify_all();
  }
  bool enter() {
    std::unique_lock lock(mutex_);
    if (running_ >= limit_ && waiting_ >= waiting_limit_) return false;
    ++waiting_;
    free_.wait(lock, [&] { return running_ < limit_; });
    --waiting_;
    ++running_;
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  size_t limit_ = kPasswordHashesAtOnce;
  size_t waiting_limit_ = kPasswordHashesWaiting;
  std::condition_variable free_;
  size_t running_ = 0;
  size_t waiting_ = 0;
};

HashTurns& turns() {
  static HashTurns turns;
  return turns;
}

// The body on a turn, or the busy failure.
template <class Work>
auto on_turn(Work work) -> decltype(work()) {
  if (!turns().enter()) return fail(std::string(kPasswordsBusy));
  auto result = work();
  turns().leave();
  return result;
}

}  // namespace

const char* const kPasswordsBusy = "password hashing is busy";
const size_t kPasswordHashesAtOnce =
    std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);

void set_password_turns(size_t at_once, size_t waiting) { turns().set_limits(at_once, waiting); }

std::string random_token() {
  ready();
  std::array<unsigned char, 32> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string random_ref() {
  ready();
  static constexpr char kAlphabet[] = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
  std::string out(10, ' ');
  for (char& c : out) c = kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)];
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  ready();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return hex(digest.data(), digest.size());
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  ready();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac;
  crypto_auth_hmacsha256_final(&state, mac.data());
  return hex(mac.data(), mac.size());
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  ready();
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> hash_password(std::string_view password, PasswordCost cost) {
  ready();
  unsigned long long ops = crypto_pwhash_OPSLIMIT_INTERACTIVE;
  size_t mem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
  if (cost == PasswordCost::kModerate) {
    ops = crypto_pwhash_OPSLIMIT_MODERATE;
    mem = crypto_pwhash_MEMLIMIT_MODERATE;
  } else if (cost == PasswordCost::kMinimal) {
    ops = crypto_pwhash_OPSLIMIT_MIN;
    mem = crypto_pwhash_MEMLIMIT_MIN;
  }
  return on_turn([&]() -> Result<std::string> {
    std::array<char, crypto_pwhash_STRBYTES> out{};
    if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(), ops, mem,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
      return fail(std::string("password hashing ran out of memory"));
    }
    return std::string(out.data());
  });
}

Result<bool> verify_password(std::string_view hash, std::string_view password) {
  ready();
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  std::string stored(hash);
  return on_turn([&]() -> Result<bool> {
    return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
  });
}

SealKey random_seal_key() {
  ready();
  SealKey key;
  crypto_secretbox_keygen(key.data());
  return key;
}

std::string seal_key_hex(const SealKey& key) { return hex(key.data(), key.size()); }

std::optional<SealKey> seal_key_from_hex(std::string_view text) {
  ready();
  SealKey key;
  size_t length = 0;
  const char* end = nullptr;
  if (text.size() != key.size() * 2 ||
      sodium_hex2bin(key.data(), key.size(), text.data(), text.size(), nullptr, &length, &end) !=
          0 ||
      length != key.size() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return key;
}

std::string seal(const SealKey& key, std::string_view plain) {
  ready();
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(bytes, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(bytes + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), bytes,
                        key.data());
  std::string out(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, box.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

Result<std::string> unseal(const SealKey& key, std::string_view sealed) {
  ready();
  std::string box(sealed.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(box.data()), box.size(), sealed.data(),
                        sealed.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return fail(std::string("not a sealed text"));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(box.data());
  std::string plain(length - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 bytes + crypto_secretbox_NONCEBYTES,
                                 length - crypto_secretbox_NONCEBYTES, bytes, key.data()) != 0) {
    return fail(std::string("sealed under another key, or changed"));
  }
  return plain;
}

}  // namespace tolvy::server
