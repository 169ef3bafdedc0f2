// Plain files for the page: notes in the Documents folder, one JSON document per chat and the
// interface log. Nothing is cached; every call opens and closes its file.
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "base/utf8.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace tolvy {
namespace fs = std::filesystem;
namespace {

constexpr size_t kLogChars = 4000;
constexpr int kMaxSameNamedNotes = 1000;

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

// Ids are bounded so that each of the chat's file names fits every file system's 255 bytes, the
// temporary one ("." + id + ".json." and six more) included.
constexpr size_t kMaxChatId = 200;

// Letters, digits and "-": never a path, never a hidden file, never a name too long to save.
bool valid_chat_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxChatId) return false;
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
  if (has_control_character(title))
    return fail(os_error_text(static_cast<int>(std::errc::invalid_argument)));
  const std::string name =
      format_local_time(std::time(nullptr), "%Y-%m-%d %H%M") + " " + clean_note_title(title);
  // A note never replaces another: the same title within a minute, or titles that clean alike,
  // get the first free name of "{name}.md", "{name} (2).md", ...
  for (int n = 1; n <= kMaxSameNamedNotes; ++n) {
    fs::path path = *folder / (name + (n == 1 ? "" : " (" + std::to_string(n) + ")") + ".md");
    Result<bool> written = platform::write_new_file(path, text);
    if (!written) return written.failure();
    if (*written) return Json(decode_utf8_lossy(path.string()));
  }
  return fail(os_error_text(static_cast<int>(std::errc::file_exists)));
}

Result<Json> chat_save(CommandContext& ctx) {
  auto app = ctx.app();
  std::string id = ctx.args.text("id");
  std::string json = ctx.args.text("json");
  if (!valid_chat_id(id)) return fail("bad id");
  fs::path folder = chats_dir(app->memory->data_folder());
  // A crash leaves either the old document or the new one whole, never half of one.
  if (auto written = platform::write_file_replacing(folder / (id + ".json"), json); !written) {
    return written.failure();
  }
  return Json(nullptr);
}

Result<Json> chat_load(CommandContext& ctx) {
  auto app = ctx.app();
  std::string id = ctx.args.text("id");
  if (!valid_chat_id(id)) return Json(nullptr);
  Result<std::optional<std::string>> read =
      platform::read_own_file(chats_dir(app->memory->data_folder()) / (id + ".json"));
  // A chat that cannot be read now is an error, so that the page never takes it for a new one
  // and saves over it; a file that is not text is no chat.
  if (!read) return read.failure();
  if (!*read || !is_valid_utf8(**read)) return Json(nullptr);
  return Json(std::move(**read));
}

Result<Json> log_ui(CommandContext& ctx) {
  auto app = ctx.app();
  std::string message = ctx.args.text("message");
  fs::path folder = app->memory->data_folder() / "logs";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  std::string text = decode_utf8_lossy(message);
  std::string line = format_local_time(std::time(nullptr), "%Y-%m-%d %H:%M:%S") + " ";
  line += first_chars(text, kLogChars);
  line += '\n';
  if (auto written = platform::append_file(folder / "ui.log", line); !written) {
    return written.failure();
  }
  return Json(nullptr);
}

}  // namespace tolvy
