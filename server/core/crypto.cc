#include "server/core/crypto.h"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

// The memory one hash works in. A fresh mapping costs a page fault per page and, with several
// hashes at once, the process's map lock on every one of them; an area that a turn keeps costs
// that once per burst of hashes.
class HashArea {
 public:
  HashArea() = default;
  HashArea(const HashArea&) = delete;
  HashArea& operator=(const HashArea&) = delete;
  ~HashArea() { release(); }

  uint8_t* take(size_t bytes) {
    if (bytes > size_) {
      release();
      // Rounded up to whole 64-byte lines, as aligned_alloc requires.
      data_ = static_cast<uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
      size_ = data_ == nullptr ? 0 : bytes;
    }
    return data_;
  }
  void release() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Turns for the password work: `running` at most `limit_` at once, `waiting` at most
// `waiting_limit_`. Each running turn holds an area; the areas are kept while hashes follow one
// another and freed when the last turn ends with nobody waiting.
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
  // The turn's area, or null when the queue is full.
  std::unique_ptr<HashArea> enter() {
    std::unique_lock lock(mutex_);
    if (running_ >= limit_ && waiting_ >= waiting_limit_) return nullptr;
    ++waiting_;
    free_.wait(lock, [&] { return running_ < limit_; });
    --waiting_;
    ++running_;
    if (spare_.empty()) return std::make_unique<HashArea>();
    std::unique_ptr<HashArea> area = std::move(spare_.back());
    spare_.pop_back();
    return area;
  }
  void leave(std::unique_ptr<HashArea> area) {
    std::vector<std::unique_ptr<HashArea>> idle;
    {
      std::lock_guard lock(mutex_);
      --running_;
      spare_.push_back(std::move(area));
      if (running_ == 0 && waiting_ == 0) idle.swap(spare_);
    }
    free_.notify_one();
    // `idle` frees its areas here, outside the lock.
  }

 private:
  std::mutex mutex_;
  size_t limit_ = kPasswordHashesAtOnce;
  size_t waiting_limit_ = kPasswordHashesWaiting;
  std::condition_variable free_;
  size_t running_ = 0;
  size_t waiting_ = 0;
  std::vector<std::unique_ptr<HashArea>> spare_;
};

HashTurns& turns() {
  static HashTurns turns;
  return turns;
}

// The area of the turn this thread is on, for the hash's allocation hooks.
thread_local HashArea* current_area = nullptr;

int take_area(uint8_t** memory, size_t bytes) {
  *memory = current_area == nullptr ? nullptr : current_area->take(bytes);
  return *memory == nullptr ? ARGON2_MEMORY_ALLOCATION_ERROR : ARGON2_OK;
}

void keep_area(uint8_t*, size_t) {}

// The body on a turn (with the turn's area as the current one), or the busy failure.
template <class Work>
auto on_turn(Work work) -> decltype(work()) {
  std::unique_ptr<HashArea> area = turns().enter();
  if (area == nullptr) return fail(ErrorKind::kBusy, kPasswordsBusy);
  current_area = area.get();
  auto result = work();
  current_area = nullptr;
  turns().leave(std::move(area));
  return result;
}

// The parts of an Argon2id hash string as the hash functions here write it:
// "$argon2id$v=19$m=<KiB>,t=<passes>,p=1$<salt>$<hash>", both in unpadded Base64.
struct HashText {
  uint32_t memory_kib = 0;
  uint32_t passes = 0;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
};

constexpr size_t kSaltBytes = crypto_pwhash_SALTBYTES;
constexpr size_t kHashBytes = 32;  // as libsodium writes them
// Stored hashes beyond these bounds (none that this server writes) are left to libsodium.
constexpr uint32_t kMaxMemoryKib = crypto_pwhash_MEMLIMIT_MODERATE / 1024;
constexpr uint32_t kMaxPasses = 16;

bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool take_number(std::string_view& text, uint32_t* value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  if (error != std::errc() || end == text.data() || (text[0] == '0' && end - text.data() > 1)) {
    return false;
  }
  text.remove_prefix(size_t(end - text.data()));
  return true;
}

bool take_base64(std::string_view& text, size_t max_bytes, std::vector<uint8_t>* out) {
  const size_t length = std::min(text.find('$'), text.size());
  out->resize(max_bytes);
  size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out->data(), out->size(), text.data(), length, nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + length) {
    return false;
  }
  out->resize(size);
  text.remove_prefix(length);
  return true;
}

std::optional<HashText> parse_hash_text(std::string_view text) {
  HashText parts;
  uint32_t lanes = 0;
  if (!take_prefix(text, "$argon2id$v=19$m=") || !take_number(text, &parts.memory_kib) ||
      !take_prefix(text, ",t=") || !take_number(text, &parts.passes) || !take_prefix(text, ",p=") ||
      !take_number(text, &lanes) || !take_prefix(text, "$") ||
      !take_base64(text, 64, &parts.salt) || !take_prefix(text, "$") ||
      !take_base64(text, 64, &parts.hash) || !text.empty()) {
    return std::nullopt;
  }
  if (lanes != 1 || parts.memory_kib < ARGON2_MIN_MEMORY || parts.memory_kib > kMaxMemoryKib ||
      parts.passes < 1 || parts.passes > kMaxPasses || parts.salt.size() < ARGON2_MIN_SALT_LENGTH ||
      parts.hash.size() < 16) {
    return std::nullopt;
  }
  return parts;
}

std::string base64(const uint8_t* bytes, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Argon2id of `password` into `out` (its size is the hash's), working in the current turn's
// area; false when the area could not be had.
bool argon2id(std::string_view password, const HashText& parts, uint8_t* out, size_t out_size) {
  argon2_context context{};
  context.out = out;
  context.outlen = uint32_t(out_size);
  context.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  context.pwdlen = uint32_t(password.size());
  context.salt = const_cast<uint8_t*>(parts.salt.data());
  context.saltlen = uint32_t(parts.salt.size());
  context.t_cost = parts.passes;
  context.m_cost = parts.memory_kib;
  context.lanes = 1;
  context.threads = 1;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = take_area;
  context.free_cbk = keep_area;
  context.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&context, Argon2_id) == ARGON2_OK;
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
  if (password.size() > crypto_pwhash_PASSWD_MAX || password.size() > ARGON2_MAX_PWD_LENGTH) {
    return fail(std::string("the password is too long to hash"));
  }
  HashText parts;
  parts.memory_kib = uint32_t(mem / 1024);
  parts.passes = uint32_t(ops);
  parts.salt.resize(kSaltBytes);
  randombytes_buf(parts.salt.data(), parts.salt.size());
  return on_turn([&]() -> Result<std::string> {
    std::array<uint8_t, kHashBytes> hash{};
    if (!argon2id(password, parts, hash.data(), hash.size())) {
      return fail(std::string("password hashing ran out of memory"));
    }
    return "$argon2id$v=19$m=" + std::to_string(parts.memory_kib) +
           ",t=" + std::to_string(parts.passes) + ",p=1$" +
           base64(parts.salt.data(), parts.salt.size()) + "$" + base64(hash.data(), hash.size());
  });
}

Result<bool> verify_password(std::string_view hash, std::string_view password) {
  ready();
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  std::string stored(hash);
  std::optional<HashText> parts = parse_hash_text(stored);
  if (!parts || password.size() > ARGON2_MAX_PWD_LENGTH) {
    // Any other form libsodium reads (Argon2i, other bounds) is checked by libsodium itself.
    return on_turn([&]() -> Result<bool> {
      return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
    });
  }
  return on_turn([&]() -> Result<bool> {
    std::vector<uint8_t> computed(parts->hash.size());
    if (!argon2id(password, *parts, computed.data(), computed.size())) {
      return fail(std::string("password hashing ran out of memory"));
    }
    return sodium_memcmp(computed.data(), parts->hash.data(), computed.size()) == 0;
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
