#include "lib/setup.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "lib/dispatch.h"
#include "platform/folders.h"
#include "recorder/recorder.h"
#include "shell/shell.h"
#include "winupdate/winupdate.h"

namespace tolvy {
namespace {

using shell::PhysicalPosition;
using shell::PhysicalSize;

uint32_t minus(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

int32_t saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

void show_main_window(shell::AppHandle& app) {
  std::shared_ptr<shell::Window> main = app.get_window("main");
  if (!main) return;
  (void)main->show();
  (void)main->set_focus();
}

void fit_main_window(shell::AppHandle& app) {
  std::shared_ptr<shell::Window> main = app.get_window("main");
  if (!main) return;
  Result<std::optional<shell::Monitor>> monitor = main->current_monitor();
  if (!monitor || !*monitor) monitor = app.primary_monitor();
  if (!monitor || !*monitor) return;
  Result<PhysicalSize> outer = main->outer_size();
  Result<PhysicalSize> inner = main->inner_size();
  if (!outer || !inner) return;
  const shell::Monitor& m = **monitor;
  FitResult fit = fit_to_work_area({m.work_position, m.work_size, m.scale_factor, *outer, *inner});
  if (fit.inner) (void)main->set_inner_size(*fit.inner);
  (void)main->set_position(fit.position);
}

}  // namespace

FitResult fit_to_work_area(const FitInput& in) {
  double scaled = 24.0 * in.scale;
  // Toward zero, never negative; NaN counts as no margin.
  uint32_t margin = scaled > 0 ? static_cast<uint32_t>(std::min(scaled, 4294967295.0)) : 0;
  uint32_t available_width = minus(in.work_size.width, margin);
  uint32_t available_height = minus(in.work_size.height, margin);
  uint32_t target_width = std::min(available_width, in.outer.width);
  uint32_t target_height = std::min(available_height, in.outer.height);
  FitResult out;
  // A window that fits keeps its size: the window is never enlarged.
  if (in.outer.width > available_width || in.outer.height > available_height) {
    out.inner = PhysicalSize{minus(target_width, minus(in.outer.width, in.inner.width)),
                             minus(target_height, minus(in.outer.height, in.inner.height))};
  }
  out.position = PhysicalPosition{
      saturate(int64_t{in.work_position.x} + minus(in.work_size.width, target_width) / 2),
      saturate(int64_t{in.work_position.y} + minus(in.work_size.height, target_height) / 2)};
  return out;
}

Result<void> setup_app(const std::shared_ptr<shell::AppHandle>& app,
                       std::shared_ptr<store::MemoryStore> memory,
                       std::shared_ptr<RecorderState> recorder) {
  APP_HANDLE.set(app);
  // Taken now, so that a later look compares the file against its state at start.
  (void)winupdate::EXE_STAMP.get();
  fit_main_window(*app);
  if (!platform::own_path().empty()) {
    std::error_code ignored;  // no leftover, or one still in use: the start goes on
    std::filesystem::remove(winupdate::old_exe_path(platform::own_path()), ignored);
  }

  bool recorder_running = recorder->running.load();
  recorder::start_recorder(app, std::move(memory), std::move(recorder));

  Result<std::shared_ptr<shell::Menu>> menu = app->create_menu({
      {"recording", std::string(recording_text(recorder_running)), false},
      {"open", "Open Tolvy"},
      {"pause", "Pause / resume recording"},
      {"quit", "Quit Tolvy"},
  });
  if (!menu) return menu.failure();
  Result<std::shared_ptr<shell::Tray>> tray =
      app->create_tray({kTrayId, kTrayTooltip, *menu, on_tray_menu_event});
  if (!tray) return tray.failure();
  return {};
}

std::string_view recording_text(bool running) {
  return running ? "Recording the screen" : "Recording paused";
}

void show_recording_state(shell::AppHandle& app, bool running) {
  if (std::shared_ptr<shell::Tray> tray = app.tray_by_id(kTrayId)) {
    (void)tray->set_item_text("recording", recording_text(running));
  }
}

void on_tray_menu_event(shell::AppHandle& app, std::string_view item) {
  if (item == "open") {
    show_main_window(app);
  } else if (item == "pause") {
    std::shared_ptr<App> state = app_state(app);
    if (!state) return;
    bool running = state->recorder->running.load();
    state->recorder->running.store(!running);
    show_recording_state(app, !running);
  } else if (item == "quit") {
    if (!app.request_exit(0)) exit_process(0);
  }
}

void on_main_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::kCloseRequested || window.label() != "main") return;
  event.prevent_close();
  (void)window.hide();
}

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>&,
                        const std::string&) {
  show_main_window(app);
}

bool check_navigation(shell::AppHandle& app, shell::Window&, const shell::Url& url) {
  if (url.scheme == "data" || url.scheme == "blob") return true;
  if (url.scheme == shell::kAssetScheme || url.scheme == "about") return true;
  if (url.has_host() &&
      (*url.host == "localhost" || *url.host == "127.0.0.1" || *url.host == shell::kAssetHost)) {
    return true;
  }
  if (url.scheme == "http" || url.scheme == "https" || url.scheme == "mailto") {
    app.open_url(url.href());
  }
  return false;
}

}  // namespace tolvy
