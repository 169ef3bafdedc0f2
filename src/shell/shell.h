// Building the shell and running its event loop.
//
// run_shell() is defined by the toolkit's implementation (src/shell/gtk on Linux).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/component.h"
#include "shell/config.h"
#include "shell/window.h"

namespace tolvy::shell {

// One call of a program command as the page made it.
struct PageCommand {
  std::string name;
  std::string args;  // the JSON text of the argument object
  std::string window;
  std::shared_ptr<AppHandle> app;
  PageReply reply;
};

struct ShellOptions {
  // Initialised in this order when the shell is built.
  std::vector<std::unique_ptr<Component>> components;
  // Values the shell keeps for the whole process, found by type.
  std::function<void(ManagedState&)> manage;
  // Runs once on the event-loop thread after the configuration's windows exist. An error ends
  // the process with the shell's report that setup failed.
  std::function<Result<void>(const std::shared_ptr<AppHandle>&)> setup;
  // Every event of every window.
  std::function<void(Window&, WindowEvent&)> on_window_event;
  // Every call of a name that is no component operation; false when the name is no command, and
  // the shell then rejects it with "Command {name} not found".
  std::function<bool(PageCommand)> on_command;
};

// Builds the shell from the options and the context and runs the event loop on the calling
// (main) thread. Returns only when the shell cannot be built; the process otherwise ends inside,
// with the code given to AppHandle::request_exit.
Result<void> run_shell(ShellOptions options, Context context);

// The components, by the identifiers the pages call them with. Those that call back into the
// program take the handler.
using SecondInstanceHandler =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string working_folder)>;
using NavigationCheck = std::function<bool(AppHandle& app, Window& window, const Url& url)>;

std::unique_ptr<Component> single_instance_component(SecondInstanceHandler on_second_instance);
// The largest answer body the HTTP component takes for the page, unpacked: well above anything
// the page reads (its largest, a file of a connected account, is used up to 10 MB). A larger
// answer fails its request, and what came of it is dropped as it comes.
inline constexpr size_t kMaxResponseBytes = size_t(64) << 20;
std::unique_ptr<Component> http_component();
std::unique_ptr<Component> opener_component();
std::unique_ptr<Component> nav_guard_component(NavigationCheck check);
std::unique_ptr<Component> notification_component();
std::unique_ptr<Component> global_shortcut_component();
// The registered start-at-login command is the program's path and then `args`.
std::unique_ptr<Component> autostart_component(std::vector<std::string> args);
std::unique_ptr<Component> process_component();

// The asset scheme and host under which the shell serves the page's files:
// "tolvy://localhost/index.html".
inline constexpr const char* kAssetScheme = "tolvy";
inline constexpr const char* kAssetHost = "localhost";

}  // namespace tolvy::shell
