// Accounts, sign-in, terms, configuration and the framing, over HTTP on both storage engines.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/testing/temp_folder.h"
#include "server/testing/api_fixture.h"

namespace tolvy::server {
namespace {

using testing::Answer;
using testing::ApiClient;

class Accounts : public ApiTest {};
TOLVY_API_SUITE(Accounts);

TEST_P(Accounts, PasswordChangeEndsTheOtherSessions) {
  start();
  ApiClient first = signed_up("ada@example.com", "first password");
  ApiClient second = client();
  Answer login =
      second.post("/v1/auth/login", {{"email", "ada@example.com"}, {"password", "first password"}});
  ASSERT_EQ(login.status, 200) << login.body;
  second.token = login.json["token"];
  EXPECT_NE(second.token, first.token);

  Answer me = second.get("/v1/me");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.json["user"]["email"], "ada@example.com");
  EXPECT_EQ(me.json["user"]["credits"], 200);
  EXPECT_EQ(me.json["user"]["role"], "user");
  EXPECT_EQ(me.json["user"]["termsVersion"], me.json["termsVersion"]);
  EXPECT_EQ(me.header("x-credits"), "200");

  Answer changed = second.post("/v1/account/password",
                               {{"current", "first password"}, {"password", "second password"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(first.get("/v1/me").status, 401);
  EXPECT_EQ(second.get("/v1/me").status, 200);

  ApiClient third = client();
  EXPECT_EQ(
      third.post("/v1/auth/login", {{"email", "ada@example.com"}, {"password", "first password"}})
          .status,
      400);
  EXPECT_EQ(
      third.post("/v1/auth/login", {{"email", "ada@example.com"}, {"password", "second password"}})
          .status,
      200);
}

TEST_P(Accounts, FramingOfFailures) {
  start();
  ApiClient signed_in = signed_up("bo@example.com");
  ApiClient anonymous = client();
  ApiClient forged = client();
  forged.token = "not-a-token-of-ours";

  struct Case {
    const char* name;
    const ApiClient& as;
    std::string method, path, body;
    int status;
    std::string code;
    bool credits;
  };
  const Case cases[] = {
      {"unknown route", anonymous, "GET", "/v1/nothing", "", 404, "not_found", false},
      {"unknown route, signed in", signed_in, "POST", "/v1/nothing", "{}", 404, "not_found", true},
      {"no session", anonymous, "GET", "/v1/me", "", 401, "unauthorized", false},
      {"forged session", forged, "GET", "/v1/me", "", 401, "unauthorized", false},
      {"bad body, signed in", signed_in, "POST", "/v1/account/password", "{", 400, "bad_json",
       true},
      {"wrong password, signed in", signed_in, "POST", "/v1/account/email",
       R"({"email":"new@example.com","current":"wrong"})", 400, "wrong_password", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = c.as.send(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json["code"], c.code);
    EXPECT_TRUE(answer.json["error"].is_string() && !answer.json["error"].empty());
    EXPECT_EQ(answer.json.value("ref", "").size(), 10u);
    EXPECT_EQ(answer.header("x-credits").has_value(), c.credits);
    if (c.status == 404) {
      EXPECT_EQ(answer.json.value("message", "").rfind("Route ", 0), 0u);
    } else {
      EXPECT_FALSE(answer.json.contains("message"));
    }
  }
  // A credit count of zero is still sent.
  ASSERT_TRUE(server->db().run("UPDATE users SET credits = 0").ok());
  EXPECT_EQ(signed_in.send("POST", "/v1/nothing", "{}").header("x-credits"), "0");
}

TEST_P(Accounts, TheLogHasTheRefAndNoSecret) {
  start();
  ApiClient signed_in = signed_up("cy@example.com", "secret words here");
  ::testing::internal::CaptureStderr();
  Answer answer = signed_in.post("/v1/account/password",
                                 {{"current", "secret words here"}, {"password", "short"}});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.status, 400);
  EXPECT_NE(log.find(answer.json.value("ref", "?")), std::string::npos) << log;
  EXPECT_EQ(log.find("secret words"), std::string::npos);
  EXPECT_EQ(log.find(signed_in.token), std::string::npos);
}

TEST_P(Accounts, IcelandicTexts) {
  start();
  ApiClient ada = signed_up("ada@example.com");
  ApiClient is = client();
  is.lang = "is";
  ApiClient is_region = client();
  is_region.lang = "is-IS,is;q=0.9,en;q=0.5";
  const std::string kTaken = "Aðgangur með þessu netfangi er þegar til. Skráðu þig inn í staðinn.";
  EXPECT_EQ(is.post("/v1/auth/register",
                    {{"email", "ada@example.com"}, {"password", "12345678"}, {"acceptTerms", true}})
                .json["error"],
            kTaken);
  EXPECT_EQ(is_region.post("/v1/auth/login", {{"email", "ada@example.com"}, {"password", "nope"}})
                .json["error"],
            "Rangt netfang eða lykilorð.");
  EXPECT_EQ(is.get("/v1/nothing").json["error"], "Þessi slóð er ekki til á þjóninum.");
  EXPECT_EQ(is.get("/v1/me").json["error"], "Setunni er lokið. Skráðu þig inn aftur.");
  EXPECT_EQ(is.get("/v1/config").json["plans"][0]["name"], "Grunnur");
  EXPECT_EQ(client().get("/v1/config").json["plans"][0]["name"], "Basic");
  EXPECT_EQ(ada.get("/v1/config").json["plans"][0]["features"][0], "Questions and memory");
}

TEST_P(Accounts, BadInputIsRefusedAndChangesNothing) {
  start();
  ApiClient ada = signed_up("ada@example.com", "first password");
  struct Case {
    const char* name;
    std::string path, body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"malformed JSON", "/v1/auth/register", R"({"email": "x@example.com",)", 400, "bad_json"},
      {"not an object", "/v1/auth/register", R"(["x@example.com"])", 400, "bad_request"},
      {"wrong type", "/v1/auth/register",
       R"({"email":"x@example.com","password":12345678,"acceptTerms":true})", 400, "bad_field"},
      {"terms as text", "/v1/auth/register",
       R"({"email":"x@example.com","password":"12345678","acceptTerms":"yes"})", 400, "bad_field"},
      {"unknown field", "/v1/auth/register",
       R"({"email":"x@example.com","password":"12345678","acceptTerms":true,"role":"admin"})", 400,
       "unknown_field"},
      {"missing field", "/v1/auth/register", R"({"email":"x@example.com","acceptTerms":true})", 400,
       "missing_field"},
      {"terms not accepted", "/v1/auth/register",
       R"({"email":"x@example.com","password":"12345678"})", 400, "terms_required"},
      {"short password", "/v1/auth/register",
       R"({"email":"x@example.com","password":"1234567","acceptTerms":true})", 400,
       "weak_password"},
      {"not an address", "/v1/auth/register",
       R"({"email":"x at example.com","password":"12345678","acceptTerms":true})", 400,
       "invalid_email"},
      {"oversized", "/v1/auth/register",
       R"({"email":"x@example.com","password":")" + std::string(100000, 'p') +
           R"(","acceptTerms":true})",
       413, "too_large"},
      {"invalid UTF-8", "/v1/auth/register",
       "{\"email\":\"x@example.com\",\"password\":\"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\","
       "\"acceptTerms\":true}",
       400, "bad_json"},
      {"email change, forged field", "/v1/account/email",
       R"({"email":"x@example.com","current":"first password","id":2})", 400, "unknown_field"},
      {"password change, wrong type", "/v1/account/password",
       R"({"current":"first password","password":["a","b"]})", 400, "bad_field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = ada.send("POST", c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json["code"], c.code);
  }
  Result<SqlResult> users = server->db().run("SELECT email FROM users");
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->rows.size(), 1u);
  EXPECT_EQ(users->rows[0].text(0), "ada@example.com");
  EXPECT_EQ(
      client()
          .post("/v1/auth/login", {{"email", "ada@example.com"}, {"password", "first password"}})
          .status,
      200);
}

TEST_P(Accounts, SignUpsAreLimitedPerClientAndClosable) {
  start();
  auto sign_up = [&](const std::string& email) {
    return client().post("/v1/auth/register",
                         {{"email", email}, {"password", "12345678"}, {"acceptTerms", true}});
  };
  for (int i = 0; i < 20; ++i) {
    Answer made = sign_up("user" + std::to_string(i) + "@example.com");
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.json["user"]["role"], "user");
  }
  Answer limited = sign_up("one-more@example.com");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json["code"], "too_many_signups");
  EXPECT_TRUE(limited.header("retry-after").has_value());
  Result<SqlResult> users = server->db().run("SELECT COUNT(*) FROM users");
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users->rows[0].integer(0), 20);

  Json config = ServerConfig::defaults();
  config["registrationOpen"] = false;
  ASSERT_TRUE(server->services().config.save(config, 0).ok());
  Answer refused = sign_up("new@example.com");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["code"], "signups_closed");
  EXPECT_EQ(refused.json["error"],
            "Sign-ups are closed right now. Ask for an invite, or sign in if you already have an "
            "account.");
}

TEST_P(Accounts, FailedSignInsSlowTheAccountDownAndStopTheClient) {
  start();
  signed_up("ada@example.com", "right password");
  ApiClient c = client();
  auto login = [&](const std::string& email, const std::string& password) {
    return c.post("/v1/auth/login", {{"email", email}, {"password", password}});
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("ADA@example.com", "wrong").status, 400);
  c.lang = "is";
  Answer slowed = login("ada@example.com", "right password");
  c.lang = "en";
  ASSERT_EQ(slowed.status, 429) << slowed.body;
  EXPECT_EQ(slowed.json["code"], "rate_limited");
  ASSERT_TRUE(slowed.header("retry-after").has_value());
  int wait = std::stoi(*slowed.header("retry-after"));
  EXPECT_LE(wait, 2);
  // The noun follows the count: "1 sekúndu", "2 sekúndur".
  EXPECT_EQ(slowed.json["error"],
            wait == 1
                ? "Of oft rangt lykilorð fyrir þennan aðgang. Bíddu í 1 sekúndu og reyndu aftur."
                : "Of oft rangt lykilorð fyrir þennan aðgang. Bíddu í 2 sekúndur og reyndu aftur.");
  // A delay, not a lock: once it has passed the owner gets in, and that clears the count.
  std::this_thread::sleep_for(std::chrono::seconds(wait + 1));
  EXPECT_EQ(login("ada@example.com", "right password").status, 200);
  EXPECT_EQ(login("ada@example.com", "wrong").status, 400);
  EXPECT_EQ(login("ada@example.com", "right password").status, 200);

  // Successes never count against a client; failures do, over every address it tries, and an
  // address without an account counts the same.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(login("ada@example.com", "right password").status, 200);
  for (int i = 0; i < 50; ++i) (void)login("nobody" + std::to_string(i) + "@example.com", "x");
  Answer stopped = login("ada@example.com", "right password");
  EXPECT_EQ(stopped.status, 429);
  EXPECT_EQ(stopped.json["error"], "Too many sign-in attempts. Wait a few minutes and try again.");
}

TEST_P(Accounts, AnExceptionInATransactionRollsItBack) {
  start();
  for (int i = 0; i < 2; ++i) {
    Result<void> thrown = server->db().transaction([](SqlConnection& c) -> Result<void> {
      (void)c.run("INSERT INTO sign_in_failures (key, at) VALUES ('x', 1)", {});
      throw std::runtime_error("broken handler");
    });
    EXPECT_FALSE(thrown.ok());
  }
  Result<SqlResult> left = server->db().run("SELECT COUNT(*) FROM sign_in_failures");
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(left->rows[0].integer(0), 0);
  signed_up("ada@example.com");
}

TEST_P(Accounts, QuotesAndUnicodeInEveryField) {
  start();
  const std::string email = "o'brien--jón+\"x\"@dæmi.is";
  const std::string password = "pá'ss\"wörð'); DROP TABLE users;--";
  Answer made = client().post(
      "/v1/auth/register",
      {{"email", "  O'Brien--JÓN+\"X\"@DÆMI.IS "}, {"password", password}, {"acceptTerms", true}});
  // Double quotes are refused in addresses; the rest of the text must survive as it is.
  EXPECT_EQ(made.status, 400);
  const std::string address = "o'brien--jón+x@dæmi.is";
  made = client().post(
      "/v1/auth/register",
      {{"email", "  O'Brien--JÓN+x@DÆMI.IS "}, {"password", password}, {"acceptTerms", true}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json["user"]["email"], address);
  ApiClient c = client();
  Answer login = c.post("/v1/auth/login", {{"email", address}, {"password", password}});
  ASSERT_EQ(login.status, 200) << login.body;
  c.token = login.json["token"];

  const std::string other = "ü'--delete'from'sessions@例え.jp";
  Answer moved = c.post("/v1/account/email", {{"email", other}, {"current", password}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json["user"]["email"], other);
  EXPECT_EQ(c.get("/v1/me").json["user"]["email"], other);

  Json config = ServerConfig::defaults();
  config["terms"]["version"] = "v'2 \"ný\"; --";
  config["announcement"] = "Nýtt'; DROP TABLE users;--";
  ASSERT_TRUE(server->services().config.save(config, 0).ok());
  EXPECT_EQ(c.get("/v1/config").json["announcement"], "Nýtt'; DROP TABLE users;--");
  Answer accepted = c.post("/v1/terms/accept", {{"version", "v'2 \"ný\"; --"}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(c.get("/v1/me").json["user"]["termsVersion"], "v'2 \"ný\"; --");
  ASSERT_EQ(
      c.post("/v1/account/password", {{"current", password}, {"password", password + "ð"}}).status,
      200);
  EXPECT_EQ(c.post("/v1/auth/login", {{"email", other}, {"password", password + "ð"}}).status, 200);
}

TEST_P(Accounts, EmailChangeChecksPasswordAndUniqueness) {
  start();
  ApiClient ada = signed_up("ada@example.com", "ada password");
  signed_up("bo@example.com");
  EXPECT_EQ(
      ada.post("/v1/account/email", {{"email", "BO@example.com"}, {"current", "ada password"}})
          .json["code"],
      "email_taken");
  EXPECT_EQ(ada.post("/v1/account/email", {{"email", "c@example.com"}, {"current", "bo password"}})
                .json["code"],
            "wrong_password");
  EXPECT_EQ(ada.post("/v1/account/email", {{"email", "c@example.com"}, {"current", "ada password"}})
                .status,
            200);
  EXPECT_EQ(client()
                .post("/v1/auth/login", {{"email", "c@example.com"}, {"password", "ada password"}})
                .status,
            200);
}

TEST_P(Accounts, AddressesThatReadAlikeAreOneAccount) {
  start();
  ApiClient bystander = signed_up("bystander@example.com", "bystander password");
  auto sign_up = [&](const std::string& email) {
    return client().post("/v1/auth/register",
                         {{"email", email}, {"password", "a password"}, {"acceptTerms", true}});
  };
  const std::string hidden =
      "This email address holds invisible or formatting characters. Type it "
      "again without them.";
  struct Case {
    const char* name;
    std::string email;
    const char* code;
    std::string error;
  } cases[] = {
      {"zero-width space", "by\u200bstander@example.com", "invalid_email", hidden},
      {"soft hyphen", "by\u00adstander@example.com", "invalid_email", hidden},
      {"zero-width joiner", "bystander\u200d@example.com", "invalid_email", hidden},
      {"byte order mark", "\ufeffbystander@example.com", "invalid_email", hidden},
      {"right-to-left override", "bystander@\u202eexample.com", "invalid_email", hidden},
      {"full-width letters", "\uff42\uff59stander@example.com", "email_taken", ""},
      {"roman numeral fifty", "bystander@examp\u217ce.com", "email_taken", ""},
      {"a folded sharp s", "STRASSE@example.com", "email_taken", ""},
  };
  ASSERT_EQ(sign_up("straße@example.com").status, 200);
  for (const Case& c : cases) {
    Json typed = Json::parse("\"" + c.email + "\"");
    Answer answer = sign_up(typed.get<std::string>());
    EXPECT_EQ(answer.json.value("code", ""), c.code) << c.name << ": " << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.json.value("error", ""), c.error) << c.name;
    }
  }
  ApiClient is = client();
  is.lang = "is";
  EXPECT_EQ(is.post("/v1/auth/register", {{"email", Json::parse("\"a\u200b@example.com\"")},
                                          {"password", "a password"},
                                          {"acceptTerms", true}})
                .json.value("error", ""),
            "Í netfanginu eru ósýnilegir stafir eða sniðstafir. Sláðu það inn aftur án þeirra.");
  EXPECT_EQ(bystander
                .post("/v1/account/email", {{"email", "\xef\xbd\x82ystander@example.com"},
                                            {"current", "bystander password"}})
                .status,
            200);  // the account's own address, typed alike

  // Accounts stored before, look-alikes among them, keep signing in as they did.
  const std::string stored = "by\xe2\x80\x8bstander@example.com";
  ASSERT_TRUE(server->db()
                  .run("INSERT INTO users (email, password_hash, created_at) "
                       "SELECT $1, password_hash, 0 FROM users WHERE email = $2",
                       {stored, "bystander@example.com"})
                  .ok());
  ASSERT_TRUE(server->db()
                  .run("INSERT INTO users (email, password_hash, created_at) "
                       "SELECT $1, password_hash, 0 FROM users WHERE email = $2",
                       {"old@example.com", "bystander@example.com"})
                  .ok());
  ASSERT_TRUE(server->services().accounts.fill_email_keys().ok());
  for (const std::string& email :
       {stored, std::string("OLD@example.com"), std::string("bystander@example.com"),
        std::string("\xef\xbc\xa2ystander@example.com")}) {
    Answer login =
        client().post("/v1/auth/login", {{"email", email}, {"password", "bystander password"}});
    EXPECT_EQ(login.status, 200) << email << ": " << login.body;
    if (email == stored) {
      EXPECT_EQ(login.json["user"]["email"], stored);
    } else if (email != "OLD@example.com") {
      EXPECT_EQ(login.json["user"]["email"], "bystander@example.com");
    }
  }
}

class Terms : public ApiTest {};
TOLVY_API_SUITE(Terms);

TEST_P(Terms, DocumentAcceptanceAndPage) {
  start();
  ApiClient ada = signed_up("ada@example.com");
  Answer english = client().get("/v1/terms?lang=en");
  ASSERT_EQ(english.status, 200);
  EXPECT_EQ(english.json["title"], "Tolvy terms of use");
  ASSERT_TRUE(english.json["sections"].is_array());
  EXPECT_TRUE(english.json["sections"][0][0].is_string());
  EXPECT_TRUE(english.json["sections"][0][1][0].is_string());
  EXPECT_EQ(client().get("/v1/terms?lang=is").json["title"], "Notkunarskilmálar Tolvy");

  Json config = ServerConfig::defaults();
  config["terms"]["version"] = "2";
  config["terms"]["en"]["title"] = "<script>alert(1)</script>";
  ASSERT_TRUE(server->services().config.save(config, 0).ok());
  Answer me = ada.get("/v1/me");
  EXPECT_EQ(me.json["termsVersion"], "2");
  EXPECT_EQ(me.json["user"]["termsVersion"], "1");
  Answer stale = ada.post("/v1/terms/accept", {{"version", "1"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json["code"], "terms_changed");
  EXPECT_EQ(client().post("/v1/terms/accept", {{"version", "2"}}).status, 401);
  EXPECT_EQ(ada.post("/v1/terms/accept", {{"version", "2"}}).status, 200);
  EXPECT_EQ(ada.get("/v1/me").json["user"]["termsVersion"], "2");

  Answer page = client().get("/terms?lang=en");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type").value_or("").rfind("text/html", 0), 0u);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;script&gt;"), std::string::npos);
  EXPECT_NE(client().get("/terms?lang=is").body.find("Gervigreind gerir mistök"),
            std::string::npos);
}

class Config : public ApiTest {};
TOLVY_API_SUITE(Config);

TEST_P(Config, FieldsTheAppReadsAndTheReleaseManifest) {
  tolvy::testing::TempFolder folder("tolvy-release");
  settings.release_file = folder / "latest.json";
  start();
  Answer config = client().get("/v1/config");
  ASSERT_EQ(config.status, 200);
  for (const char* key :
       {"packs", "plans", "currency", "announcement", "levels", "defaults", "latest", "bots"}) {
    EXPECT_TRUE(config.json.contains(key)) << key;
  }
  EXPECT_EQ(config.json["currency"], "eur");
  EXPECT_EQ(config.json["levels"].size(), 3u);
  EXPECT_EQ(config.json["levels"][2]["relative"], 1);
  EXPECT_EQ(config.json["defaults"]["aiLevel"], "best");
  EXPECT_TRUE(config.json["latest"].is_null());
  EXPECT_EQ(client().get("/downloads/tolvy-latest.json").status, 404);

  Json stored = ServerConfig::defaults();
  stored["currency"] = " USD ";
  stored.erase("levels");
  stored["defaults"] = {{"aiLevel", "fast"}, {"interval", 12}, {"textDays", 30}};
  ASSERT_TRUE(server->services().config.save(stored, 0).ok());
  {
    std::ofstream(settings.release_file)
        << R"({"version":"1.4.0","notes":"Faster\nmore","windows-zip":{"url":"https://x/t.zip","signature":"sig"}})";
  }
  config = client().get("/v1/config");
  EXPECT_EQ(config.json["currency"], "usd");
  EXPECT_FALSE(config.json.contains("levels"));
  EXPECT_EQ(config.json["defaults"]["interval"], 12);
  EXPECT_EQ(config.json["latest"]["version"], "1.4.0");
  Answer manifest = client().get("/downloads/tolvy-latest.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.json["windows-zip"]["signature"], "sig");
  EXPECT_EQ(manifest.header("cache-control"), "no-store");
}

// The document is read on every request and parsed only when its text changed, or for a
// signed-in request known unchanged by the version read with its session: a save made by another
// server on the same database shows at once, each time, never an older parse.
TEST_P(Config, ASaveByAnotherServerOnTheSameDatabaseShowsAtOnce) {
  start();
  ApiClient ada = signed_up("ada@example.com");
  ConfigStore other(server->db());
  EXPECT_EQ(client().get("/v1/config").json["currency"], "eur");
  for (const char* currency : {"usd", "isk", "usd", "eur"}) {
    Json stored = ServerConfig::defaults();
    stored["currency"] = currency;
    stored["terms"]["version"] = std::string("terms-") + currency;
    ASSERT_TRUE(other.save(stored, 0).ok());
    // The signed-in one first: nothing else has read the new version before it.
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(ada.get("/v1/me").json["termsVersion"], std::string("terms-") + currency);
      EXPECT_EQ(ada.get("/v1/config").json["currency"], currency) << again;
      EXPECT_EQ(client().get("/v1/config").json["currency"], currency) << again;
    }
  }
  // A broken text is an error, not the last good parse; with none stored, the defaults again.
  ASSERT_TRUE(server->db().run("UPDATE server_config SET value = 'not json'").ok());
  EXPECT_EQ(client().get("/v1/config").status, 500);
  ASSERT_TRUE(server->db().run("DELETE FROM server_config").ok());
  EXPECT_EQ(client().get("/v1/config").json["currency"], "eur");
  EXPECT_EQ(ada.get("/v1/config").json["currency"], "eur");
  // Saved again after that, the versions start again from 1: an old document of the same
  // version is not taken for the new one.
  for (const char* currency : {"isk", "usd"}) {
    Json stored = ServerConfig::defaults();
    stored["currency"] = currency;
    ASSERT_TRUE(other.save(stored, 0).ok());
    EXPECT_EQ(ada.get("/v1/config").json["currency"], currency);
    ASSERT_TRUE(server->db().run("DELETE FROM server_config").ok());
    EXPECT_EQ(ada.get("/v1/config").json["currency"], "eur");
  }
}

// The engines themselves: a unique key's refusal reaches the stores as a kind on both.
class Storage : public CallTest {};
TOLVY_API_SUITE(Storage);

TEST_P(Storage, UniqueKeyRefusalsAreConflictsOnBothEngines) {
  open();
  Database& db = calls->db();
  ASSERT_TRUE(execute(db,
                      "CREATE TABLE probe (id BIGINT PRIMARY KEY, name TEXT UNIQUE, "
                      "note TEXT NOT NULL)")
                  .ok());
  ASSERT_TRUE(execute(db, "INSERT INTO probe VALUES (1, 'a', 'x'), (2, 'b', 'x')").ok());
  struct Case {
    const char* name;
    const char* sql;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"unique column", "INSERT INTO probe VALUES (2, 'a', 'x')", ErrorKind::kConflict},
      {"primary key", "INSERT INTO probe VALUES (1, 'c', 'x')", ErrorKind::kConflict},
      {"unique column by update", "UPDATE probe SET name = 'a' WHERE id = 2", ErrorKind::kConflict},
      {"not null", "INSERT INTO probe VALUES (4, 'd', NULL)", ErrorKind::kOther},
      {"unknown table", "INSERT INTO nothing VALUES (1)", ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    Result<SqlResult> alone = db.run(c.sql);
    Result<void> inside = db.transaction([&](SqlConnection& conn) -> Result<void> {
      Result<SqlResult> ran = conn.run(c.sql, {});
      if (!ran) return ran.failure();
      return {};
    });
    ASSERT_FALSE(alone.ok()) << c.name;
    ASSERT_FALSE(inside.ok()) << c.name;
    EXPECT_EQ(alone.kind(), c.kind) << c.name << ": " << alone.error();
    EXPECT_EQ(inside.kind(), c.kind) << c.name << ": " << inside.error();
  }
}

}  // namespace
}  // namespace tolvy::server
