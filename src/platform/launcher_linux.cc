// Opening items as the desktop does: addresses and files with their default applications
// (GIO's MIME handlers), installed applications by their desktop entries, and programs on the
// PATH. Every start is an argument vector; no shell ever sees the name.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/gobject_linux.h"
#include "platform/launcher.h"

namespace tolvy::platform {
namespace {

std::string lower(std::string_view text) {
  gchar* folded = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
  std::string out(folded);
  g_free(folded);
  return out;
}

// GLib reaps a child started without DO_NOT_REAP itself, and closes our descriptors in it.
Result<LaunchResult> spawn(const std::vector<std::string>& args) {
  std::vector<gchar*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<gchar*>(arg.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                     &error)) {
    std::string message = error->message;
    g_error_free(error);
    return fail(message);
  }
  return LaunchResult::kStarted;
}

// A launch error: "nothing handles this" is not found, anything else is the system's message.
Result<LaunchResult> launch_outcome(gboolean launched, GError* error) {
  if (launched) return LaunchResult::kStarted;
  bool not_found = error == nullptr ||
                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) ||
                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED);
  std::string message = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  if (not_found) return LaunchResult::kNotFound;
  return fail(message);
}

Result<LaunchResult> open_uri(const std::string& uri) {
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  return launch_outcome(launched, error);
}

// The installed application whose desktop-entry id or name is `name` (case-insensitive), in that
// order of preference. Nothing fuzzier: a near miss must not start something else. The program
// an entry starts is no match: many start through "sh", "env" or a wrapper of their own.
GAppInfo* find_application(std::string_view name) {
  std::string wanted = lower(name);
  GAppInfo* best = nullptr;
  int best_rank = 0;
  GList* all = g_app_info_get_all();
  for (GList* item = all; item != nullptr; item = item->next) {
    auto* app = G_APP_INFO(item->data);
    int rank = 0;
    if (const char* id = g_app_info_get_id(app)) {
      std::string stem = lower(id);
      if (stem.size() > 8 && stem.ends_with(".desktop")) stem.resize(stem.size() - 8);
      if (stem == wanted) rank = 2;
    }
    if (rank == 0 && g_app_info_get_name(app) != nullptr &&
        lower(g_app_info_get_name(app)) == wanted) {
      rank = 1;
    }
    if (rank > best_rank) {
      if (best != nullptr) g_object_unref(best);
      best = G_APP_INFO(g_object_ref(app));
      best_rank = rank;
    }
  }
  g_list_free_full(all, g_object_unref);
  return best;
}

Result<LaunchResult> launch_application(GAppInfo* app) {
  GError* error = nullptr;
  gboolean launched = g_app_info_launch(app, nullptr, nullptr, &error);
  g_object_unref(app);
  if (launched) return LaunchResult::kStarted;
  std::string message = error != nullptr ? error->message : "the application did not start";
  if (error != nullptr) g_error_free(error);
  return fail(message);
}

class GioLauncher : public Launcher {
 public:
  Result<LaunchResult> open(std::string_view name) override {
    std::string item(name);
    if (item.empty()) return LaunchResult::kNotFound;
    // An address: a scheme of two or more characters before the colon.
    if (const char* scheme = g_uri_peek_scheme(item.c_str());  // interned, never freed
        scheme != nullptr && std::string_view(scheme).size() > 1) {
      return open_uri(item);
    }
    // A file or folder by its path.
    if (item[0] == '/' || item.starts_with("~/")) {
      std::string path = item;
      if (item[0] == '~') {
        const char* home = std::getenv("HOME");
        if (home == nullptr) return LaunchResult::kNotFound;
        path = std::string(home) + item.substr(1);
      }
      if (access(path.c_str(), F_OK) != 0) return LaunchResult::kNotFound;
      GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
      gchar* uri = g_file_get_uri(file.get());
      Result<LaunchResult> result = open_uri(uri);
      g_free(uri);
      return result;
    }
    if (GAppInfo* app = find_application(item)) return launch_application(app);
    if (auto program = find_on_path(item)) return spawn({program->string()});
    return LaunchResult::kNotFound;
  }

  void open_microphone_settings() override {
    // The input page of whichever sound settings the desktop has.
    const std::vector<std::vector<std::string>> candidates = {
        {"gnome-control-center", "sound"},
        {"systemsettings", "kcm_pulseaudio"},
        {"pavucontrol", "--tab=4"},
    };
    for (const auto& command : candidates) {
      if (auto program = find_on_path(command[0])) {
        std::vector<std::string> args = command;
        args[0] = program->string();
        (void)spawn(args);
        return;
      }
    }
  }
};

}  // namespace

std::unique_ptr<Launcher> Launcher::create() { return std::make_unique<GioLauncher>(); }

}  // namespace tolvy::platform
