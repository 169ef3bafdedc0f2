#include "server/http/router.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>

#include "base/text.h"
#include "server/core/crypto.h"
#include "server/core/log.h"
#include "server/core/usage.h"

namespace tolvy::server {

namespace texts {
const Text kBadJson{"The request isn't valid JSON.", "Beiðnin er ekki gilt JSON."};
const Text kTooLarge{"The request is too large.", "Beiðnin er of stór."};
const Text kSignedOut{"Your session has ended. Sign in again.",
                      "Setunni er lokið. Skráðu þig inn aftur."};
const Text kForbidden{"You don't have access to this.", "Þú hefur ekki aðgang að þessu."};
const Text kServerError{"Something went wrong on the server. Try again in a moment.",
                        "Eitthvað fór úrskeiðis á þjóninum. Reyndu aftur eftir smá stund."};
const Text kNoRoute{"This address doesn't exist on the server.",
                    "Þessi slóð er ekki til á þjóninum."};
const Text kBusy{"The server is busy. Try again in a moment.",
                 "Þjónninn er upptekinn. Reyndu aftur eftir smá stund."};
const Text kTooManyCalls{
    "You have too many requests under way at once. Wait for one to finish and try again.",
    "Of margar beiðnir eru í gangi í einu. Bíddu eftir að ein ljúki og reyndu aftur."};
}  // namespace texts

std::optional<int64_t> Call::id_param(const std::string& name) const {
  const std::string& text = params.at(name);
  int64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

namespace {

int64_t unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string bearer_token(const Request& request) {
  std::string header = request.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.size() <= kBearer.size() || header.compare(0, kBearer.size(), kBearer) != 0) {
    return "";
  }
  return header.substr(kBearer.size());
}

}  // namespace

std::string Request::header(std::string_view name) const {
  auto found = headers.find(std::string(name));
  return found == headers.end() ? "" : found->second;
}

std::string Request::query_value(std::string_view name) const {
  auto found = query.find(std::string(name));
  return found == query.end() ? "" : found->second;
}

Reply Reply::json(Json body, int status) {
  Reply reply;
  reply.status_ = status;
  reply.json_ = std::move(body);
  return reply;
}

Reply Reply::error(int status, std::string code, Text text, std::string detail) {
  Reply reply;
  reply.status_ = status;
  reply.code_ = std::move(code);
  reply.text_ = std::move(text);
  reply.detail_ = std::move(detail);
  return reply;
}

Reply Reply::internal(std::string detail) {
  return error(500, "server_error", texts::kServerError, std::move(detail));
}

Reply Reply::content(std::string body, std::string content_type, int status) {
  Reply reply;
  reply.status_ = status;
  reply.raw_ = std::move(body);
  reply.content_type_ = std::move(content_type);
  return reply;
}

Reply Reply::no_route() {
  Reply reply = error(404, "not_found", texts::kNoRoute);
  reply.no_route_ = true;
  return reply;
}

Reply& Reply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::extra(std::string name, Json value) {
  extra_[std::move(name)] = std::move(value);
  return *this;
}

void Router::add(Route route) { routes_.push_back(std::move(route)); }

const Route* Router::match(std::string_view method, std::string_view path,
                           std::map<std::string, std::string>& params) const {
  std::vector<std::string_view> asked = split(path, '/');
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    std::vector<std::string_view> pattern = split(route.path, '/');
    if (pattern.size() != asked.size()) continue;
    std::map<std::string, std::string> found;
    bool same = true;
    for (size_t i = 0; i < pattern.size() && same; ++i) {
      std::string_view part = pattern[i];
      if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
        // Routes match the path as sent: a segment that decodes to a separator is not two.
        std::string value = percent_decode(asked[i], false);
        if (value.empty() || value.find_first_of("/\\") != std::string::npos) same = false;
        found[std::string(part.substr(1, part.size() - 2))] = std::move(value);
      } else {
        same = part == asked[i];
      }
    }
    if (same) {
      params = std::move(found);
      return &route;
    }
  }
  return nullptr;
}

Result<bool> Router::sign_in(Call& call) {
  std::string token = bearer_token(call.request);
  if (token.empty()) return true;
  // A token of another shape cannot be one of ours; no need to ask the database.
  if (token.size() > 128) return false;
  Result<std::optional<SignedIn>> signed_in = accounts_.user_for_token(token, unix_now());
  if (!signed_in) return signed_in.failure();
  if (!*signed_in) return false;
  call.user = std::move((*signed_in)->user);
  call.config_version = (*signed_in)->config_version;
  call.token = std::move(token);
  return true;
}

Response Router::handle(const Request& request) {
  Call call(request, services_, lang_from_header(request.header("accept-language")));
  try {
    Result<bool> signed_in = sign_in(call);
    if (!signed_in) return finish(call, Reply::internal("session lookup: " + signed_in.error()));

    std::map<std::string, std::string> params;
    const Route* route = match(request.method, request.path, params);
    if (route == nullptr) {
      return finish(call, Reply::no_route());
    }
    call.params = std::move(params);
    if (route->access != Access::kPublic) {
      if (!*signed_in || !call.user) {
        return finish(call, Reply::error(401, "unauthorized", texts::kSignedOut));
      }
      if (route->access == Access::kAdmin && !call.user->is_admin()) {
        return finish(call, Reply::error(403, "forbidden", texts::kForbidden));
      }
    }
    if (request.body.size() > route->max_body) {
      return finish(call, Reply::error(413, "too_large", texts::kTooLarge));
    }
    std::optional<AccountCalls::Turn> place;
    if (route->upstream && call.user) {
      Result<std::optional<AccountCalls::Turn>> entered = calls_.enter(call.user->id);
      if (!entered) return finish(call, Reply::internal("upstream calls: " + entered.error()));
      place = std::move(*entered);
      if (!place) {
        return finish(
            call,
            Reply::error(429, "too_many_calls", texts::kTooManyCalls).header("Retry-After", "2"));
      }
    }
    return finish(call, route->handler(call));
  } catch (const std::exception& e) {
    return finish(call, Reply::internal(std::string("unexpected: ") + e.what()));
  }
}

RouteTraits Router::traits(std::string_view method, std::string_view path) const {
  std::map<std::string, std::string> params;
  const Route* route = match(method, path, params);
  if (route == nullptr) return {kPublicBodyBytes, false, false, false};
  return {route->max_body, route->hashes_password, route->access != Access::kPublic,
          route->upstream};
}

bool Router::has_session(const Request& request) {
  Call call(request, services_, Lang::kEn);
  try {
    Result<bool> signed_in = sign_in(call);
    return signed_in && *signed_in && call.user.has_value();
  } catch (const std::exception&) {
    return false;
  }
}

Response Router::busy(const Request& request) {
  Call call(request, services_, lang_from_header(request.header("accept-language")));
  return finish(call, Reply::error(503, "busy", texts::kBusy).header("Retry-After", "2"));
}

Response Router::refused(const Request& request, int status) {
  Call call(request, services_, lang_from_header(request.header("accept-language")));
  try {
    (void)sign_in(call);
  } catch (const std::exception&) {
  }
  if (status == 413) return finish(call, Reply::error(413, "too_large", texts::kTooLarge));
  if (status == 401) return finish(call, Reply::error(401, "unauthorized", texts::kSignedOut));
  if (status == 503) {
    return finish(call, Reply::error(503, "busy", texts::kBusy).header("Retry-After", "5"));
  }
  if (status == 404) return finish(call, Reply::no_route());
  if (status == 431) {
    return finish(call, Reply::error(431, "headers_too_large",
                                     Text{"The request's headers are too large.",
                                          "Hausar beiðninnar eru of stórir."}));
  }
  return finish(call, Reply::error(status, "bad_request",
                                   Text{"The server couldn't read this request.",
                                        "Þjónninn gat ekki lesið þessa beiðni."}));
}

Response Router::finish(Call& call, Reply reply) {
  Response response;
  response.status = reply.status_;
  response.headers = std::move(reply.headers_);
  if (call.user) response.headers.emplace_back("x-credits", std::to_string(call.user->credits));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // A page made for the browser goes as it is, failure or not; other failures are framed.
  if (!reply.failed() || !reply.raw_.empty()) {
    if (reply.raw_.empty() && reply.content_type_ == "application/json") {
      response.body = reply.json_.is_null() ? "{}" : dump_json(reply.json_);
    } else {
      response.body = std::move(reply.raw_);
      response.content_type = std::move(reply.content_type_);
      // The browser pages carry no script and load nothing.
      if (response.content_type.rfind("text/html", 0) == 0) {
        response.headers.emplace_back("Content-Security-Policy",
                                      "default-src 'none'; style-src 'unsafe-inline'");
      }
    }
    return response;
  }
  std::string ref = random_ref();
  Json body = Json::object();
  body["error"] = reply.text_.in(call.lang);
  body["code"] = reply.code_;
  body["ref"] = ref;
  for (auto& [name, value] : reply.extra_.items()) body[name] = std::move(value);
  if (reply.no_route_) {
    body["message"] = "Route " + call.request.method + " " + call.request.path + " not found";
  }
  response.body = dump_json(body);
  response.content_type = "application/json";
  std::string line = "ref=" + ref + " status=" + std::to_string(reply.status_) +
                     " code=" + reply.code_ + " " + call.request.method + " " + call.request.path;
  if (call.user) line += " user=" + std::to_string(call.user->id);
  if (!reply.detail_.empty()) line += " detail=" + reply.detail_;
  log_line(line);
  // Failures of the server and of the services behind it, for the administrators' status; a
  // full server is not one of them and must not touch the storage.
  if (reply.status_ >= 500 && reply.code_ != "busy") {
    std::optional<int64_t> user_id;
    if (call.user) user_id = call.user->id;
    Result<void> kept = note_service_error(db_, ref, unix_now(), user_id,
                                           reply.detail_.empty() ? reply.text_.en : reply.detail_);
    if (!kept) log_line("ref=" + ref + " not kept for the status: " + kept.error());
  }
  return response;
}

}  // namespace tolvy::server
