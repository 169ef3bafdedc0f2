#include "server/routes/services.h"

#include <ctime>

#include "base/fatal.h"
#include "server/core/crypto.h"
#include "server/core/log.h"

namespace tolvy::server {

Services::Services(const Settings& settings, Database& db)
    : settings(settings),
      db(db),
      server_key(settings),
      secrets(settings, db, server_key),
      accounts(db, settings.session_idle_days * 24 * 3600),
      config(db),
      tickets(db),
      billing(db),
      devices(db),
      sync(db),
      admin(db),
      payments(settings, secrets),
      google(settings, db, secrets, server_key),
      google_sign_ins(db),
      calls(db, settings.max_upstream_calls_per_account) {
  Result<std::string> decoy = hash_password(random_token(), settings.password_cost);
  if (!decoy) fatal("password hashing: " + decoy.error());
  decoy_password_hash = std::move(*decoy);
  // Accounts stored before addresses were compared alike; a failure leaves them found as before.
  if (Result<void> filled = accounts.fill_email_keys(); !filled) {
    log_line("addresses not filled in for comparing: " + filled.error());
  }
}

int64_t Services::now() const { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace tolvy::server
