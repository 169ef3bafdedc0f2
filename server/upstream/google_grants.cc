#include "server/upstream/google_grants.h"

#include <algorithm>
#include <ctime>

#include "base/json.h"
#include "server/core/log.h"
#include "server/upstream/upstream.h"

namespace tolvy::server {
namespace {

// A stored access token is handed out while it has this long left; the page keeps it until a
// minute before its end.
constexpr int64_t kAccessMargin = 5 * 60;
constexpr int64_t kDefaultLifetime = 3600;

// The known ids among `ids`, once each, in the page's order.
std::vector<std::string> in_order(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const GoogleService& service : google_services()) {
    if (std::find(ids.begin(), ids.end(), service.id) != ids.end()) out.emplace_back(service.id);
  }
  return out;
}

// The token endpoint's answer: its fields, or a failure that is kUnreachable, kRefused (Google
// says the grant is void) or of no kind.
Result<Json> token_call(const Settings& settings, Secrets& secrets,
                        std::vector<std::pair<std::string, std::string>> form) {
  form.emplace_back("client_id", secrets.value("googleClientId"));
  form.emplace_back("client_secret", secrets.value("googleClientSecret"));
  Result<UpstreamReply> reply = call_upstream({"POST",
                                               settings.google_token_url,
                                               {},
                                               form_encode(form),
                                               "application/x-www-form-urlencoded"});
  if (!reply) return fail(ErrorKind::kUnreachable, "token endpoint: " + reply.error());
  Json answer = parse_json_text(reply->body);
  if (!answer.is_object()) answer = Json::object();
  if (reply->status != 200) {
    std::string error =
        answer.value("error", Json()).is_string() ? answer["error"].get<std::string>() : "";
    // Only a plain code goes on into the log.
    if (error.size() > 40 || error.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != error.npos) {
      error = "?";
    }
    // Only Google's word that the grant is void ends it; anything else may pass.
    return fail(error == "invalid_grant" ? ErrorKind::kRefused : ErrorKind::kOther,
                "token endpoint answered " + std::to_string(reply->status) + " " + error);
  }
  if (!answer.value("access_token", Json()).is_string() ||
      answer["access_token"].get<std::string>().empty()) {
    return fail("token endpoint answered without an access token");
  }
  return answer;
}

int64_t expiry(const Json& answer, int64_t now) {
  const Json& in = answer.value("expires_in", Json());
  int64_t seconds = in.is_number_integer() ? in.get<int64_t>() : kDefaultLifetime;
  return now + std::clamp<int64_t>(seconds, 0, 24 * 3600);
}

}  // namespace

const std::vector<GoogleService>& google_services() {
  static const std::vector<GoogleService> list = {
      {"gmail", "https://www.googleapis.com/auth/gmail.modify"},
      {"calendar", "https://www.googleapis.com/auth/calendar"},
      {"drive", "https://www.googleapis.com/auth/drive.readonly"},
      {"docs", "https://www.googleapis.com/auth/documents"},
      {"sheets", "https://www.googleapis.com/auth/spreadsheets"},
      {"slides", "https://www.googleapis.com/auth/presentations"},
      {"contacts", "https://www.googleapis.com/auth/contacts.readonly"},
      {"tasks", "https://www.googleapis.com/auth/tasks"},
  };
  return list;
}

const GoogleService* google_service(std::string_view id) {
  for (const GoogleService& service : google_services()) {
    if (service.id == id) return &service;
  }
  return nullptr;
}

bool google_configured(Secrets& secrets) {
  return !secrets.value("googleClientId").empty() && !secrets.value("googleClientSecret").empty();
}

std::string google_redirect_uri(const Settings& settings) {
  return settings.base_url() + "/v1/auth/google/callback";
}

GoogleGrants::GoogleGrants(const Settings& settings, Database& db, Secrets& secrets, ServerKey& key)
    : settings_(settings), grants_(db, in_order), secrets_(secrets), key_(key) {}

std::string GoogleGrants::consent_url(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::pair<std::string, std::string>> form = {
      {"client_id", secrets_.value("googleClientId")},
      {"redirect_uri", google_redirect_uri(settings_)},
      {"response_type", "code"}};
  form.insert(form.end(), fields.begin(), fields.end());
  const std::string& endpoint = settings_.google_auth_url;
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + form_encode(form);
}

Result<GoogleTokens> GoogleGrants::exchange(std::string_view code, std::string_view redirect_uri) {
  Result<Json> answer = token_call(settings_, secrets_,
                                   {{"code", std::string(code)},
                                    {"redirect_uri", std::string(redirect_uri)},
                                    {"grant_type", "authorization_code"}});
  if (!answer) return answer.failure();
  GoogleTokens tokens;
  tokens.access_token = (*answer)["access_token"].get<std::string>();
  tokens.expires_at = expiry(*answer, static_cast<int64_t>(std::time(nullptr)));
  const Json& refresh = answer->value("refresh_token", Json());
  if (refresh.is_string() && !refresh.get<std::string>().empty()) {
    tokens.refresh_token = refresh.get<std::string>();
  }
  // Google lets the user untick services on its consent page; what it lists is what holds.
  const Json& scope = answer->value("scope", Json());
  if (scope.is_string()) {
    std::string granted = " " + scope.get<std::string>() + " ";
    std::vector<std::string> services;
    for (const GoogleService& service : google_services()) {
      if (granted.find(" " + std::string(service.scope) + " ") != std::string::npos) {
        services.emplace_back(service.id);
      }
    }
    tokens.services = std::move(services);
  }
  return tokens;
}

Result<GoogleIdentity> GoogleGrants::identity(std::string_view access_token) {
  Result<UpstreamReply> info =
      call_upstream({"GET",
                     settings_.google_userinfo_url,
                     {{"Authorization", "Bearer " + std::string(access_token)}},
                     "",
                     ""});
  if (!info) return fail(ErrorKind::kUnreachable, "userinfo endpoint: " + info.error());
  Json profile = parse_json_text(info->body);
  if (info->status != 200 || !profile.is_object() || !profile.value("sub", Json()).is_string() ||
      !profile.value("email", Json()).is_string() || profile["email"].get<std::string>().empty()) {
    return fail("userinfo endpoint answered " + std::to_string(info->status));
  }
  if (profile.value("email_verified", Json(false)) != Json(true)) {
    return fail(ErrorKind::kInvalid, "address not verified");
  }
  return GoogleIdentity{profile["sub"].get<std::string>(), profile["email"].get<std::string>()};
}

Result<std::vector<GoogleGrant>> GoogleGrants::list(int64_t user_id) {
  return grants_.list(user_id);
}

Result<std::optional<GoogleGrant>> GoogleGrants::find(int64_t user_id, int64_t id) {
  return grants_.find(user_id, id);
}

Result<int64_t> GoogleGrants::store(int64_t user_id, std::string_view sub, std::string_view email,
                                    const std::vector<std::string>& services,
                                    const GoogleTokens& tokens, int64_t now) {
  Result<SealKey> sealing = key_.get();
  if (!sealing) return sealing.failure();
  std::optional<std::string> refresh;
  if (tokens.refresh_token) refresh = seal(*sealing, *tokens.refresh_token);
  return grants_.store(user_id, sub, email, services, seal(*sealing, tokens.access_token), refresh,
                       tokens.expires_at, now);
}

Result<GoogleAccess> GoogleGrants::access(const GoogleGrant& grant, int64_t now) {
  Result<SealKey> sealing = key_.get();
  if (!sealing) return sealing.failure();
  auto still_valid = [&](const SealedGrantTokens& held) -> std::optional<GoogleAccess> {
    if (held.access_expires_at <= now + kAccessMargin || held.access.empty()) return std::nullopt;
    Result<std::string> token = unseal(*sealing, held.access);
    if (!token) return std::nullopt;  // renewing mends it
    return GoogleAccess{*token, held.access_expires_at};
  };

  Result<std::optional<SealedGrantTokens>> row = grants_.tokens(grant.id);
  if (!row) return row.failure();
  if (!*row) return fail(ErrorKind::kRefused, "grant gone");
  if (auto valid = still_valid(**row)) return *valid;

  std::lock_guard lock(renewal_lock(grant.id));
  // Another request may have renewed it while this one waited.
  row = grants_.tokens(grant.id);
  if (!row) return row.failure();
  if (!*row) return fail(ErrorKind::kRefused, "grant gone");
  if (auto valid = still_valid(**row)) return *valid;

  const std::string sealed_refresh = (*row)->refresh;
  Result<std::string> refresh = unseal(*sealing, sealed_refresh);
  if (!refresh) return fail("stored refresh token: " + refresh.error());
  Result<Json> answer = token_call(settings_, secrets_,
                                   {{"refresh_token", *refresh}, {"grant_type", "refresh_token"}});
  if (!answer) {
    if (answer.kind() == ErrorKind::kRefused) {
      // Unless another server stored a new grant meanwhile, this one is over.
      (void)grants_.drop_refused(grant.id, sealed_refresh);
    }
    return answer.failure();
  }
  GoogleAccess fresh{(*answer)["access_token"].get<std::string>(), expiry(*answer, now)};
  std::optional<std::string> rotated;
  const Json& next = answer->value("refresh_token", Json());
  if (next.is_string() && !next.get<std::string>().empty()) {
    rotated = seal(*sealing, next.get<std::string>());
  }
  Result<void> saved =
      grants_.save_access(grant.id, seal(*sealing, fresh.token), fresh.expires_at, rotated);
  if (!saved) log_line("google grant " + std::to_string(grant.id) + ": " + saved.error());
  return fresh;
}

Result<void> GoogleGrants::drop_service(int64_t user_id, const GoogleGrant& grant,
                                        std::string_view service) {
  std::vector<std::string> left;
  for (const std::string& id : grant.services) {
    if (id != service) left.push_back(id);
  }
  if (left.empty()) return remove(user_id, grant);
  // Google revokes whole grants only: the account keeps its token, the page stops using it
  // for the service.
  return grants_.set_services(user_id, grant.id, left);
}

Result<void> GoogleGrants::remove(int64_t user_id, const GoogleGrant& grant) {
  Result<std::optional<std::string>> gone = grants_.remove(user_id, grant.id);
  if (!gone) return gone.failure();
  if (!*gone) return {};
  Result<SealKey> sealing = key_.get();
  Result<std::string> refresh =
      sealing ? unseal(*sealing, **gone) : Result<std::string>(sealing.failure());
  if (!refresh) {
    log_line("google revoke of grant " + std::to_string(grant.id) + ": " + refresh.error());
    return {};
  }
  Result<UpstreamReply> revoked = call_upstream({"POST",
                                                 settings_.google_revoke_url,
                                                 {},
                                                 form_encode({{"token", *refresh}}),
                                                 "application/x-www-form-urlencoded"});
  if (!revoked || revoked->status != 200) {
    log_line("google revoke of grant " + std::to_string(grant.id) + ": " +
             (revoked ? "answered " + std::to_string(revoked->status) : revoked.error()));
  }
  return {};
}

}  // namespace tolvy::server
