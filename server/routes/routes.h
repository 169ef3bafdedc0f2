// The route families. Each adds its routes to the router; the server is the sum of the families
// it was given, so a family that comes later is one more call here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http/router.h"

namespace tolvy::server {

// A route that waits on an upstream service (see Route::upstream).
inline Route upstream(Route route) {
  route.upstream = true;
  return route;
}

// v1/auth/register, v1/auth/login, v1/me, v1/auth/providers, v1/account/email,
// v1/account/password.
void add_account_routes(Router& router);
// v1/auth/google/start, v1/auth/google/poll and the browser's landing v1/auth/google/callback.
void add_google_sign_in_routes(Router& router);
// v1/google/status, start, token, accounts/{id}, accounts/{id}/services/{service} and v1/google.
void add_google_account_routes(Router& router);
// The page's own connection of a Google account landing on the Google callback: its answer, or
// none when the landing is not one (it is then a sign-in).
std::optional<Reply> finish_google_connect(Call& call);
// v1/auth/logout.
void add_session_routes(Router& router);
// v1/config, v1/terms, v1/terms/accept, the page "/terms" and "/downloads/tolvy-latest.json".
void add_terms_and_config_routes(Router& router);
// v1/billing/subscription, checkout, plan, cancel, portal, the provider's webhook and the pages
// that payments return to.
void add_billing_routes(Router& router);
// v1/claude, the model proxy.
void add_model_routes(Router& router);
// v1/tts and v1/stt.
void add_speech_routes(Router& router);
// v1/tickets, v1/tickets/{id}, v1/tickets/{id}/messages and the administrators' v1/admin/tickets,
// v1/admin/tickets/{id}, v1/admin/tickets/{id}/messages.
void add_ticket_routes(Router& router);

// v1/admin/status, secrets, google, config, users and users/{id}/credits.
void add_admin_routes(Router& router);
// v1/devices/heartbeat, activate, tasks, tasks/inbox, tasks/{id} and tasks/{id}/result.
void add_device_routes(Router& router);
// v1/sync/state, v1/sync/memory, v1/sync/usage and v1/sync.
void add_sync_routes(Router& router);

// Every family this build has.
void add_all_routes(Router& router);

struct Services;

// Shared by the two ways of signing in.
extern const Text kSignupsClosed;
// A device id that is missing or not of the shape device ids have (the device and sync routes).
extern const Text kBadDeviceId;
// 503 for a password check or hash that finds the password work full.
Reply passwords_busy();

// A small HTML page for the browser, in the language, with `body_html` inside.
std::string web_page(Lang lang, std::string_view title, std::string_view body_html);
std::string escape_html(std::string_view text);

}  // namespace tolvy::server
