// The rest of the start: the window shell with its components, hooks and the built-in context,
// and its event loop. Apart from run_app.cc so that what uses the application state alone does
// not carry the shell and the page.
#include "lib/app_main.h"

#include <csignal>

#include "base/fatal.h"
#include "lib/context.h"
#include "lib/dispatch.h"
#include "lib/run_app.h"
#include "lib/setup.h"
#include "platform/folders.h"
#include "platform/thread.h"
#include "shell/shell.h"
#include "shell/updater.h"

namespace tolvy {
namespace {

// The shell's components, in the order they are initialised.
std::vector<std::unique_ptr<shell::Component>> app_components() {
  std::vector<std::unique_ptr<shell::Component>> components;
  components.push_back(shell::single_instance_component(
      [](shell::AppHandle& app, std::vector<std::string> args, std::string working_folder) {
        on_second_instance(app, args, working_folder);
      }));
  components.push_back(shell::http_component());
  components.push_back(shell::opener_component());
  components.push_back(shell::nav_guard_component(check_navigation));
  components.push_back(shell::notification_component());
  components.push_back(shell::global_shortcut_component());
  components.push_back(shell::autostart_component({}));  // the program's path alone
  // This program's own file, default bounds.
  shell::UpdaterOptions updater;
  if (std::optional<TestUpdateSource> source = test_update_source()) {
    updater.fetch.ca_file = source->ca_file;
  }
  components.push_back(shell::updater_component(std::move(updater)));
  components.push_back(shell::process_component());
  return components;
}

}  // namespace

void run_app() {
  platform::capture_own_path();
  // A write to a closed pipe or socket must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Result<App> prepared = prepare_app();
  if (!prepared) fatal(prepared.error());
  auto app = std::make_shared<App>(std::move(*prepared));

  shell::ShellOptions options;
  options.components = app_components();
  options.manage = [app](shell::ManagedState& managed) { managed.manage(app); };
  options.setup = [memory = app->memory,
                   recorder = app->recorder](const std::shared_ptr<shell::AppHandle>& handle) {
    return setup_app(handle, memory, recorder);
  };
  options.on_window_event = on_main_window_event;
  options.on_command = dispatch_page_command;

  // The context is built on a thread with a larger stack than a default thread's.
  std::optional<Result<shell::Context>> context;
  Result<void> built =
      platform::run_on_new_thread(8 * 1024 * 1024, [&] { context = generated_context(); });
  if (!built) fatal("unable to create thread with 8MiB stack: " + built.error());
  if (!context || !*context) {
    fatal((context ? context->error() : std::string("the context thread ended early")) +
          "\nthe generated application context failed during its creation");
  }

  Result<void> ran = shell::run_shell(std::move(options), std::move(**context));
  fatal("error while running Tolvy: " + ran.error());
}

}  // namespace tolvy
