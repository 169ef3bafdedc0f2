#include "server/testing/calls.h"

#include <cctype>

#include "base/fatal.h"
#include "server/routes/routes.h"

namespace tolvy::server::testing {

Result<std::unique_ptr<Calls>> Calls::open(Database::Engine engine, Settings settings) {
  std::unique_ptr<Calls> calls(new Calls());
  settings.password_cost = PasswordCost::kMinimal;
  auto db = open_test_database(engine, settings, calls->folder_, "tolvy-calls");
  if (!db) return db.failure();
  calls->db_ = std::move(*db);
  calls->settings_ = std::move(settings);
  calls->services_ = std::make_unique<Services>(calls->settings_, *calls->db_);
  calls->router_ = std::make_unique<Router>(*calls->services_, calls->services_->accounts,
                                            calls->services_->calls, calls->services_->db);
  add_all_routes(*calls->router_);
  return calls;
}

Calls::~Calls() {
  router_.reset();
  services_.reset();
  db_.reset();
}

Caller Calls::sign_up(const std::string& email, const std::string& role) {
  NewUser user;
  user.email = email;
  user.role = role;
  Result<std::optional<NewAccount>> made = services_->accounts.create(user, services_->now());
  if (!made || !*made) fatal("test account " + email + ": " + (made ? "taken" : made.error()));
  return Caller{(*made)->user.id, (*made)->token};
}

Answer Calls::call(const std::string& method, const std::string& target, const Caller& caller,
                   const Json& body) {
  return call(method, target, caller, body.is_null() ? std::string() : body.dump(), {});
}

Answer Calls::call(const std::string& method, const std::string& target, const Caller& caller,
                   const std::string& body,
                   const std::multimap<std::string, std::string>& headers) {
  Request request;
  request.method = method;
  request.path = target.substr(0, target.find('?'));
  if (size_t mark = target.find('?'); mark != std::string::npos) {
    std::string query = target.substr(mark + 1);
    for (size_t at = 0; at <= query.size();) {
      size_t end = std::min(query.find('&', at), query.size());
      std::string pair = query.substr(at, end - at);
      size_t equals = pair.find('=');
      if (!pair.empty()) {
        request.query.emplace(pair.substr(0, equals),
                              equals == std::string::npos ? "" : pair.substr(equals + 1));
      }
      at = end + 1;
    }
  }
  request.headers = headers;
  if (!caller.token.empty()) request.headers.emplace("authorization", "Bearer " + caller.token);
  request.body = body;
  request.client = "127.0.0.1";

  Response response = router_->handle(request);
  Answer answer;
  answer.status = response.status;
  answer.body = std::move(response.body);
  answer.json = Json::parse(answer.body, nullptr, false);
  if (answer.json.is_discarded()) answer.json = nullptr;
  for (auto& [name, value] : response.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers.emplace(std::move(lower), std::move(value));
  }
  return answer;
}

}  // namespace tolvy::server::testing
