#include "shell/gtk/autostart_xdg.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/text.h"
#include "platform/folders.h"
#include "shell/shell.h"

namespace tolvy::shell::gtk {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// A session manager reading the folder sees the old entry or the new one, never half of one.
Result<void> write_replacing(const fs::path& path, const std::string& text) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail(path.parent_path().string() + ": " + os_error_text(error.value()));
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return fail(temporary.string() + ": " + os_error_text(errno));
  }
  fs::rename(temporary, path, error);
  if (error) {
    int code = error.value();
    fs::remove(temporary, error);
    return fail(path.string() + ": " + os_error_text(code));
  }
  return {};
}

class Autostart final : public Component {
 public:
  explicit Autostart(std::vector<std::string> args) : args_(std::move(args)) {}
  std::string_view name() const override { return "autostart"; }

  Result<void> init(AppHandle& app) override {
    app_ = &app;
    return {};
  }

  bool call(ComponentCall& call) override {
    const AppConfig& config = app_->config();
    Result<fs::path> path = autostart_path(config.identifier);
    if (!path) {
      call.reply.answer(path.failure());
      return true;
    }
    if (call.operation == "is_enabled") {
      std::ifstream in(*path);
      if (!in) {
        call.reply.answer(Json(false));
        return true;
      }
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      call.reply.answer(Json(autostart_entry_enabled(text)));
      return true;
    }
    if (call.operation == "enable") {
      std::vector<std::string> argv{platform::own_path().string()};
      argv.insert(argv.end(), args_.begin(), args_.end());
      Result<std::string> entry = autostart_entry(config.product_name, config.description, argv);
      if (!entry) {
        call.reply.answer(entry.failure());
        return true;
      }
      Result<void> written = write_replacing(*path, *entry);
      call.reply.answer(written ? Result<Json>(Json()) : Result<Json>(written.failure()));
      return true;
    }
    if (call.operation == "disable") {
      std::error_code error;
      fs::remove(*path, error);
      if (error) {
        call.reply.answer(fail(os_error_text(error.value())));
      } else {
        call.reply.answer(Json());
      }
      return true;
    }
    return false;
  }

 private:
  std::vector<std::string> args_;
  AppHandle* app_ = nullptr;
};

}  // namespace

Result<std::string> desktop_exec(const std::vector<std::string>& argv) {
  std::string exec;
  for (const std::string& arg : argv) {
    std::string part;
    for (char c : arg) {
      auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) {
        return fail(
            std::string("a command line with control characters cannot be started at login"));
      }
      if (c == '%') {
        part += "%%";  // not a field code
      } else {
        part += c;
      }
    }
    if (part.empty() || part.find_first_of(kReserved) != std::string::npos) {
      std::string quoted = "\"";
      for (char c : part) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
      }
      part = quoted + "\"";
    }
    if (!exec.empty()) exec += ' ';
    exec += part;
  }
  // The quoting above is read after the string escapes of the file: backslashes twice over.
  return string_value(exec);
}

Result<std::string> autostart_entry(std::string_view name, std::string_view comment,
                                    const std::vector<std::string>& argv) {
  Result<std::string> exec = desktop_exec(argv);
  if (!exec) return exec;
  std::string out = "[Desktop Entry]\nType=Application\nName=" + string_value(name) + "\n";
  if (!comment.empty()) out += "Comment=" + string_value(comment) + "\n";
  out += "Exec=" + *exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

bool autostart_entry_enabled(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  bool in_entry = false;
  bool enabled = true;
  while (std::getline(in, line)) {
    std::string_view l = trim_spaces(line);
    if (!l.empty() && l.front() == '[') {
      in_entry = l == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    size_t equals = l.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trim_spaces(l.substr(0, equals));
    std::string_view value = trim_spaces(l.substr(equals + 1));
    if (key == "Hidden" && value == "true") enabled = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") enabled = false;
  }
  return enabled;
}

Result<fs::path> autostart_path(std::string_view identifier) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    Result<fs::path> home = platform::known_folder(platform::KnownFolder::kProfile);
    if (!home) return home;
    base = *home / ".config";
  }
  return base / "autostart" / (std::string(identifier) + ".desktop");
}

}  // namespace tolvy::shell::gtk

namespace tolvy::shell {
std::unique_ptr<Component> autostart_component(std::vector<std::string> args) {
  return std::make_unique<gtk::Autostart>(std::move(args));
}
}  // namespace tolvy::shell
