// Computer control and window reading: computer_action and window_read as one blocking job each,
// windows_list at once on the event loop.
#include "input/computer.h"
#include "lib/commands.h"
#include "lib/setup.h"
#include "windows/windows.h"

namespace tolvy {

void computer_action(CommandTask& task) {
  std::string name = task.args.text("name");
  Json input = task.args.any("input");
  task.run_blocking([name = std::move(name), input = std::move(input)] {
    // Input is posted to the event loop through the handle that the setup hook stores; before
    // that, input actions answer "input not initialised".
    static const input::ComputerEnv env =
        input::ComputerEnv::system([] { return APP_HANDLE.get().value_or(nullptr); });
    return input::computer_action_task(name, input, env);
  });
}

Result<Json> windows_list(CommandContext& ctx) {
  return windows::windows_list(ctx.args.texts("excluded"));
}

void window_read(CommandTask& task) {
  std::string app = task.args.text("app");
  std::optional<std::string> title = task.args.text_or_null("title");
  std::vector<std::string> excluded = task.args.texts("excluded");
  task.run_blocking(
      [app = std::move(app), title = std::move(title), excluded = std::move(excluded)] {
        return windows::read_window_task(app, title, excluded);
      });
}

}  // namespace tolvy
