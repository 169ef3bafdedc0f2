// Connected Google accounts against a stand-in for Google's OAuth endpoints on loopback, and the
// end of sessions (sign-out, idle time).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/temp_folder.h"
#include "base/text.h"
#include "server/testing/api_fixture.h"
#include "server/testing/fake_upstream.h"
#include "server/testing/raw_socket.h"
#include "server/upstream/upstream.h"

namespace tolvy::server {
namespace {

using testing::Answer;
using testing::ApiClient;
using testing::FakeAnswer;
using testing::FakeUpstream;
using testing::SeenRequest;

constexpr const char* kGmail = "https://www.googleapis.com/auth/gmail.modify";
constexpr const char* kCalendar = "https://www.googleapis.com/auth/calendar";
constexpr const char* kDocs = "https://www.googleapis.com/auth/documents";

std::string decoded_query_value(const std::string& url, const std::string& key) {
  size_t at = url.find("?" + key + "=");
  if (at == std::string::npos) at = url.find("&" + key + "=");
  if (at == std::string::npos) return "";
  size_t start = at + key.size() + 2;
  std::string raw = url.substr(start, url.find('&', start) - start);
  return percent_decode(raw, true);
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

class GoogleAccounts : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    settings.data_folder = folder.path();
    settings.google_client_id = "client-id";
    settings.google_client_secret = "client-secret";
    // An endpoint that already has a query takes the rest after "&".
    settings.google_auth_url = "https://accounts.example/auth?hl=en";
    settings.google_token_url = google.base() + "/token";
    settings.google_userinfo_url = google.base() + "/userinfo";
    settings.google_revoke_url = google.base() + "/revoke";
    answer_code({{"access_token", "ya29.first"},
                 {"expires_in", 3600},
                 {"refresh_token", "1//refresh-secret"},
                 {"scope", std::string("openid email ") + kGmail + " " + kCalendar}});
    answer_refresh({{"access_token", "ya29.renewed"}, {"expires_in", 3600}});
    google.on("GET", "/userinfo", [](const SeenRequest& r) {
      if (r.authorization.rfind("Bearer ya29.", 0) != 0) return FakeAnswer{401, "{}"};
      return FakeAnswer{200, R"({"sub":"g-ada","email":"Ada.G@gmail.com","email_verified":true})"};
    });
    google.on("POST", "/revoke", [](const SeenRequest&) { return FakeAnswer{200, "{}"}; });
  }

  void TearDown() override { server.reset(); }

  // What the token endpoint answers for a code, and for a refresh token.
  void answer_code(Json answer, int status = 200) { code_answer = {status, answer.dump()}; }
  void answer_refresh(Json answer, int status = 200) { refresh_answer = {status, answer.dump()}; }
  void install_token_endpoint() {
    google.on("POST", "/token", [this](const SeenRequest& seen) {
      std::map<std::string, std::string> form = seen.form;
      if (form["client_secret"] != "client-secret") return FakeAnswer{401, "{}"};
      if (form["grant_type"] == "authorization_code" && form["code"] == "good-code") {
        return code_answer;
      }
      if (form["grant_type"] == "refresh_token") return refresh_answer;
      return FakeAnswer{400, R"({"error":"invalid_grant"})"};
    });
  }
  void start_server() {
    install_token_endpoint();
    start();
  }

  // The consent address for the services, and Google's landing after the user agreed.
  std::string consent(const ApiClient& c, const Json& services) {
    Answer started = c.post("/v1/google/start", {{"services", services}});
    EXPECT_EQ(started.status, 200) << started.body;
    return started.json.value("url", "");
  }
  Answer land(const std::string& url, const std::string& rest = "&code=good-code") {
    return client().get("/v1/auth/google/callback?state=" +
                        percent_encode(decoded_query_value(url, "state")) + rest);
  }
  // Ada, signed in, with her Google account connected for Gmail and Calendar.
  ApiClient connected_ada() {
    ApiClient ada = signed_up("ada@example.com");
    EXPECT_EQ(land(consent(ada, {"gmail", "calendar"})).status, 200);
    return ada;
  }
  Json accounts(const ApiClient& c) { return c.get("/v1/google/status").json["accounts"]; }
  Answer token(const ApiClient& c, const std::string& account) {
    return c.post("/v1/google/token",
                  account.empty() ? Json::object() : Json{{"account", account}});
  }
  Answer del(const ApiClient& c, const std::string& path) { return c.send("DELETE", path, ""); }

  tolvy::testing::TempFolder folder{"tolvy-google-test"};
  FakeUpstream google;
  FakeAnswer code_answer, refresh_answer;
};
TOLVY_API_SUITE(GoogleAccounts);

TEST_P(GoogleAccounts, ConnectUseAndDisconnect) {
  start_server();
  ApiClient ada = signed_up("ada@example.com");
  Answer empty = ada.get("/v1/google/status");
  EXPECT_EQ(empty.json["configured"], true);
  EXPECT_EQ(empty.json["connected"], false);
  EXPECT_EQ(empty.json["accounts"], Json::array());
  EXPECT_EQ(empty.json["services"],
            Json({"gmail", "calendar", "drive", "docs", "sheets", "slides", "contacts", "tasks"}));

  std::string url = consent(ada, {"gmail", "calendar"});
  EXPECT_EQ(url.rfind("https://accounts.example/auth?hl=en&", 0), 0u) << url;
  EXPECT_EQ(decoded_query_value(url, "client_id"), "client-id");
  EXPECT_EQ(decoded_query_value(url, "redirect_uri"), server->base() + "/v1/auth/google/callback");
  EXPECT_EQ(decoded_query_value(url, "scope"),
            std::string("openid email ") + kGmail + " " + kCalendar);
  EXPECT_EQ(decoded_query_value(url, "access_type"), "offline");
  EXPECT_EQ(decoded_query_value(url, "state").size(), 43u);

  Answer landed = land(url);
  EXPECT_EQ(landed.status, 200);
  EXPECT_NE(landed.body.find("Google is connected"), std::string::npos);
  // The state works once: the same landing again is an expired link.
  EXPECT_EQ(land(url).status, 400);

  Answer status = ada.get("/v1/google/status");
  EXPECT_EQ(status.json["connected"], true);
  ASSERT_EQ(status.json["accounts"].size(), 1u) << status.body;
  Json account = status.json["accounts"][0];
  EXPECT_EQ(account["email"], "Ada.G@gmail.com");
  EXPECT_EQ(account["services"], Json({"gmail", "calendar"}));
  std::string id = std::to_string(account["id"].get<int64_t>());

  // The access token from the landing serves until it nears its end; no call to Google.
  Answer first = token(ada, "ada.g@gmail.com");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["token"], "ya29.first");
  EXPECT_NEAR(first.json["expiresAt"].get<double>(), now() + 3600, 60);
  EXPECT_EQ(token(ada, "").json["token"], "ya29.first");
  EXPECT_EQ(google.seen("/token").size(), 1u);

  // Near its end it is renewed with the refresh token; a rotated refresh token is kept.
  answer_refresh(
      {{"access_token", "ya29.renewed"}, {"expires_in", 3599}, {"refresh_token", "1//rotated"}});
  ASSERT_TRUE(
      server->db().run("UPDATE google_grants SET access_expires_at = $1", {now() + 120}).ok());
  Answer renewed = token(ada, "Ada.G@gmail.com");
  EXPECT_EQ(renewed.json["token"], "ya29.renewed") << renewed.body;
  EXPECT_EQ(google.seen("/token").back().form["refresh_token"], "1//refresh-secret");
  ASSERT_TRUE(server->db().run("UPDATE google_grants SET access_expires_at = 0").ok());
  token(ada, "");
  EXPECT_EQ(google.seen("/token").back().form["refresh_token"], "1//rotated");
  EXPECT_EQ(google.seen("/token").size(), 3u);

  // Neither token stands readable in the database.
  Result<SqlResult> rows = server->db().run("SELECT * FROM google_grants");
  ASSERT_TRUE(rows.ok());
  for (size_t column = 0; column < 9; ++column) {
    std::string cell = rows->rows.front().text(column);
    EXPECT_EQ(cell.find("1//"), std::string::npos) << column;
    EXPECT_EQ(cell.find("ya29"), std::string::npos) << column;
  }
  if (GetParam() == Database::Engine::kSqlite) {
    std::string bytes;
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(server->settings().sqlite_path.string() + suffix, std::ios::binary);
      bytes += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(bytes.find("refresh-secret"), std::string::npos);
    EXPECT_EQ(bytes.find("rotated"), std::string::npos);
    EXPECT_NE(bytes.find("Ada.G@gmail.com"), std::string::npos);  // the scan does see the file
  }

  // Connecting the same account for one more service adds it; Google may leave out the refresh
  // token then, and the stored one stays.
  answer_code({{"access_token", "ya29.third"}, {"expires_in", 3600}});
  EXPECT_EQ(land(consent(ada, {"docs"})).status, 200);
  EXPECT_EQ(accounts(ada)[0]["services"], Json({"gmail", "calendar", "docs"}));
  ASSERT_TRUE(server->db().run("UPDATE google_grants SET access_expires_at = 0").ok());
  token(ada, "");
  EXPECT_EQ(google.seen("/token").back().form["refresh_token"], "1//rotated");

  Answer dropped = del(ada, "/v1/google/accounts/" + id + "/services/calendar");
  EXPECT_EQ(dropped.status, 200);
  EXPECT_EQ(dropped.body, "{}");
  EXPECT_EQ(accounts(ada)[0]["services"], Json({"gmail", "docs"}));
  EXPECT_TRUE(google.seen("/revoke").empty());

  Answer gone = del(ada, "/v1/google/accounts/" + id);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "{}");
  ASSERT_EQ(google.seen("/revoke").size(), 1u);
  EXPECT_EQ(google.seen("/revoke")[0].form["token"], "1//rotated");
  EXPECT_EQ(accounts(ada), Json::array());
  EXPECT_EQ(token(ada, "").status, 404);
}

TEST_P(GoogleAccounts, TheLastServiceAndEverythingRevokeAtGoogle) {
  start_server();
  ApiClient ada = connected_ada();
  std::string id = std::to_string(accounts(ada)[0]["id"].get<int64_t>());
  EXPECT_EQ(del(ada, "/v1/google/accounts/" + id + "/services/gmail").status, 200);
  EXPECT_EQ(del(ada, "/v1/google/accounts/" + id + "/services/calendar").status, 200);
  EXPECT_EQ(google.seen("/revoke").size(), 1u);
  EXPECT_EQ(accounts(ada), Json::array());

  // A second Google account, then everything at once.
  EXPECT_EQ(land(consent(ada, {"gmail"})).status, 200);
  google.on("GET", "/userinfo", [](const SeenRequest&) {
    return FakeAnswer{200, R"({"sub":"g-work","email":"ada@work.example","email_verified":true})"};
  });
  EXPECT_EQ(land(consent(ada, {"calendar"})).status, 200);
  ASSERT_EQ(accounts(ada).size(), 2u);
  EXPECT_EQ(token(ada, "ADA@work.example").status, 200);
  Answer all = del(ada, "/v1/google");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, "{}");
  EXPECT_EQ(google.seen("/revoke").size(), 3u);
  EXPECT_EQ(accounts(ada), Json::array());
}

TEST_P(GoogleAccounts, AnotherUsersAccountIsRefused) {
  start_server();
  ApiClient ada = connected_ada();
  std::string id = std::to_string(accounts(ada)[0]["id"].get<int64_t>());
  ApiClient bob = signed_up("bob@example.com");
  const std::string paths[] = {"/v1/google/accounts/" + id,
                               "/v1/google/accounts/" + id + "/services/gmail",
                               "/v1/google/accounts/0", "/v1/google/accounts/x"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    Answer refused = del(bob, path);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.json["code"], "google_account_unknown");
  }
  EXPECT_EQ(token(bob, "ada.g@gmail.com").status, 404);
  EXPECT_EQ(del(bob, "/v1/google").status, 200);
  EXPECT_EQ(accounts(bob), Json::array());
  EXPECT_EQ(accounts(ada)[0]["services"], Json({"gmail", "calendar"}));
  EXPECT_TRUE(google.seen("/revoke").empty());
  EXPECT_EQ(client().get("/v1/google/status").status, 401);
}

TEST_P(GoogleAccounts, RefusedStarts) {
  start_server();
  ApiClient ada = signed_up("ada@example.com");
  ada.lang = "is";
  struct Case {
    Json body;
    std::string code;
  };
  const Case cases[] = {
      {{{"services", Json::array()}}, "no_services"},
      {{{"services", {"gmail", "maps"}}}, "unknown_service"},
      {{{"services", "gmail"}}, "bad_field"},
      {Json::object(), "missing_field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Answer refused = ada.post("/v1/google/start", c.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json["code"], c.code);
  }
  EXPECT_EQ(ada.post("/v1/google/start", {{"services", {"maps"}}}).json["error"],
            "Óþekkt Google-þjónusta „maps“.");
  EXPECT_EQ(server->db().run("SELECT 1 FROM google_consents")->rows.size(), 0u);
}

TEST_P(GoogleAccounts, FailedLandingsStoreNothing) {
  struct Case {
    const char* name;
    std::string rest;  // after the state
    Json code_answer;
    bool stale = false;
    bool verified = true;  // Google's word on the address
  };
  const Case cases[] = {
      {"cancelled at Google", "&error=access_denied", {}},
      {"code refused", "&code=bad-code", {}},
      {"no access token", "&code=good-code", {{"refresh_token", "1//x"}}},
      {"no refresh token for a new account", "&code=good-code", {{"access_token", "ya29.x"}}},
      {"every service unticked at Google",
       "&code=good-code",
       {{"access_token", "ya29.x"}, {"refresh_token", "1//x"}, {"scope", "openid email"}}},
      {"consent started too long ago", "&code=good-code", {}, true},
      {"address not confirmed by Google", "&code=good-code", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.code_answer.is_null()) answer_code(c.code_answer);
    google.on("GET", "/userinfo", [verified = c.verified](const SeenRequest&) {
      Json profile = {{"sub", "g-ada"}, {"email", "Ada.G@gmail.com"}, {"email_verified", verified}};
      return FakeAnswer{200, profile.dump()};
    });
    start_server();
    ApiClient ada = signed_up("ada@example.com");
    std::string url = consent(ada, {"gmail"});
    if (c.stale) {
      ASSERT_TRUE(
          server->db().run("UPDATE google_consents SET created_at = $1", {now() - 700}).ok());
    }
    Answer landed = land(url, c.rest);
    EXPECT_EQ(landed.status, 400);
    EXPECT_EQ(accounts(ada), Json::array());
    EXPECT_TRUE(server->db().run("SELECT 1 FROM google_consents")->rows.empty());
  }
}

TEST_P(GoogleAccounts, OneRenewalForRequestsAtOnce) {
  start_server();
  ApiClient ada = connected_ada();
  google.on("POST", "/token", [](const SeenRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return FakeAnswer{200, R"({"access_token":"ya29.renewed","expires_in":3600})"};
  });
  ASSERT_TRUE(server->db().run("UPDATE google_grants SET access_expires_at = 0").ok());
  size_t before = google.seen("/token").size();
  std::vector<std::string> tokens(4);
  std::vector<std::thread> callers;
  for (std::string& got : tokens) {
    callers.emplace_back([&] { got = token(ada, "").json.value("token", ""); });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(tokens, std::vector<std::string>(4, "ya29.renewed"));
  EXPECT_EQ(google.seen("/token").size(), before + 1);
}

TEST_P(GoogleAccounts, RenewalFailures) {
  struct Case {
    const char* name;
    FakeAnswer google_says;
    int status;
    std::string code;
    bool account_kept;
  };
  const Case cases[] = {
      {"grant revoked at Google",
       {400, R"({"error":"invalid_grant"})"},
       409,
       "google_revoked",
       false},
      {"Google fails", {503, "busy"}, 502, "google_failed", true},
      {"answer without a token", {200, R"({"expires_in":3600})"}, 502, "google_failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_server();
    ApiClient ada = connected_ada();
    refresh_answer = c.google_says;
    ASSERT_TRUE(server->db().run("UPDATE google_grants SET access_expires_at = 0").ok());
    Answer failed = token(ada, "");
    EXPECT_EQ(failed.status, c.status) << failed.body;
    EXPECT_EQ(failed.json["code"], c.code);
    EXPECT_EQ(accounts(ada).size(), c.account_kept ? 1u : 0u);
    EXPECT_EQ(ada.get("/v1/me").status, 200);
  }
}

// The kinds of the Google client's failures, which the routes answer by: a token endpoint that
// cannot be reached, Google's word that the grant is void, and any other failure.
class GoogleClient : public CallTest {};
TOLVY_API_SUITE(GoogleClient);

TEST_P(GoogleClient, TokenFailuresCarryTheirKind) {
  int port = testing::free_port();
  ASSERT_NE(port, 0);
  std::string gone = "http://127.0.0.1:" + std::to_string(port);
  FakeUpstream google;
  google.on("POST", "/token", [](const SeenRequest& seen) {
    if (seen.form.at("code") == "void-code") return FakeAnswer{400, R"({"error":"invalid_grant"})"};
    return FakeAnswer{500, "{}"};
  });
  struct Case {
    const char* name;
    std::string endpoint;
    const char* code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"unreachable", gone, "good-code", ErrorKind::kUnreachable},
      {"grant void", google.base(), "void-code", ErrorKind::kRefused},
      {"failing", google.base(), "good-code", ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    settings.google_token_url = c.endpoint + "/token";
    open();
    Result<GoogleTokens> tokens = calls->services().google.exchange(c.code, "https://x/cb");
    ASSERT_FALSE(tokens.ok()) << c.name;
    EXPECT_EQ(tokens.kind(), c.kind) << c.name << ": " << tokens.error();
  }
}

TEST_P(GoogleAccounts, SessionsEnd) {
  start_server();
  ApiClient ada = signed_up("ada@example.com");
  ApiClient other = client();
  other.token =
      other.post("/v1/auth/login", {{"email", "ada@example.com"}, {"password", "a password"}})
          .json.value("token", "");
  Answer out = ada.post("/v1/auth/logout", Json::object());
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{}");
  EXPECT_EQ(ada.get("/v1/me").status, 401);
  EXPECT_EQ(ada.post("/v1/auth/logout", Json::object()).status, 401);
  EXPECT_EQ(other.get("/v1/me").status, 200);

  // Idle for less than 90 days: still signed in, and the use counts; longer: the session ends.
  const int64_t day = 24 * 3600;
  ASSERT_TRUE(server->db().run("UPDATE sessions SET last_seen = $1", {now() - 89 * day}).ok());
  EXPECT_EQ(other.get("/v1/me").status, 200);
  EXPECT_GE(server->db().run("SELECT last_seen FROM sessions")->rows.at(0).integer(0), now() - 60);
  ASSERT_TRUE(server->db().run("UPDATE sessions SET last_seen = $1", {now() - 91 * day}).ok());
  EXPECT_EQ(other.get("/v1/me").status, 401);
  EXPECT_TRUE(server->db().run("SELECT 1 FROM sessions")->rows.empty());
}

TEST_P(GoogleAccounts, IdleTimeIsASetting) {
  settings.session_idle_days = 7;
  start_server();
  ApiClient ada = signed_up("ada@example.com");
  ASSERT_TRUE(server->db().run("UPDATE sessions SET last_seen = $1", {now() - 8 * 24 * 3600}).ok());
  EXPECT_EQ(ada.get("/v1/me").status, 401);
}

}  // namespace
}  // namespace tolvy::server
