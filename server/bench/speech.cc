// The server's own speech: how long a 200-character answer takes to become MP3 (espeak-ng and
// LAME), in each language and voice, and the same through "v1/tts" on loopback. Bounded in
// runs, it stops by itself.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "server/testing/api_client.h"
#include "server/upstream/speech_synth.h"

namespace {

using namespace tolvy;
using namespace tolvy::server;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 20;

// About 200 characters in each language.
const char* const kEnglish =
    "Open the Settings app, then choose Network. Your connection is listed at the top; click it "
    "and pick Forget. Then connect again and type the new password when it asks for it. That is "
    "all; you are done!";
const char* const kIcelandic =
    "Opnaðu Stillingar og veldu Netkerfi. Tengingin þín er efst á listanum; smelltu á hana og "
    "veldu Gleyma. Tengstu svo aftur og sláðu inn nýja lykilorðið þegar beðið er um það. Þá er "
    "þetta allt búið!";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> times, size_t bytes) {
  std::sort(times.begin(), times.end());
  std::printf("%-34s p50 %7.1f ms  p99 %7.1f ms  %zu bytes of MP3\n", what, times[times.size() / 2],
              times[static_cast<size_t>(0.99 * static_cast<double>(times.size() - 1))], bytes);
}

}  // namespace

int main() {
  for (const char* lang : {"en", "is"}) {
    for (SpeechVoice voice : {SpeechVoice::kFemale, SpeechVoice::kMale}) {
      std::vector<double> times;
      size_t bytes = 0;
      for (int i = 0; i < kRuns; ++i) {
        Clock::time_point start = Clock::now();
        Result<std::string> mp3 =
            synthesize_mp3(lang[0] == 'i' ? kIcelandic : kEnglish, lang, voice);
        times.push_back(ms_since(start));
        if (!mp3) {
          std::fprintf(stderr, "speech: %s\n", mp3.error().c_str());
          return 1;
        }
        bytes = mp3->size();
      }
      std::string what =
          std::string("made here, ") + lang + (voice == SpeechVoice::kFemale ? " female" : " male");
      report(what.c_str(), times, bytes);
    }
  }

  Settings settings;
  settings.password_cost = PasswordCost::kMinimal;
  auto server = server::testing::TestServer::start(Database::Engine::kSqlite, settings);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().c_str());
    return 1;
  }
  server::testing::ApiClient client((*server)->base());
  server::testing::Answer signed_up = client.post(
      "/v1/auth/register",
      {{"email", "bench@example.com"}, {"password", "a password"}, {"acceptTerms", true}});
  client.token = signed_up.json.value("token", "");
  std::vector<double> times;
  size_t bytes = 0;
  for (int i = 0; i < kRuns; ++i) {
    Clock::time_point start = Clock::now();
    server::testing::Answer answer =
        client.post("/v1/tts", {{"text", kEnglish}, {"voice", "female"}, {"lang", "en"}});
    times.push_back(ms_since(start));
    if (answer.status != 200) {
      std::fprintf(stderr, "v1/tts: %d %s\n", answer.status, answer.body.c_str());
      return 1;
    }
    bytes = answer.body.size();
  }
  report("through v1/tts, en female", times, bytes);
  return 0;
}
