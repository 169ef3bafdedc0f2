// The product's routes called as the HTTP layer calls them, without a socket: a request in, the
// framed answer out, on a fresh database of either engine. For the rules of a handler; what the
// framing over HTTP does stays with the socket tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/testing/temp_folder.h"
#include "server/core/settings.h"
#include "server/http/router.h"
#include "server/routes/services.h"
#include "server/storage/database.h"
#include "server/testing/api_client.h"

namespace tolvy::server::testing {

// A signed-in account of the calls.
struct Caller {
  int64_t id = 0;
  std::string token;
};

class Calls {
 public:
  // `settings` gives everything but the storage; password hashing is at its cheapest.
  static Result<std::unique_ptr<Calls>> open(Database::Engine engine, Settings settings = {});
  ~Calls();

  Services& services() { return *services_; }
  Database& db() { return *db_; }

  // A new account with a session, in the role ("user" or "admin").
  Caller sign_up(const std::string& email, const std::string& role = "user");

  // `target` is the path with its query ("/v1/x?a=1", taken as it stands, without decoding);
  // a null body sends none, any other JSON goes as its text.
  Answer call(const std::string& method, const std::string& target, const Caller& caller,
              const Json& body = nullptr);
  Answer call(const std::string& method, const std::string& target, const Caller& caller,
              const std::string& body, const std::multimap<std::string, std::string>& headers);

 private:
  Calls() = default;
  std::unique_ptr<tolvy::testing::TempFolder> folder_;
  Settings settings_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<Router> router_;
};

}  // namespace tolvy::server::testing
