#include "windows/windows.h"

#include <thread>

#include "base/text.h"
#include "capture/capture.h"
#include "windows/internal/collector.h"

namespace tolvy::windows {
namespace {

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Trimmed and lower-cased; none when nothing is left.
std::optional<std::string> needle(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return lower_case(trimmed);
}

}  // namespace

Json window_info_json(const WindowInfo& window) {
  Json out = Json::object();
  out["id"] = window.id;
  out["app"] = window.app;
  out["title"] = window.title;
  out["pid"] = window.pid;
  out["minimized"] = window.minimized;
  return out;
}

std::vector<WindowInfo> enumerate_windows(platform::CaptureSource& source,
                                          const std::vector<std::string>& excluded) {
  Result<std::vector<capture::ListedWindow>> listed = capture::window_list(source);
  if (!listed) return {};
  // Each entry keeps its surrounding white space; only an entry of nothing else is ignored.
  std::vector<std::string> needles;
  for (const std::string& entry : excluded) {
    if (!trim_white_space(entry).empty()) needles.push_back(lower_case(entry));
  }
  std::vector<WindowInfo> out;
  for (const capture::ListedWindow& window : *listed) {
    if (window.app.empty()) continue;
    std::string app = lower_case(window.app);
    if (contains(app, "tolvy")) continue;
    bool hidden = false;
    for (const std::string& name : needles) hidden = hidden || contains(app, name);
    if (hidden) continue;
    if (window.bounds.w < 80 || window.bounds.h < 60) continue;
    out.push_back({static_cast<uint32_t>(window.id), window.app, window.title.value_or(""),
                   window.pid, window.minimized});
  }
  return out;
}

Json windows_list(const std::vector<std::string>& excluded) {
  Json out = Json::array();
  Result<std::unique_ptr<platform::CaptureSource>> source = platform::open_capture_source();
  if (!source) return out;
  for (const WindowInfo& window : enumerate_windows(**source, excluded)) {
    out.push_back(window_info_json(window));
  }
  return out;
}

ReadEnv ReadEnv::system() {
  ReadEnv env;
  env.open_capture = platform::open_capture_source;
  env.open_accessibility = platform::open_accessibility;
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return env;
}

Result<std::array<std::string, 3>> read_window_task(const std::string& app,
                                                    const std::optional<std::string>& title,
                                                    const std::vector<std::string>& excluded,
                                                    const ReadEnv& env) {
  std::vector<WindowInfo> windows;
  if (Result<std::unique_ptr<platform::CaptureSource>> source = env.open_capture()) {
    windows = enumerate_windows(**source, excluded);
  }
  std::string app_needle = lower_case(trim_white_space(app));
  std::optional<std::string> title_needle = title ? needle(*title) : std::nullopt;
  const WindowInfo* match = nullptr;
  for (const WindowInfo& window : windows) {
    if (!contains(lower_case(window.app), app_needle)) continue;
    if (title_needle && !contains(lower_case(window.title), *title_needle)) continue;
    match = &window;
    break;
  }
  if (match == nullptr && title_needle) {
    for (const WindowInfo& window : windows) {
      if (contains(lower_case(window.title), *title_needle)) {
        match = &window;
        break;
      }
    }
  }
  if (match == nullptr) {
    return fail("No open window matches \u201c" + app + (title ? " / " + *title : "") + "\u201d.");
  }

  Result<std::unique_ptr<platform::Accessibility>> accessibility = env.open_accessibility();
  if (!accessibility) return accessibility.failure();
  Result<std::unique_ptr<platform::AccessibleElement>> root =
      (*accessibility)->window_element({match->id, match->pid, match->title});
  if (!root) return fail("Couldn't read that window (" + root.error() + ").");
  std::string text = read_tree_text(**root, env.now, env.sleep);
  return std::array<std::string, 3>{match->app, match->title, std::move(text)};
}

Result<Json> read_window_task(const std::string& app, const std::optional<std::string>& title,
                              const std::vector<std::string>& excluded) {
  Result<std::array<std::string, 3>> read =
      read_window_task(app, title, excluded, ReadEnv::system());
  if (!read) return read.failure();
  return Json::array({(*read)[0], (*read)[1], (*read)[2]});
}

}  // namespace tolvy::windows
