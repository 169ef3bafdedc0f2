#include "server/routes.h"

#include <ctime>

#include "base/fatal.h"
#include "server/crypto.h"
#include "server/services.h"

namespace tolvy::server {

Services::Services(const Settings& settings, Database& db)
    : settings(settings),
      db(db),
      secrets(settings, db),
      accounts(db, settings.session_idle_days * 24 * 3600),
      config(db),
      tickets(db),
      billing(db),
      devices(db),
      sync(db),
      admin(db),
      payments(settings, secrets),
      google(settings, db, secrets),
      calls(settings.max_upstream_calls_per_account) {
  Result<std::string> decoy = hash_password(random_token(), settings.password_cost);
  if (!decoy) fatal("password hashing: " + decoy.error());
  decoy_password_hash = std::move(*decoy);
}

int64_t Services::now() const { return static_cast<int64_t>(std::time(nullptr)); }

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
