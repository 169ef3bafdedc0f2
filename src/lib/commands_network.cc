// The sign-in loopback receiver and the SSH runner, as commands.
#include "lib/command_task.h"
#include "lib/commands.h"
#include "oauth/oauth.h"

namespace tolvy {

Result<Json> oauth_listen(CommandContext&) {
  Result<uint16_t> port = oauth::oauth_listen();
  if (!port) return port.failure();
  return Json(*port);
}

void oauth_wait(CommandTask& task) {
  uint16_t port = task.args.port("port");
  task.run_blocking([port]() -> Result<Json> {
    Result<oauth::CallbackQuery> query = oauth::oauth_wait_task(port);
    if (!query) return query.failure();
    Json answer = Json::object();
    for (const auto& [key, value] : *query) answer[key] = value;
    return answer;
  });
}

}  // namespace tolvy
