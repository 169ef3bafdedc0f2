// The framing every route shares, and the table of routes that the route families plug into.
//
// A handler gets a Call (the request, its language, the signed-in user, the services) and
// answers with a Reply. The router does the rest the same way for every route: the session from
// "Authorization", the language from "Accept-Language", the `x-credits` header for a signed-in
// user (failures included), failures as {error, code, ref} with the ref in the log, and 404 with
// a "Route " message for a route it does not have. Handlers touch no sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "server/core/account_calls.h"
#include "server/core/accounts.h"
#include "server/core/texts.h"

namespace tolvy::server {

struct Services;

struct Request {
  std::string method;  // "GET"
  std::string path;    // "/v1/me", as sent (not decoded), without the query
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string client;  // the peer's address
  // Set once nobody waits for the answer: the HTTP layer sets it when the client hangs up while
  // an upstream route answers it (a closed window, a cancelled request), and a handler may set
  // another request's to stop it. Upstream calls that take it end when it is set.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  // The first value, or the empty text.
  std::string header(std::string_view name) const;
  std::string query_value(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
};

class Reply {
 public:
  static Reply json(Json body, int status = 200);
  // A failure the user reads; `detail` goes to the log only.
  static Reply error(int status, std::string code, Text text, std::string detail = {});
  // A failure of the server itself: the user gets a general text and the ref.
  static Reply internal(std::string detail);
  static Reply content(std::string body, std::string content_type, int status = 200);
  // 404 for a route the server does not have, with the "Route " message.
  static Reply no_route();

  Reply& header(std::string name, std::string value);
  // A field of a failure's body beside {error, code, ref}, for the caller to act on.
  Reply& extra(std::string name, Json value);

  int status() const { return status_; }
  bool failed() const { return status_ < 200 || status_ > 299; }

 private:
  friend class Router;
  int status_ = 200;
  Json json_;
  std::string raw_;
  std::string content_type_ = "application/json";
  std::string code_;
  Text text_;
  std::string detail_;
  bool no_route_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  Json extra_ = Json::object();
};

class Call {
 public:
  Call(const Request& request, Services& services, Lang lang)
      : request(request), services(services), lang(lang) {}

  const Request& request;
  Services& services;
  const Lang lang;
  std::map<std::string, std::string> params;  // the {name} segments of the route's path
  std::optional<User> user;                   // the signed-in user
  std::string token;                          // the session token that signed the user in
  // The stored configuration's version as the session was read, for ConfigStore::load.
  std::optional<int64_t> config_version;

  // The signed-in user; only on routes that require one.
  const User& me() const { return *user; }
  // The path segment `name` as a row id: a whole positive decimal number, else nothing.
  std::optional<int64_t> id_param(const std::string& name) const;
  // A balance changed by the handler, for the `x-credits` header.
  void set_credits(int64_t credits) {
    if (user) user->credits = credits;
  }
};

enum class Access {
  kPublic,    // anyone; a valid session still signs the user in (for x-credits)
  kSignedIn,  // 401 without a valid session
  kAdmin,     // 401 without a session, 403 for a user who is not an administrator
};

using Handler = std::function<Reply(Call&)>;

// The largest body anyone may send, signed in or not; a route takes more only from a session.
inline constexpr size_t kPublicBodyBytes = 64 * 1024;

struct Route {
  std::string method;
  std::string path;  // "/v1/me", or with "{name}" segments: "/v1/tickets/{id}"
  Access access = Access::kPublic;
  Handler handler;
  size_t max_body = kPublicBodyBytes;
  // Hashes a password: runs on the password workers, so that a flood of these never holds the
  // workers every other request needs.
  bool hashes_password = false;
  // Waits on an upstream service (model, speech, Google, payments): runs on workers of its own,
  // so that these waits never hold the workers every other request needs, and counts against
  // the account's upstream calls under way.
  bool upstream = false;
};

// What the HTTP layer needs to know of a request's route before it reads the body.
struct RouteTraits {
  size_t max_body = 0;
  bool hashes_password = false;
  bool needs_session = false;  // answers 401 without one
  bool upstream = false;
};

class Router {
 public:
  // Every handler gets `services` in its Call; the router itself signs callers in through
  // `accounts`, holds their places among the upstream calls in `calls`, and notes the server's
  // failures in `db`.
  Router(Services& services, Accounts& accounts, AccountCalls& calls, Database& db)
      : services_(services), accounts_(accounts), calls_(calls), db_(db) {}

  void add(Route route);

  // Thread: any worker. Never throws.
  Response handle(const Request& request);
  // The framed answer for a request the HTTP layer refused before routing (413, 431, 400).
  Response refused(const Request& request, int status);
  // The framed 503 for a request that finds every worker busy; touches no storage.
  Response busy(const Request& request);
  // The largest body the route of this request takes, so the HTTP layer can refuse a larger one
  // before reading it, and which workers run it. Thread: any.
  RouteTraits traits(std::string_view method, std::string_view path) const;
  // Whether the request's "Authorization" names a session, so that the HTTP layer reads more
  // than kPublicBodyBytes only for a signed-in user. Thread: any worker. Never throws.
  bool has_session(const Request& request);

 private:
  const Route* match(std::string_view method, std::string_view path,
                     std::map<std::string, std::string>& params) const;
  Response finish(Call& call, Reply reply);
  // Signs the call in from "Authorization"; false when the token was sent but not accepted.
  Result<bool> sign_in(Call& call);

  Services& services_;
  Accounts& accounts_;
  AccountCalls& calls_;
  Database& db_;
  std::vector<Route> routes_;
};

// The framed failure texts that more than one family uses.
namespace texts {
extern const Text kBadJson;
extern const Text kTooLarge;
extern const Text kSignedOut;
extern const Text kForbidden;
extern const Text kServerError;
extern const Text kNoRoute;
extern const Text kBusy;
extern const Text kTooManyCalls;
}  // namespace texts

}  // namespace tolvy::server
