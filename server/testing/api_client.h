// A whole server on loopback for tests and benchmarks, on either storage engine, and a small
// client that speaks to it the way the page does.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/temp_folder.h"
#include "server/core/settings.h"
#include "server/http/http_server.h"
#include "server/http/router.h"
#include "server/routes/services.h"
#include "server/storage/database.h"

namespace tolvy::server::testing {

// A fresh, empty, migrated database of the engine: a SQLite file in a new temporary folder, held
// in `folder` (its name starts with `name`), or a new schema in the process's shared PostgreSQL
// cluster. Sets the storage of `settings` to it.
Result<std::unique_ptr<Database>> open_test_database(
    Database::Engine engine, Settings& settings,
    std::unique_ptr<tolvy::testing::TempFolder>& folder, std::string_view name);

class TestServer {
 public:
  // A fresh, empty database of the engine: a temporary SQLite file, or a new schema in the
  // process's shared PostgreSQL cluster. `settings` gives everything but the storage and port.
  // `adjust` may change the listener's options (deadlines, caps) before it starts;
  // `add_routes` may add a test's own routes beside the product's.
  static Result<std::unique_ptr<TestServer>> start(
      Database::Engine engine, Settings settings,
      const std::function<void(ListenOptions&)>& adjust = {},
      const std::function<void(Router&)>& add_routes = {});
  ~TestServer();

  // Another server on this one's database, with connections, services and a listener of its
  // own, as another process sharing the database has.
  Result<std::unique_ptr<TestServer>> beside() const;

  std::string base() const;
  Services& services() { return *services_; }
  Database& db() { return *db_; }
  const Settings& settings() const { return settings_; }

 private:
  TestServer() = default;
  // Serves the database in db_ with `settings`.
  Result<void> listen(Settings settings, const std::function<void(ListenOptions&)>& adjust,
                      const std::function<void(Router&)>& add_routes);
  Settings settings_;
  std::unique_ptr<tolvy::testing::TempFolder> folder_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpServer> http_;
};

struct Answer {
  int status = 0;
  Json json;         // the body as JSON, or null when it is not JSON
  std::string body;  // the body as it came
  std::multimap<std::string, std::string> headers;

  std::optional<std::string> header(const std::string& name) const;
};

// The answers of `count` calls made at once, each on a thread of its own; call `i` is given `i`.
std::vector<Answer> at_once(int count, const std::function<Answer(int)>& call);
// How many of `answers` have `status`.
int with_status(const std::vector<Answer>& answers, int status);

class ApiClient {
 public:
  explicit ApiClient(std::string base) : base_(std::move(base)) {}

  std::string token;  // sent as "Bearer " when not empty
  std::string lang = "en";

  Answer get(const std::string& path) const;
  Answer post(const std::string& path, const Json& body) const;
  Answer send(const std::string& method, const std::string& path, const std::string& body,
              const std::string& content_type = "application/json",
              const std::map<std::string, std::string>& extra_headers = {}) const;

 private:
  std::string base_;
};

}  // namespace tolvy::server::testing
