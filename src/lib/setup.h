// The program's answers to the window shell: the setup hook, the tray menu, the main window's
// close request, a second launch, and the navigation check of the program's own guard.
//
// Thread: every function here runs on the event-loop thread, except fit_to_work_area and
// recording_text (pure).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "lib/app.h"
#include "shell/app_handle.h"
#include "shell/shell.h"
#include "shell/url.h"

namespace tolvy {

// The application handle, set by the setup hook before the page's first command. Jobs on other
// threads post work to the event loop through it.
inline SetOnce<std::shared_ptr<shell::AppHandle>> APP_HANDLE;

// The identifiers and texts of the tray.
inline constexpr const char* kTrayId = "tolvy";
inline constexpr const char* kTrayTooltip = "Tolvy";

// Fitting the main window into its monitor's work area, in physical pixels.
struct FitInput {
  shell::PhysicalPosition work_position;
  shell::PhysicalSize work_size;
  double scale = 1.0;
  shell::PhysicalSize outer;
  shell::PhysicalSize inner;
};
struct FitResult {
  std::optional<shell::PhysicalSize> inner;  // the new inner size; none when the window fits
  shell::PhysicalPosition position;          // the outer top-left corner, centred
};
FitResult fit_to_work_area(const FitInput& input);

// The setup hook: the application handle, the program-file stamp, the main window fitted to its
// monitor, the leftover replaced program deleted, the recorder started, the tray. Fails only when
// the tray's menu or icon cannot be created.
Result<void> setup_app(const std::shared_ptr<shell::AppHandle>& app,
                       std::shared_ptr<store::MemoryStore> memory,
                       std::shared_ptr<RecorderState> recorder);

void on_tray_menu_event(shell::AppHandle& app, std::string_view item);

// The tray menu's first line, which is no choice but tells whether the recorder records; kept up
// to date by the pause item and recorder_set.
std::string_view recording_text(bool running);
void show_recording_state(shell::AppHandle& app, bool running);

// Keeps the main window from closing: a close request hides it.
void on_main_window_event(shell::Window& window, shell::WindowEvent& event);

// A second launch handed over: the main window is shown and focused. Its arguments and working
// folder are not read.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& working_folder);

// Whether a web view may navigate to `url`. The program's own pages, data, blob and about pages
// and local servers load; an http, https or mailto address of anywhere else opens in the default
// program instead; everything else is refused.
bool check_navigation(shell::AppHandle& app, shell::Window& window, const shell::Url& url);

}  // namespace tolvy
