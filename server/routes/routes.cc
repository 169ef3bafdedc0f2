#include "server/routes/routes.h"

namespace tolvy::server {

void add_all_routes(Router& router) {
  add_account_routes(router);
  add_google_sign_in_routes(router);
  add_google_account_routes(router);
  add_session_routes(router);
  add_terms_and_config_routes(router);
  add_billing_routes(router);
  add_model_routes(router);
  add_speech_routes(router);
  add_ticket_routes(router);
  add_admin_routes(router);
  add_device_routes(router);
  add_sync_routes(router);
}

}  // namespace tolvy::server
