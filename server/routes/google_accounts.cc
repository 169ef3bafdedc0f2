// The Google accounts a user connects for the page's Google tools: the consent in the browser,
// the grants the server keeps, the access tokens it hands out and the disconnects. The browser
// comes back to the one Google landing that the sign-in uses, so Google knows one address.
#include <algorithm>

#include "server/core/crypto.h"
#include "server/core/log.h"
#include "server/http/body.h"
#include "server/routes/routes.h"
#include "server/routes/services.h"
#include "server/upstream/google_grants.h"

namespace tolvy::server {
namespace {

constexpr int64_t kConsentLifetime = 10 * 60;
// Google sign-ins one account may have waiting at once; each ends with its lifetime.
constexpr int64_t kMaxPendingConsents = 5;
const Text kTooManyConsents{
    "Several Google sign-ins are already waiting. Finish one, or try again in ten minutes.",
    "Nokkrar Google-innskráningar bíða nú þegar. Ljúktu einni eða reyndu aftur eftir tíu "
    "mínútur."};

const Text kUnavailable{"Google isn't set up on this server.",
                        "Google er ekki uppsett á þessum þjóni."};
const Text kNoServices{"Choose at least one Google service.",
                       "Veldu að minnsta kosti eina Google-þjónustu."};
const Text kUnknownService{"Unknown Google service “{}”.", "Óþekkt Google-þjónusta „{}“."};
const Text kUnknownAccount{"This Google account isn't connected.",
                           "Þessi Google-aðgangur er ekki tengdur."};
const Text kNoAccount{"No Google account is connected.", "Enginn Google-aðgangur er tengdur."};
const Text kNotConnected{"No Google account {} is connected.",
                         "Enginn Google-aðgangur {} er tengdur."};
const Text kRevoked{
    "Google no longer gives Tolvy access to {}. Connect the account again in Settings → "
    "Connections.",
    "Google veitir Tolvy ekki lengur aðgang að {}. Tengdu aðganginn aftur í Stillingum → "
    "Tengingum."};
const Text kUnreachable{"Google can't be reached right now. Try again in a moment.",
                        "Ekki næst í Google eins og er. Reyndu aftur eftir smá stund."};
const Text kGoogleFailed{"Google didn't give an access token. Try again in a moment.",
                         "Google lét ekki aðgangslykil í té. Reyndu aftur eftir smá stund."};

// The answer for a failed call to Google; never a 401, which would sign the page out.
Reply google_failure(const Failure& failure, const std::string& email) {
  const std::string& detail = failure.message;
  if (failure.kind == ErrorKind::kRefused) {
    return Reply::error(409, "google_revoked", kRevoked.format({email}), detail);
  }
  if (failure.kind == ErrorKind::kUnreachable) {
    return Reply::error(502, "google_unreachable", kUnreachable, detail);
  }
  return Reply::error(502, "google_failed", kGoogleFailed, detail);
}

Reply status(Call& call) {
  Services& s = call.services;
  Result<std::vector<GoogleGrant>> grants = s.google.list(call.me().id);
  if (!grants) return Reply::internal("google status: " + grants.error());
  Json accounts = Json::array();
  for (const GoogleGrant& grant : *grants) {
    accounts.push_back({{"id", grant.id}, {"email", grant.email}, {"services", grant.services}});
  }
  Json offered = Json::array();
  for (const GoogleService& service : google_services()) offered.push_back(service.id);
  return Reply::json({{"configured", google_configured(s.secrets)},
                      {"connected", !grants->empty()},
                      {"accounts", accounts},
                      {"services", offered}});
}

Reply start(Call& call) {
  Body body(call, {"services"});
  std::vector<std::string> asked = body.texts("services");
  if (!body.ok()) return body.reply();
  Services& s = call.services;
  if (!google_configured(s.secrets)) return Reply::error(400, "google_unavailable", kUnavailable);
  if (asked.empty()) return Reply::error(400, "no_services", kNoServices);
  std::string scope = "openid email";
  std::vector<std::string> services;
  for (const std::string& id : asked) {
    const GoogleService* service = google_service(id);
    if (service == nullptr) {
      return Reply::error(400, "unknown_service", kUnknownService.format({id}));
    }
    if (std::find(services.begin(), services.end(), id) != services.end()) continue;
    services.push_back(id);
    scope += " " + std::string(service->scope);
  }
  std::string joined;
  for (const std::string& id : services) joined += (joined.empty() ? "" : ",") + id;

  std::string state = random_token();
  int64_t now = s.now();
  Result<bool> kept =
      s.google_sign_ins.start_consent(state, call.me().id, joined, lang_code(call.lang), now,
                                      now - kConsentLifetime, kMaxPendingConsents);
  if (!kept) return Reply::internal("google start: " + kept.error());
  if (!*kept) return Reply::error(429, "too_many_sign_ins", kTooManyConsents);
  std::string url = s.google.consent_url({{"scope", scope},
                                          {"state", state},
                                          // A refresh token every time, for the services asked
                                          // now too.
                                          {"access_type", "offline"},
                                          {"include_granted_scopes", "true"},
                                          {"prompt", "consent"}});
  return Reply::json({{"url", url}});
}

Reply token(Call& call) {
  Body body(call, {"account"});
  std::optional<std::string> account = body.optional_text("account");
  if (!body.ok()) return body.reply();
  Services& s = call.services;
  Result<std::vector<GoogleGrant>> grants = s.google.list(call.me().id);
  if (!grants) return Reply::internal("google token: " + grants.error());
  // The page names the account by its address; without one it means the only (first) one.
  std::string wanted = account.value_or("");
  std::optional<std::string> wanted_email = normalise_email(wanted);
  auto grant = std::find_if(grants->begin(), grants->end(), [&](const GoogleGrant& candidate) {
    return wanted.empty() || (wanted_email && normalise_email(candidate.email) == wanted_email);
  });
  if (grant == grants->end()) {
    if (wanted.empty()) return Reply::error(404, "google_not_connected", kNoAccount);
    return Reply::error(404, "google_not_connected", kNotConnected.format({wanted}));
  }
  Result<GoogleAccess> access = s.google.access(*grant, s.now());
  if (!access) return google_failure(access.failure(), grant->email);
  return Reply::json({{"token", access->token}, {"expiresAt", access->expires_at}});
}

// The user's grant named by the path's {id}, or the answer that refuses it.
Result<GoogleGrant> named_grant(Call& call, std::optional<Reply>& refused) {
  std::optional<int64_t> id = call.id_param("id");
  Result<std::optional<GoogleGrant>> grant =
      id ? call.services.google.find(call.me().id, *id) : std::optional<GoogleGrant>();
  if (!grant) {
    refused = Reply::internal("google account: " + grant.error());
  } else if (!*grant) {
    refused = Reply::error(404, "google_account_unknown", kUnknownAccount);
  } else {
    return **grant;
  }
  return fail(std::string("refused"));
}

Reply disconnect_service(Call& call) {
  std::optional<Reply> refused;
  Result<GoogleGrant> grant = named_grant(call, refused);
  if (!grant) return *refused;
  const std::string& service = call.params.at("service");
  if (google_service(service) == nullptr) {
    return Reply::error(404, "unknown_service", kUnknownService.format({service}));
  }
  Result<void> done = call.services.google.drop_service(call.me().id, *grant, service);
  if (!done) return Reply::internal("google disconnect: " + done.error());
  return Reply::json(Json::object());
}

Reply disconnect_account(Call& call) {
  std::optional<Reply> refused;
  Result<GoogleGrant> grant = named_grant(call, refused);
  if (!grant) return *refused;
  Result<void> done = call.services.google.remove(call.me().id, *grant);
  if (!done) return Reply::internal("google disconnect: " + done.error());
  return Reply::json(Json::object());
}

Reply disconnect_all(Call& call) {
  Services& s = call.services;
  Result<std::vector<GoogleGrant>> grants = s.google.list(call.me().id);
  if (!grants) return Reply::internal("google disconnect: " + grants.error());
  for (const GoogleGrant& grant : *grants) {
    Result<void> done = s.google.remove(call.me().id, grant);
    if (!done) return Reply::internal("google disconnect: " + done.error());
  }
  return Reply::json(Json::object());
}

Reply consent_page(Lang lang, const Text& line, int status) {
  return Reply::content(web_page(lang, "Tolvy", "<p>" + escape_html(line.in(lang)) + "</p>"),
                        "text/html; charset=utf-8", status);
}

}  // namespace

std::optional<Reply> finish_google_connect(Call& call) {
  Services& s = call.services;
  const Request& request = call.request;
  // Taken once: a reload of the landing, or a second server, finds nothing.
  Result<std::optional<GoogleConsent>> taken =
      s.google_sign_ins.take_consent(request.query_value("state"));
  if (!taken) return Reply::internal("google connect: " + taken.error());
  if (!*taken) return std::nullopt;
  const GoogleConsent& consent = **taken;
  Lang lang = consent.lang == "is" ? Lang::kIs : Lang::kEn;
  if (consent.created_at < s.now() - kConsentLifetime) {
    return consent_page(lang,
                        {"This link has expired. Connect Google again in Tolvy.",
                         "Þessi tengill er útrunninn. Tengdu Google aftur í Tolvy."},
                        400);
  }
  if (!request.query_value("error").empty()) {
    return consent_page(lang,
                        {"Connecting Google was cancelled. You can close this window.",
                         "Hætt var við að tengja Google. Þú getur lokað þessum glugga."},
                        400);
  }

  std::vector<std::string> asked;
  for (const GoogleService& service : google_services()) {
    if (("," + consent.services + ",").find("," + std::string(service.id) + ",") !=
        std::string::npos) {
      asked.emplace_back(service.id);
    }
  }
  auto stored = [&]() -> Result<int64_t> {
    Result<GoogleTokens> tokens =
        s.google.exchange(request.query_value("code"), google_redirect_uri(s.settings));
    if (!tokens) return tokens.failure();
    Result<GoogleIdentity> who = s.google.identity(tokens->access_token);
    if (!who) return who.failure();
    std::vector<std::string> granted;
    for (const std::string& id : asked) {
      if (!tokens->services || std::find(tokens->services->begin(), tokens->services->end(), id) !=
                                   tokens->services->end()) {
        granted.push_back(id);
      }
    }
    if (granted.empty()) return fail(ErrorKind::kNotFound, "no service asked for was granted");
    return s.google.store(consent.user_id, who->sub, who->email, granted, *tokens, s.now());
  };
  Result<int64_t> grant = stored();
  if (!grant) {
    std::string ref = random_ref();
    log_line("ref=" + ref + " google connect: " + grant.error());
    if (grant.kind() == ErrorKind::kNotFound) {
      return consent_page(lang,
                          {"Google gave none of the services. Connect again in Tolvy and allow "
                           "them on Google's page.",
                           "Google veitti enga af þjónustunum. Tengdu aftur í Tolvy og leyfðu "
                           "þær á síðu Google."},
                          400);
    }
    return consent_page(lang,
                        {"Connecting Google failed. Try again in Tolvy.",
                         "Ekki tókst að tengja Google. Reyndu aftur í Tolvy."},
                        400);
  }
  return consent_page(lang,
                      {"Google is connected. You can close this window and go back to Tolvy.",
                       "Google er tengt. Þú getur lokað þessum glugga og farið aftur í Tolvy."},
                      200);
}

void add_google_account_routes(Router& router) {
  router.add({"GET", "/v1/google/status", Access::kSignedIn, status});
  router.add({"POST", "/v1/google/start", Access::kSignedIn, start});
  router.add(upstream({"POST", "/v1/google/token", Access::kSignedIn, token}));
  router.add(
      upstream({"DELETE", "/v1/google/accounts/{id}", Access::kSignedIn, disconnect_account}));
  router.add({"DELETE", "/v1/google/accounts/{id}/services/{service}", Access::kSignedIn,
              disconnect_service});
  router.add(upstream({"DELETE", "/v1/google", Access::kSignedIn, disconnect_all}));
}

}  // namespace tolvy::server
