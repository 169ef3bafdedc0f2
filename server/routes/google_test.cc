// Google sign-in against stand-ins for Google's token and user-info endpoints on loopback.
#include <gtest/gtest.h>

#include "server/testing/api_fixture.h"
#include "server/testing/fake_upstream.h"
#include "server/upstream/upstream.h"

namespace tolvy::server {
namespace {

using testing::Answer;
using testing::ApiClient;
using testing::FakeAnswer;
using testing::FakeUpstream;
using testing::SeenRequest;

// The value of `key` in the query of `url`, still percent-encoded.
std::string query_value(const std::string& url, const std::string& key) {
  size_t at = url.find("?" + key + "=");
  if (at == std::string::npos) at = url.find("&" + key + "=");
  if (at == std::string::npos) return "";
  size_t start = at + key.size() + 2;
  return url.substr(start, url.find('&', start) - start);
}

class Google : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    settings.google_client_id = "client-id";
    settings.google_client_secret = "client-secret";
    settings.google_auth_url = "https://accounts.example/auth";
    settings.google_token_url = google.base() + "/token";
    settings.google_userinfo_url = google.base() + "/userinfo";
    google.on("POST", "/token", [](const SeenRequest& r) {
      if (r.form.count("code") == 1 && r.form.at("code") == "empty-token-code") {
        return FakeAnswer{200, R"({"access_token":"","id_token":"x"})"};
      }
      if (r.form.count("code") == 0 || r.form.at("code") != "good-code") {
        return FakeAnswer{400, R"({"error":"invalid_grant"})"};
      }
      return FakeAnswer{200, R"({"access_token":"ya29.access","id_token":"x"})"};
    });
    set_profile({{"sub", "g-1"}, {"email", "Ada@Example.com"}, {"email_verified", true}});
  }

  void set_profile(Json profile) {
    google.on("POST", "/userinfo", [](const SeenRequest&) { return FakeAnswer{405, "{}"}; });
    google.on("GET", "/userinfo", [profile](const SeenRequest& r) {
      if (r.authorization != "Bearer ya29.access") return FakeAnswer{401, "{}"};
      return FakeAnswer{200, profile.dump()};
    });
  }

  struct Started {
    std::string poll_id;
    std::string state;
  };
  Started begin(const ApiClient& c) {
    Answer start = c.post("/v1/auth/google/start", Json::object());
    EXPECT_EQ(start.status, 200) << start.body;
    std::string url = start.json.value("url", "");
    EXPECT_EQ(url.rfind("https://accounts.example/auth?", 0), 0u);
    EXPECT_EQ(query_value(url, "client_id"), "client-id");
    EXPECT_EQ(query_value(url, "redirect_uri"),
              percent_encode(server->base() + "/v1/auth/google/callback"));
    return {start.json.value("pollId", ""), query_value(url, "state")};
  }

  Answer land(const std::string& query) {
    return client().get("/v1/auth/google/callback?" + query);
  }
  Answer poll(const ApiClient& c, const std::string& id) {
    return c.get("/v1/auth/google/poll?id=" + percent_encode(id));
  }

  FakeUpstream google;
};
TOLVY_API_SUITE(Google);

TEST_P(Google, SignInThroughTheBrowser) {
  start();
  EXPECT_EQ(client().get("/v1/auth/providers").json["google"], true);
  ApiClient page = client();
  Started started = begin(page);
  EXPECT_EQ(poll(page, started.poll_id).json["status"], "pending");

  Answer landed = land("state=" + started.state + "&code=good-code");
  EXPECT_EQ(landed.status, 200);
  EXPECT_NE(landed.body.find("signed in to Tolvy"), std::string::npos);
  SeenRequest exchange = google.seen("/token").at(0);
  EXPECT_EQ(exchange.form["client_secret"], "client-secret");
  EXPECT_EQ(exchange.form["grant_type"], "authorization_code");

  Answer done = poll(page, started.poll_id);
  ASSERT_EQ(done.json["status"], "done") << done.body;
  EXPECT_EQ(done.json["user"]["email"], "ada@example.com");
  EXPECT_EQ(done.json["user"]["credits"], 200);
  // Google users accept the terms in the program, after they have been shown them.
  EXPECT_EQ(done.json["user"]["termsVersion"], "");
  page.token = done.json["token"];
  EXPECT_EQ(page.get("/v1/me").status, 200);

  // One sign-in gives one session: later polls and a second landing change nothing.
  EXPECT_EQ(poll(client(), started.poll_id).json["status"], "expired");
  EXPECT_NE(land("state=" + started.state + "&code=good-code").body.find("already"),
            std::string::npos);
  EXPECT_EQ(poll(client(), "made-up-poll-id").json["error"], "Google sign-in expired. Try again.");
  EXPECT_EQ(land("state=made-up&code=good-code").status, 400);
}

TEST_P(Google, NeverTakesOverAPasswordAccount) {
  start();
  ApiClient ada = signed_up("ada@example.com", "ada password");
  Started started = begin(client());
  Answer landed = land("state=" + started.state + "&code=good-code");
  EXPECT_EQ(landed.status, 400);
  EXPECT_EQ(landed.header("content-type").value_or("").rfind("text/html", 0), 0u);
  EXPECT_NE(landed.body.find("Sign in with your password."), std::string::npos) << landed.body;
  Answer done = poll(client(), started.poll_id);
  EXPECT_EQ(done.json["status"], "error");
  EXPECT_EQ(done.json["error"],
            "This email address already has an account with a password. Sign in with your "
            "password.");
  EXPECT_EQ(ada.get("/v1/me").json["user"]["google"], false);
  EXPECT_EQ(
      client()
          .post("/v1/auth/login", {{"email", "ada@example.com"}, {"password", "ada password"}})
          .status,
      200);
}

TEST_P(Google, FailuresReachThePoll) {
  struct Case {
    const char* name;
    Json profile;
    bool closed;
    std::string query;  // after the state
    std::string error;
  };
  const Case cases[] = {
      {"cancelled in the browser", Json(), false, "&error=access_denied",
       "Hætt var við Google-innskráninguna."},
      {"unverified address",
       {{"sub", "g-2"}, {"email", "x@example.com"}, {"email_verified", false}},
       false,
       "&code=good-code",
       "Google hefur ekki staðfest þetta netfang."},
      {"refused code", Json(), false, "&code=bad-code",
       "Google-innskráning mistókst. Reyndu aftur."},
      {"an empty access token", Json(), false, "&code=empty-token-code",
       "Google-innskráning mistókst. Reyndu aftur."},
      {"sign-ups closed", Json(), true, "&code=good-code",
       "Nýskráning er lokuð eins og er. Biddu um boð, eða skráðu þig inn ef þú ert með aðgang."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_profile(c.profile.is_null()
                    ? Json{{"sub", "g-1"}, {"email", "ada@example.com"}, {"email_verified", true}}
                    : c.profile);
    start();
    if (c.closed) {
      Json config = ServerConfig::defaults();
      config["registrationOpen"] = false;
      ASSERT_TRUE(server->services().config.save(config, 0).ok());
    }
    ApiClient is = client();
    is.lang = "is";
    Started started = begin(is);
    EXPECT_EQ(land("state=" + started.state + c.query).status, 400);
    Answer polled = poll(is, started.poll_id);
    EXPECT_EQ(polled.json["status"], "error");
    EXPECT_EQ(polled.json["error"], c.error);
    EXPECT_TRUE(server->db().run("SELECT 1 FROM users")->rows.empty());
  }
}

TEST_P(Google, UnconfiguredIsNotOffered) {
  settings.google_client_secret.clear();
  start();
  EXPECT_EQ(client().get("/v1/auth/providers").json["google"], false);
  EXPECT_EQ(client().post("/v1/auth/google/start", Json::object()).json["code"],
            "google_unavailable");
}

}  // namespace
}  // namespace tolvy::server
