// Sign-in with Google in the user's browser: the page starts it and polls; Google sends the
// browser back to this server, which finishes it. The state lives in the database, so the start,
// the landing and the polls may reach different servers.
#include "server/core/crypto.h"
#include "server/core/log.h"
#include "server/http/body.h"
#include "server/routes/routes.h"
#include "server/routes/services.h"
#include "server/upstream/google_grants.h"

namespace tolvy::server {
namespace {

constexpr int64_t kSignInLifetime = 10 * 60;

const Text kGoogleUnavailable{"Google sign-in isn't set up on this server.",
                              "Google-innskráning er ekki uppsett á þessum þjóni."};
const Text kExpired{"Google sign-in expired. Try again.",
                    "Google-innskráningin rann út. Reyndu aftur."};

// What went wrong, stored as a key (a landing may be polled on another server) and worded in
// the language of whoever asks.
std::string_view failure_key(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kInvalid:
      return "unverified";
    case ErrorKind::kClosed:
      return "signups_closed";
    case ErrorKind::kConflict:
      return "password_account";
    default:
      return "failed";
  }
}

Text failure_text(std::string_view key) {
  if (key == "cancelled") {
    return {"Google sign-in was cancelled.", "Hætt var við Google-innskráninguna."};
  }
  if (key == "unverified") {
    return {"Google hasn't confirmed this email address.",
            "Google hefur ekki staðfest þetta netfang."};
  }
  if (key == "signups_closed") return kSignupsClosed;
  if (key == "password_account") {
    return {
        "This email address already has an account with a password. Sign in with your "
        "password.",
        "Þetta netfang er þegar með aðgang með lykilorði. Skráðu þig inn með lykilorðinu."};
  }
  return {"Google sign-in failed. Try again.", "Google-innskráning mistókst. Reyndu aftur."};
}

std::string redirect_uri(const Services& s) { return google_redirect_uri(s.settings); }

Reply start(Call& call) {
  Body body(call, {});
  if (!body.ok()) return body.reply();
  Services& s = call.services;
  if (!google_configured(s.secrets))
    return Reply::error(400, "google_unavailable", kGoogleUnavailable);
  std::string poll = random_token();
  std::string state = random_token();
  int64_t now = s.now();
  Result<void> stored =
      s.google_sign_ins.start(poll, state, lang_code(call.lang), now, now - kSignInLifetime * 6);
  if (!stored) return Reply::internal("google start: " + stored.error());
  std::string url = s.google.consent_url(
      {{"scope", "openid email"}, {"state", state}, {"prompt", "select_account"}});
  return Reply::json({{"url", url}, {"pollId", poll}});
}

// The Google account's subject and verified address, from the code the browser brought back.
Result<GoogleIdentity> google_account(Services& s, const std::string& code) {
  Result<GoogleTokens> tokens = s.google.exchange(code, redirect_uri(s));
  if (!tokens) return tokens.failure();
  Result<GoogleIdentity> who = s.google.identity(tokens->access_token);
  if (!who) return who.failure();
  std::optional<std::string> email = normalise_email(who->email);
  if (!email) return fail("unusable address");
  return GoogleIdentity{who->sub, *email};
}

// The user of this Google account: known by it, else a new one when sign-ups are open. An
// account that already has the address is never taken over: nobody proved that address to it.
// Fails as a kConflict for an address with a password account and a kClosed when sign-ups are;
// the database's own failures are of no kind here.
Result<int64_t> user_for(Services& s, const GoogleIdentity& account) {
  Result<std::optional<User>> known = s.accounts.by_google(account.sub);
  if (!known) return fail(known.error());
  if (*known) return (*known)->id;
  Result<std::optional<User>> by_email = s.accounts.by_email(account.email);
  if (!by_email) return fail(by_email.error());
  if (*by_email) return fail(ErrorKind::kConflict, "address has an account");
  Result<ServerConfig> config = s.config.load();
  if (!config) return fail(config.error());
  if (!config->registration_open()) return fail(ErrorKind::kClosed, "closed");
  // The terms are accepted in the program afterwards: the user has not seen them yet.
  NewUser user{account.email, std::nullopt, account.sub, "user", config->signup_credits(), ""};
  Result<std::optional<NewAccount>> created = s.accounts.create(user, s.now(), false);
  if (!created) return fail(created.error());
  if (!*created) return fail(ErrorKind::kConflict, "address taken meanwhile");
  return (*created)->user.id;
}

// The user that Google's answer on the landing signs in.
Result<int64_t> landed_user(Services& s, const Request& request) {
  if (!request.query_value("error").empty()) {
    return fail(ErrorKind::kCancelled, request.query_value("error"));
  }
  Result<GoogleIdentity> account = google_account(s, request.query_value("code"));
  if (!account) return account.failure();
  return user_for(s, *account);
}

Reply landing_page(Lang lang, const Text& title, const Text& line, int status) {
  return Reply::content(web_page(lang, title.in(lang), "<p>" + escape_html(line.in(lang)) + "</p>"),
                        "text/html; charset=utf-8", status);
}

Reply callback(Call& call) {
  if (std::optional<Reply> connected = finish_google_connect(call)) return *connected;
  Services& s = call.services;
  std::string state = call.request.query_value("state");
  Result<std::optional<std::string>> started =
      s.google_sign_ins.lang_of(state, s.now() - kSignInLifetime);
  if (!started) return Reply::internal("google callback: " + started.error());
  const Text kTitle{"Tolvy", "Tolvy"};
  if (!*started) {
    return landing_page(call.lang, kTitle,
                        {"This sign-in link has expired. Start again in Tolvy.",
                         "Þessi innskráningartengill er útrunninn. Byrjaðu aftur í Tolvy."},
                        400);
  }
  Lang lang = **started == "is" ? Lang::kIs : Lang::kEn;
  // Only the first landing works the sign-in; a reload of the page changes nothing.
  Result<bool> claimed = s.google_sign_ins.claim(state);
  if (!claimed) return Reply::internal("google callback: " + claimed.error());
  if (!*claimed) {
    return landing_page(
        lang, kTitle,
        {"This sign-in was already handled. You can close this window.",
         "Þessi innskráning hefur þegar verið afgreidd. Þú getur lokað þessum glugga."},
        200);
  }

  Result<int64_t> user = landed_user(s, call.request);
  if (!user) {
    std::string_view key = failure_key(user.kind());
    std::string ref = random_ref();
    log_line("ref=" + ref + " google sign-in: " + user.error());
    (void)s.google_sign_ins.mark_failed(state, key);
    return landing_page(lang, kTitle, failure_text(key), 400);
  }
  Result<void> done = s.google_sign_ins.finish(state, *user);
  if (!done) return Reply::internal("google callback: " + done.error());
  return landing_page(
      lang, kTitle,
      {"You're signed in to Tolvy. You can close this window and go back to Tolvy.",
       "Þú ert skráð(ur) inn í Tolvy. Þú getur lokað þessum glugga og farið aftur í "
       "Tolvy."},
      200);
}

Reply poll(Call& call) {
  Services& s = call.services;
  std::string poll_id = call.request.query_value("id");
  Result<std::optional<GoogleSignIn>> found =
      s.google_sign_ins.poll(poll_id, s.now() - kSignInLifetime);
  if (!found) return Reply::internal("google poll: " + found.error());
  Json expired = {{"status", "expired"}, {"error", kExpired.in(call.lang)}};
  if (!*found) return Reply::json(expired);
  const std::string& status = (*found)->status;
  if (status == "pending" || status == "working") return Reply::json({{"status", "pending"}});
  if (status == "error") {
    return Reply::json(
        {{"status", "error"}, {"error", failure_text((*found)->error).in(call.lang)}});
  }
  if (status != "done") return Reply::json(expired);
  // One session per sign-in: the poll that takes it marks it used.
  Result<bool> taken = s.google_sign_ins.take(poll_id);
  if (!taken) return Reply::internal("google poll: " + taken.error());
  if (!*taken) return Reply::json(expired);
  Result<std::optional<User>> user = s.accounts.by_id((*found)->user_id);
  if (!user) return Reply::internal("google poll: " + user.error());
  if (!*user) return Reply::json(expired);
  Result<std::string> token = s.accounts.start_session((*user)->id, s.now());
  if (!token) return Reply::internal("session: " + token.error());
  Json answer = {{"status", "done"}, {"token", *token}, {"user", user_json(**user)}};
  call.user = std::move(**user);
  return Reply::json(answer);
}

}  // namespace

void add_google_sign_in_routes(Router& router) {
  router.add({"POST", "/v1/auth/google/start", Access::kPublic, start});
  router.add({"GET", "/v1/auth/google/poll", Access::kPublic, poll});
  router.add(upstream({"GET", "/v1/auth/google/callback", Access::kPublic, callback}));
}

}  // namespace tolvy::server
