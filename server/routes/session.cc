// Signing out: the session of the token ends on the server, so a copy of the token left behind
// signs nobody in.
#include "server/routes/routes.h"
#include "server/routes/services.h"

namespace tolvy::server {
namespace {

Reply sign_out(Call& call) {
  if (Result<void> ended = call.services.accounts.end_session(call.token); !ended) {
    return Reply::internal("sign-out: " + ended.error());
  }
  return Reply::json(Json::object());
}

}  // namespace

void add_session_routes(Router& router) {
  router.add({"POST", "/v1/auth/logout", Access::kSignedIn, sign_out});
}

}  // namespace tolvy::server
