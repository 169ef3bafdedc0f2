// Speech: the server's own voices, and a stand-in for the speech provider on loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "server/testing/api_fixture.h"
#include "server/testing/fake_upstream.h"

namespace tolvy::server {
namespace {

using testing::Answer;
using testing::ApiClient;
using testing::FakeAnswer;
using testing::FakeUpstream;
using testing::SeenRequest;

constexpr const char* kKey = "sk-speech-test-not-a-real-key";

// A 16 kHz, 16-bit mono WAV take of `seconds` of a quiet tone.
std::string wav_take(double seconds) {
  uint32_t samples = static_cast<uint32_t>(seconds * 16000);
  uint32_t data = samples * 2;
  auto le32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  std::string out = "RIFF" + le32(36 + data) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) +
                    le32(16000) + le32(32000) + le16(2) + le16(16) + "data" + le32(data);
  for (uint32_t i = 0; i < samples; ++i) out += le16(static_cast<uint16_t>((i % 32) * 64));
  return out;
}

// True when `audio` starts with an MP3 frame (possibly after an ID3 tag).
bool is_mp3(const std::string& audio) {
  size_t at = audio.rfind("ID3", 0) == 0 ? 10 : 0;
  if (at != 0 && audio.size() > 10) {
    at += (audio[6] & 0x7F) << 21 | (audio[7] & 0x7F) << 14 | (audio[8] & 0x7F) << 7 |
          (audio[9] & 0x7F);
  }
  return audio.size() > at + 4 && static_cast<unsigned char>(audio[at]) == 0xFF &&
         (static_cast<unsigned char>(audio[at + 1]) & 0xE0) == 0xE0;
}

class Speech : public ApiTest {
 protected:
  // The server first: its workers hold connections to the stand-in.
  void TearDown() override { server.reset(); }

  void use_provider() {
    settings.openai_api_key = kKey;
    settings.openai_api_url = provider.base();
  }
  FakeUpstream provider;
};
TOLVY_API_SUITE(Speech);

TEST_P(Speech, ServerVoicesSpeakMp3InBothLanguages) {
  start();
  ApiClient ada = signed_up("ada@example.com");
  std::set<std::string> sounds;
  for (const char* lang : {"en", "is"}) {
    for (const char* voice : {"female", "male"}) {
      SCOPED_TRACE(std::string(lang) + " " + voice);
      Answer answer = ada.post("/v1/tts", {{"text", "Góðan daginn, þetta er Tolvy. Hello there."},
                                           {"voice", voice},
                                           {"lang", lang}});
      ASSERT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(answer.header("content-type"), "audio/mpeg");
      EXPECT_TRUE(is_mp3(answer.body));
      // About three seconds of speech at 48 kbit/s.
      EXPECT_GT(answer.body.size(), 8000u);
      sounds.insert(answer.body);
    }
  }
  EXPECT_EQ(sounds.size(), 4u) << "each language and voice sounds different";
  EXPECT_LT(credits(ada), 200);
  EXPECT_TRUE(provider.seen().empty());
}

TEST_P(Speech, ProviderSpeaksAndTranscribesWhenSetUp) {
  use_provider();
  provider.on("POST", "/v1/audio/speech", [](const SeenRequest&) {
    return FakeAnswer{200, "\xFF\xF3 provider audio", "audio/mpeg"};
  });
  provider.on("POST", "/v1/audio/transcriptions", [](const SeenRequest&) {
    return FakeAnswer{200, R"({"text":"Halló Tolvy"})"};
  });
  start();
  ApiClient ada = signed_up("ada@example.com");

  Answer spoken = ada.post("/v1/tts", {{"text", "Hello"}, {"voice", "male"}, {"lang", "en"}});
  ASSERT_EQ(spoken.status, 200) << spoken.body;
  EXPECT_EQ(spoken.body, "\xFF\xF3 provider audio");
  EXPECT_EQ(spoken.header("content-type"), "audio/mpeg");
  SeenRequest sent = provider.seen("/v1/audio/speech").at(0);
  EXPECT_EQ(sent.authorization, std::string("Bearer ") + kKey);
  Json body = Json::parse(sent.body);
  EXPECT_EQ(body["input"], "Hello");
  EXPECT_EQ(body["voice"], "onyx");
  EXPECT_EQ(body["response_format"], "mp3");

  std::string take = wav_take(30);
  Answer heard = ada.send("POST", "/v1/stt?lang=is-IS&hint=Tolvy", take, "audio/wav");
  ASSERT_EQ(heard.status, 200) << heard.body;
  EXPECT_EQ(heard.json, Json({{"text", "Halló Tolvy"}}));
  SeenRequest asked = provider.seen("/v1/audio/transcriptions").at(0);
  EXPECT_EQ(asked.authorization, std::string("Bearer ") + kKey);
  EXPECT_EQ(asked.content_type.rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_EQ(asked.parts["language"], "is");
  EXPECT_EQ(asked.parts["prompt"], "Tolvy");
  EXPECT_EQ(asked.parts["model"], "gpt-4o-mini-transcribe");
  EXPECT_TRUE(asked.parts["file"] == take);
  // Both are paid for: a short text, and half a minute heard.
  int64_t left = credits(ada);
  EXPECT_LT(left, 200);
  EXPECT_EQ(heard.header("x-credits"), std::to_string(left));

  provider.on("POST", "/v1/audio/transcriptions", [](const SeenRequest&) {
    return FakeAnswer{500, R"({"error":{"message":"model overloaded"}})"};
  });
  Answer failed = ada.send("POST", "/v1/stt", take, "audio/wav");
  EXPECT_EQ(failed.status, 502);
  EXPECT_NE(failed.json.value("error", "").find("model overloaded"), std::string::npos);
  EXPECT_EQ(credits(ada), left);
}

TEST_P(Speech, BadInputAndMissingProvider) {
  start();
  ApiClient ada = signed_up("ada@example.com");
  Answer no_stt = ada.send("POST", "/v1/stt?lang=is", wav_take(1), "audio/wav");
  EXPECT_EQ(no_stt.status, 503);
  EXPECT_EQ(no_stt.json["error"], "Speech recognition isn't set up on this server.");
  ada.lang = "is";
  EXPECT_EQ(ada.send("POST", "/v1/stt", wav_take(1), "audio/wav").json["error"],
            "Talgreining hefur ekki verið sett upp á þessum þjóni.");
  ada.lang = "en";

  struct Case {
    const char* name;
    std::string path, body, type;
    int status;
  } cases[] = {
      {"empty text", "/v1/tts", R"({"text":"  ","voice":"female","lang":"en"})", "application/json",
       400},
      {"no text", "/v1/tts", R"({"voice":"female"})", "application/json", 400},
      {"unknown field", "/v1/tts", R"({"text":"Hi","speed":2})", "application/json", 400},
      {"huge text", "/v1/tts", Json({{"text", std::string(100000, 'a')}}).dump(),
       "application/json", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ada.send("POST", c.path, c.body, c.type).status, c.status);
  }
  EXPECT_EQ(client().post("/v1/tts", {{"text", "Hi"}}).status, 401);
}

TEST_P(Speech, TakesMustBeWavAndFitFiveMinutes) {
  use_provider();
  provider.on("POST", "/v1/audio/transcriptions", [](const SeenRequest&) {
    return FakeAnswer{200, R"({"text":"ok"})"};
  });
  start();
  ApiClient ada = signed_up("ada@example.com");
  EXPECT_EQ(ada.send("POST", "/v1/stt", wav_take(300), "audio/wav").status, 200);
  EXPECT_EQ(ada.send("POST", "/v1/stt", wav_take(400), "audio/wav").status, 413);
  EXPECT_EQ(ada.send("POST", "/v1/stt", "", "audio/wav").status, 400);
  EXPECT_EQ(ada.send("POST", "/v1/stt", "not a take at all", "audio/wav").status, 400);
  EXPECT_EQ(provider.seen().size(), 1u);
  // Spent credit is refused before the provider is asked.
  int64_t id = ada.get("/v1/me").json["user"]["id"].get<int64_t>();
  ASSERT_TRUE(server->db().run("UPDATE users SET credits = 0 WHERE id = $1", {id}).ok());
  EXPECT_EQ(ada.send("POST", "/v1/stt", wav_take(1), "audio/wav").status, 402);
  EXPECT_EQ(ada.post("/v1/tts", {{"text", "Hi"}}).status, 402);
  EXPECT_EQ(provider.seen().size(), 1u);
}

TEST_P(Speech, PaidForWhatIsSent) {
  use_provider();
  provider.on("POST", "/v1/audio/speech", [](const SeenRequest&) {
    return FakeAnswer{200, "\xFF\xF3 provider audio", "audio/mpeg"};
  });
  provider.on("POST", "/v1/audio/transcriptions", [](const SeenRequest&) {
    return FakeAnswer{200, R"({"text":"ok"})"};
  });
  start();
  ApiClient ada = signed_up("ada@example.com");
  auto spent = [&](const std::function<Answer()>& call) {
    int64_t before = credits(ada);
    Answer answer = call();
    EXPECT_EQ(answer.status, 200) << answer.body;
    return before - credits(ada);
  };
  // Spoken text by characters: Icelandic letters take two bytes and cost as much as others.
  std::string icelandic;
  for (int i = 0; i < 4000; ++i) icelandic += "þ";
  int64_t plain = spent([&] { return ada.post("/v1/tts", {{"text", std::string(4000, 'a')}}); });
  EXPECT_GT(plain, 0);
  EXPECT_EQ(spent([&] { return ada.post("/v1/tts", {{"text", icelandic}}); }), plain);

  // A take's header must agree with its audio: each forgery below would be billed as shorter.
  std::string take = wav_take(240);
  auto forged = [&](size_t at, uint32_t value) {
    std::string out = take;
    std::memcpy(out.data() + at, &value, 4);
    return out;
  };
  std::string odd_format = take;
  odd_format[20] = 0x55;  // compressed, not plain samples
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"byte rate", forged(28, 32000 * 16)},
      {"data size", forged(40, 32000)},
      {"file size", forged(4, 36 + 32000)},
      {"format", odd_format},
      {"cut short", take.substr(0, take.size() - 1000)},
  };
  for (const Case& c : cases) {
    Answer refused = ada.send("POST", "/v1/stt", c.body, "audio/wav");
    EXPECT_EQ(refused.status, 400) << c.name;
    EXPECT_EQ(refused.json.value("code", ""), "bad_wav") << c.name;
  }
  EXPECT_TRUE(provider.seen("/v1/audio/transcriptions").empty());
  Result<ServerConfig> config = server->services().config.load();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(spent([&] { return ada.send("POST", "/v1/stt", take, "audio/wav"); }),
            config->speech_credits(0, 240));
  EXPECT_EQ(plain, config->speech_credits(4000, 0));
}

}  // namespace
}  // namespace tolvy::server
