#include "server/core/server_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/files.h"
#include "server/storage/own_files.h"

namespace tolvy::server {
namespace {

// The name it has had since it sealed the Google grants alone; servers find it there still.
constexpr std::string_view kKeyFile = "google-token.key";

std::filesystem::path key_folder(const Settings& settings) {
  if (!settings.data_folder.empty()) return settings.data_folder;
  if (settings.database_url.empty()) return settings.sqlite_path.parent_path();
  return {};
}

Result<SealKey> key_from_file(const std::filesystem::path& file, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  std::optional<SealKey> key = seal_key_from_hex(text);
  if (!key) return fail(file.string() + ": not a key of 64 hexadecimal digits");
  return *key;
}

}  // namespace

Result<SealKey> load_or_make_server_key(const Settings& settings) {
  if (!settings.google_token_key.empty()) {
    std::optional<SealKey> key = seal_key_from_hex(settings.google_token_key);
    if (!key) return fail(std::string("google_token_key: expected 64 hexadecimal digits"));
    return *key;
  }
  std::filesystem::path folder = key_folder(settings);
  if (folder.empty()) return fail(std::string("google_token_key or data_folder must be set"));
  std::filesystem::path file = folder / kKeyFile;
  if (Result<void> own = own_folder(folder); !own) return own.failure();
  Result<std::optional<std::string>> existing = platform::read_file(file);
  if (!existing) return existing.failure();
  if (*existing) return key_from_file(file, **existing);

  // Written whole under a private name, then linked into place: a server racing us either
  // links first or finds our file complete.
  std::filesystem::path draft = folder / (std::string(kKeyFile) + "." + std::to_string(getpid()) +
                                          "." + random_token().substr(0, 8));
  int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(draft.string() + ": " + std::strerror(errno));
  std::string text = seal_key_hex(random_seal_key()) + "\n";
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd) == 0;
  int write_error = errno;
  ::close(fd);
  int linked = written ? ::link(draft.c_str(), file.c_str()) : -1;
  int link_error = errno;
  ::unlink(draft.c_str());
  if (!written) return fail(draft.string() + ": " + std::strerror(write_error));
  if (linked != 0 && link_error != EEXIST) {
    return fail(file.string() + ": " + std::strerror(link_error));
  }
  Result<std::optional<std::string>> stored = platform::read_file(file);
  if (!stored) return stored.failure();
  if (!*stored) return fail(file.string() + ": cannot be read");
  return key_from_file(file, **stored);
}

Result<SealKey> ServerKey::get() {
  std::lock_guard lock(mutex_);
  if (!key_) {
    Result<SealKey> loaded = load_or_make_server_key(settings_);
    if (!loaded) return fail("server key: " + loaded.error());
    key_ = *loaded;
  }
  return *key_;
}

}  // namespace tolvy::server
