#include "server/testing/api_client.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "server/routes/routes.h"
#include "server/storage/schema.h"
#include "server/testing/pg_cluster.h"

namespace tolvy::server::testing {

Result<std::unique_ptr<Database>> open_test_database(
    Database::Engine engine, Settings& settings,
    std::unique_ptr<tolvy::testing::TempFolder>& folder, std::string_view name) {
  std::unique_ptr<Database> db;
  if (engine == Database::Engine::kSqlite) {
    folder = std::make_unique<tolvy::testing::TempFolder>(name);
    settings.database_url.clear();
    settings.sqlite_path = *folder / "server.sqlite";
    auto opened = open_sqlite(settings.sqlite_path, settings.threads);
    if (!opened) return opened.failure();
    db = std::move(*opened);
  } else {
    Result<PgCluster*> cluster = shared_cluster();
    if (!cluster) return cluster.failure();
    static std::atomic<int> next{0};
    std::string schema = "t" + std::to_string(getpid()) + "_" + std::to_string(++next);
    if (Result<void> made = (*cluster)->create_schema(schema); !made) return made.failure();
    settings.database_url = (*cluster)->url(schema);
    auto opened = open_postgres(settings.database_url, settings.threads + 2);
    if (!opened) return opened.failure();
    db = std::move(*opened);
  }
  if (Result<void> migrated = migrate(*db); !migrated) return migrated.failure();
  return db;
}

Result<std::unique_ptr<TestServer>> TestServer::start(
    Database::Engine engine, Settings settings, const std::function<void(ListenOptions&)>& adjust,
    const std::function<void(Router&)>& add_routes) {
  std::unique_ptr<TestServer> server(new TestServer());
  auto db = open_test_database(engine, settings, server->folder_, "tolvy-server-test");
  if (!db) return db.failure();
  server->db_ = std::move(*db);
  if (Result<void> served = server->listen(std::move(settings), adjust, add_routes); !served) {
    return served.failure();
  }
  return server;
}

Result<std::unique_ptr<TestServer>> TestServer::beside() const {
  std::unique_ptr<TestServer> server(new TestServer());
  auto db = settings_.database_url.empty()
                ? open_sqlite(settings_.sqlite_path, settings_.threads)
                : open_postgres(settings_.database_url, settings_.threads + 2);
  if (!db) return db.failure();
  server->db_ = std::move(*db);
  if (Result<void> served = server->listen(settings_, {}, {}); !served) return served.failure();
  return server;
}

Result<void> TestServer::listen(Settings settings,
                                const std::function<void(ListenOptions&)>& adjust,
                                const std::function<void(Router&)>& add_routes) {
  settings.address = "127.0.0.1";
  settings_ = std::move(settings);
  services_ = std::make_unique<Services>(settings_, *db_);
  router_ = std::make_unique<Router>(*services_, services_->accounts, services_->calls, *db_);
  add_all_routes(*router_);
  if (add_routes) add_routes(*router_);
  ListenOptions options = listen_options(settings_);
  options.port = 0;
  if (adjust) adjust(options);
  auto http = HttpServer::start(options, *router_);
  if (!http) return http.failure();
  http_ = std::move(*http);
  // Links that name this server (the Google redirect, payment pages) need its real port.
  settings_.port = http_->port();
  return {};
}

TestServer::~TestServer() {
  if (http_) http_->stop();
  http_.reset();
  router_.reset();
  services_.reset();
  db_.reset();
}

std::string TestServer::base() const {
  return std::string(settings_.tls_cert.empty() ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(http_->port());
}

std::optional<std::string> Answer::header(const std::string& name) const {
  auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

std::vector<Answer> at_once(int count, const std::function<Answer(int)>& call) {
  std::vector<Answer> answers(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] { answers[static_cast<size_t>(i)] = call(i); });
  }
  for (std::thread& thread : threads) thread.join();
  return answers;
}

int with_status(const std::vector<Answer>& answers, int status) {
  return static_cast<int>(std::count_if(answers.begin(), answers.end(),
                                        [&](const Answer& a) { return a.status == status; }));
}

Answer ApiClient::get(const std::string& path) const { return send("GET", path, "", ""); }

Answer ApiClient::post(const std::string& path, const Json& body) const {
  return send("POST", path, body.dump());
}

Answer ApiClient::send(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& content_type,
                       const std::map<std::string, std::string>& extra_headers) const {
  httplib::Client client(base_);
  client.set_read_timeout(30, 0);
  httplib::Headers headers{{"Accept-Language", lang}};
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  for (const auto& [name, value] : extra_headers) headers.emplace(name, value);
  httplib::Result result = method == "GET"     ? client.Get(path, headers)
                           : method == "POST"  ? client.Post(path, headers, body, content_type)
                           : method == "PUT"   ? client.Put(path, headers, body, content_type)
                           : method == "PATCH" ? client.Patch(path, headers, body, content_type)
                                               : client.Delete(path, headers, body, content_type);
  Answer answer;
  if (!result) return answer;
  answer.status = result->status;
  answer.body = result->body;
  answer.json = Json::parse(result->body, nullptr, false);
  if (answer.json.is_discarded()) answer.json = nullptr;
  for (const auto& [name, value] : result->headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers.emplace(lower, value);
  }
  return answer;
}

}  // namespace tolvy::server::testing
