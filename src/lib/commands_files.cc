// Plain files for the page: notes in the Documents folder, one JSON document per chat and the
// interface log. Nothing is cached; every call opens and closes its file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "base/utf8.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "platform/folders.h"

namespace tolvy {
namespace fs = std::filesystem;
namespace {

constexpr size_t kLogChars = 4000;

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now, reporting the error a delayed write may surface only here.
  Result<void> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
    return {};
  }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates or truncates `path` and writes `data` to it; `durable` also flushes it to the disk.
Result<void> write_file(const fs::path& path, std::string_view data, bool durable) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.ok()) return fail(os_error_text(errno));
  if (auto written = write_all(fd.get(), data); !written) return written;
  if (durable && ::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  return fd.close();
}

// The ten characters that file names on the user's systems cannot hold become "-".
std::string clean_note_title(std::string_view title) {
  std::string out(title);
  for (char& c : out) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '?':
      case '%':
      case '*':
      case '|':
      case '"':
      case '<':
      case '>':
        c = '-';
        break;
      default:
        break;
    }
  }
  return out;
}

// Control characters are refused in a note's file name, as the file systems that the notes
// folder may sync to refuse them; a NUL would otherwise cut the path short.
bool has_control_character(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

Result<fs::path> notes_folder() {
  Result<fs::path> base = platform::known_folder(platform::KnownFolder::kDocuments);
  if (!base) base = platform::temp_folder();
  if (!base) return base;
  return *base / "Tolvy";
}

bool valid_chat_id(std::string_view id) {
  for (char c : id) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The chats folder of the data folder, created when missing; a failure to create it shows up
// when its files are used.
fs::path chats_dir(const fs::path& data_folder) {
  fs::path folder = data_folder / "chats";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return folder;
}

}  // namespace

Result<Json> save_note(CommandContext& ctx) {
  std::string title = ctx.args.text("title");
  std::string text = ctx.args.text("text");
  Result<fs::path> folder = notes_folder();
  if (!folder) return folder.failure();
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return fail(os_error_text(error.value()));
  if (has_control_character(title)) return fail(os_error_text(EINVAL));
  std::string name = format_local_time(std::time(nullptr), "%Y-%m-%d %H%M") + " " +
                     clean_note_title(title) + ".md";
  fs::path path = *folder / name;
  if (auto written = write_file(path, text, false); !written) return written.failure();
  return Json(decode_utf8_lossy(path.string()));
}

Result<Json> chat_save(CommandContext& ctx) {
  auto app = ctx.app();
  std::string id = ctx.args.text("id");
  std::string json = ctx.args.text("json");
  if (!valid_chat_id(id)) return fail(std::string("bad id"));
  fs::path folder = chats_dir(app->memory->data_folder());
  fs::path temp = folder / (id + ".tmp");
  // Durable before the rename, so a crash leaves either the old document or the new one whole.
  if (auto written = write_file(temp, json, true); !written) return written.failure();
  if (::rename(temp.c_str(), (folder / (id + ".json")).c_str()) != 0) {
    return fail(os_error_text(errno));
  }
  return Json(nullptr);
}

Result<Json> chat_load(CommandContext& ctx) {
  auto app = ctx.app();
  std::string id = ctx.args.text("id");
  if (!valid_chat_id(id)) return Json(nullptr);
  fs::path path = chats_dir(app->memory->data_folder()) / (id + ".json");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Json(nullptr);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (!is_valid_utf8(bytes)) return fail(std::string("stream did not contain valid UTF-8"));
  return Json(std::move(bytes));
}

Result<Json> log_ui(CommandContext& ctx) {
  auto app = ctx.app();
  std::string message = ctx.args.text("message");
  fs::path folder = app->memory->data_folder() / "logs";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  Fd fd(::open((folder / "ui.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd.ok()) return Json(nullptr);
  std::string text = decode_utf8_lossy(message);
  std::string line = format_local_time(std::time(nullptr), "%Y-%m-%d %H:%M:%S") + " ";
  line += first_chars(text, kLogChars);
  line += '\n';
  // One write per line: with O_APPEND the line lands whole, never interleaved with another.
  (void)write_all(fd.get(), line);
  return Json(nullptr);
}

}  // namespace tolvy
