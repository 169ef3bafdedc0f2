// The fixtures of the API suites, once per storage engine (the suites are instantiated as
// Sqlite/... and Postgres/...): a whole server over real HTTP on loopback, or the routes called
// without a socket for the rules of a handler.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "server/testing/api_client.h"
#include "server/testing/calls.h"

namespace tolvy::server {

inline std::string engine_name(const ::testing::TestParamInfo<Database::Engine>& info) {
  return info.param == Database::Engine::kSqlite ? "Sqlite" : "Postgres";
}

class ApiTest : public ::testing::TestWithParam<Database::Engine> {
 protected:
  // Settings of this test's server; change them before start().
  Settings settings;

  void SetUp() override {
    settings.password_cost = PasswordCost::kMinimal;
    settings.threads = 4;
  }

  void start() {
    auto started = testing::TestServer::start(GetParam(), settings);
    ASSERT_TRUE(started.ok()) << started.error();
    server = std::move(*started);
  }

  testing::ApiClient client() const { return testing::ApiClient(server->base()); }

  // A new account signed in on the returned client.
  testing::ApiClient signed_up(const std::string& email,
                               const std::string& password = "a password") {
    testing::ApiClient c = client();
    testing::Answer answer = c.post(
        "/v1/auth/register", {{"email", email}, {"password", password}, {"acceptTerms", true}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    c.token = answer.json.value("token", "");
    return c;
  }

  // Gives an existing account the administrator role, as `tolvy-server make-admin` does.
  void make_admin(const std::string& email) {
    Accounts& accounts = server->services().accounts;
    Result<std::optional<User>> found = accounts.by_email(email);
    ASSERT_TRUE(found.ok() && found->has_value());
    ASSERT_TRUE(accounts.set_role((*found)->id, "admin").ok());
  }

  int64_t credits(const testing::ApiClient& c) const {
    return c.get("/v1/me").json["user"].value("credits", int64_t{-1});
  }

  std::unique_ptr<testing::TestServer> server;
};

// The routes on a fresh database, called without a socket.
class CallTest : public ::testing::TestWithParam<Database::Engine> {
 protected:
  // Settings of this test's routes; change them before open().
  Settings settings;

  void open() {
    auto opened = testing::Calls::open(GetParam(), settings);
    ASSERT_TRUE(opened.ok()) << opened.error();
    calls = std::move(*opened);
  }

  std::unique_ptr<testing::Calls> calls;
};

#define TOLVY_API_SUITE(Fixture)                                                            \
  INSTANTIATE_TEST_SUITE_P(Engines, Fixture,                                                \
                           ::testing::Values(::tolvy::server::Database::Engine::kSqlite,    \
                                             ::tolvy::server::Database::Engine::kPostgres), \
                           ::tolvy::server::engine_name)

}  // namespace tolvy::server
