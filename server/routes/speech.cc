// Speech: text to speech from the speech provider when the configuration names it and a key is
// set, else from the server's own synthesizer; speech to text only from the provider. Both are
// paid for in credits.
#include <cctype>
#include <cstring>

#include "base/text.h"
#include "base/utf8.h"
#include "server/core/crypto.h"
#include "server/http/body.h"
#include "server/routes/metering.h"
#include "server/routes/routes.h"
#include "server/routes/services.h"
#include "server/upstream/model_provider.h"
#include "server/upstream/speech_provider.h"
#include "server/upstream/speech_synth.h"

namespace tolvy::server {
namespace {

constexpr const char* kSpeechError = "speech_error";
// A push-to-talk take of five minutes (16 kHz, 16-bit mono) with room to spare.
constexpr size_t kMaxTake = 12 << 20;

const Text kSttNotSetUp{"Speech recognition isn't set up on this server.",
                        "Talgreining hefur ekki verið sett upp á þessum þjóni."};
const Text kNoText{"There is no text to read aloud.", "Það er enginn texti til að lesa upp."};
const Text kNotWav{"The recording isn't a WAV file.", "Upptakan er ekki WAV-skrá."};
const Text kBadWav{"The recording's WAV header doesn't match its audio.",
                   "WAV-haus upptökunnar passar ekki við hljóðið í henni."};
const Text kSpeechFailed{"Speech didn't work: {}", "Talið virkaði ekki: {}"};
const Text kProviderFailed{"The speech service didn't answer. Try again in a moment.",
                           "Talþjónustan svaraði ekki. Reyndu aftur eftir smá stund."};

Reply speech_provider_failure(const Result<UpstreamReply>& reply) {
  if (!reply) return Reply::error(502, kSpeechError, kProviderFailed, reply.error());
  std::string reason = provider_reason(reply->status, reply->body);
  return Reply::error(502, kSpeechError, kSpeechFailed.format({reason}),
                      "speech provider status " + std::to_string(reply->status) + ": " + reason);
}

bool uses_provider(Services& s, const ServerConfig& config) {
  if (s.secrets.value("openai").empty()) return false;
  const Json& tts = config.document().value("tts", Json::object());
  std::string provider = json_text(tts, "provider");
  return provider.empty() || provider == "openai";
}

Reply tts(Call& call) {
  Body body(call, {"text", "voice", "lang"});
  std::string text = body.text("text");
  std::string voice = body.optional_text("voice").value_or("female");
  std::string lang = body.optional_text("lang").value_or("en");
  if (!body.ok()) return body.reply();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    return Reply::error(400, "no_text", kNoText);
  }
  Services& s = call.services;
  Result<ServerConfig> config = s.config.load(call.config_version);
  if (!config) return Reply::internal("config: " + config.error());
  // Spoken text is paid for by its characters, whatever bytes they take.
  int64_t characters = static_cast<int64_t>(count_chars(text));
  AccountCalls::Turn turn;
  if (std::optional<Reply> refused =
          wait_for_credit(call, config->speech_credits(characters, 0), kSpeechError, turn)) {
    return *refused;
  }

  std::string audio;
  bool provider = uses_provider(s, *config);
  if (provider) {
    Result<UpstreamReply> reply =
        provider_speech(s.settings, s.secrets.value("openai"), text, voice == "male");
    if (!reply || reply->status != 200 || reply->body.empty()) {
      return speech_provider_failure(reply);
    }
    audio = std::move(reply->body);
  } else {
    Result<std::string> made =
        synthesize_mp3(text, lang, voice == "male" ? SpeechVoice::kMale : SpeechVoice::kFemale);
    if (!made) return Reply::internal("speech: " + made.error());
    audio = std::move(*made);
  }
  // The server's own voice costs nothing upstream.
  charge(call, *config,
         {"speech", config->speech_credits(characters, 0),
          provider ? config->speech_cost(characters, 0) : 0});
  return Reply::content(std::move(audio), "audio/mpeg");
}

// A WAV take's length in seconds, from the audio data in it; the text to answer instead when
// the bytes are not a WAV file of plain samples or its header disagrees with what follows it.
struct WavLength {
  double seconds = 0;
  const Text* problem = nullptr;
};

WavLength wav_length(std::string_view wav) {
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") {
    return {0, &kNotWav};
  }
  auto le16 = [&](size_t at) {
    uint16_t value = 0;
    std::memcpy(&value, wav.data() + at, 2);
    return uint32_t{value};
  };
  auto le32 = [&](size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, wav.data() + at, 4);
    return value;
  };
  // The sizes must be the bytes that are there: the whole file, then each chunk in turn.
  if (le32(4) != wav.size() - 8) return {0, &kBadWav};
  uint32_t byte_rate = 0, block = 0;
  uint64_t data = 0;
  bool has_format = false, has_data = false;
  for (size_t at = 12; at < wav.size();) {
    if (at + 8 > wav.size()) return {0, &kBadWav};
    std::string_view id = wav.substr(at, 4);
    uint64_t size = le32(at + 4);
    if (at + 8 + size > wav.size()) return {0, &kBadWav};
    if (id == "fmt ") {
      if (size < 16 || has_format) return {0, &kBadWav};
      uint32_t format = le16(at + 8), channels = le16(at + 10), rate = le32(at + 12);
      uint32_t bits = le16(at + 22);
      block = le16(at + 20);
      byte_rate = le32(at + 16);
      bool plain = format == 1 || format == 3;  // whole or floating-point samples
      if (!plain || channels == 0 || channels > 8 || rate < 1000 || rate > 384000 || bits == 0 ||
          bits % 8 != 0 || bits > 64 || block != channels * bits / 8 || byte_rate != rate * block) {
        return {0, &kBadWav};
      }
      has_format = true;
    } else if (id == "data") {
      if (!has_format || has_data || size % block != 0) return {0, &kBadWav};
      data = size;
      has_data = true;
    }
    at += 8 + size + (size & 1);
    if (at > wav.size() && at != wav.size() + 1) return {0, &kBadWav};
  }
  if (!has_data) return {0, &kBadWav};
  return {static_cast<double>(data) / byte_rate, nullptr};
}

Reply stt(Call& call) {
  Services& s = call.services;
  if (s.secrets.value("openai").empty()) {
    return Reply::error(503, "speech_unavailable", kSttNotSetUp);
  }
  const std::string& wav = call.request.body;
  WavLength take = wav_length(wav);
  if (take.problem != nullptr) {
    return Reply::error(400, take.problem == &kNotWav ? "not_wav" : "bad_wav", *take.problem);
  }
  Result<ServerConfig> config = s.config.load(call.config_version);
  if (!config) return Reply::internal("config: " + config.error());
  AccountCalls::Turn turn;
  if (std::optional<Reply> refused =
          wait_for_credit(call, config->speech_credits(0, take.seconds), kSpeechError, turn)) {
    return *refused;
  }

  std::vector<std::pair<std::string, std::string>> fields;
  // The provider takes a two-letter language code; "is-IS" and "IS" both mean Icelandic.
  std::string lang = ascii_lower(call.request.query_value("lang").substr(0, 2));
  if (lang.size() == 2 && std::isalpha(static_cast<unsigned char>(lang[0])) &&
      std::isalpha(static_cast<unsigned char>(lang[1]))) {
    fields.emplace_back("language", lang);
  }
  std::string prompt = json_text(config->document().value("stt", Json::object()), "prompt");
  std::string hint = call.request.query_value("hint");
  if (!hint.empty()) prompt += (prompt.empty() ? "" : " ") + hint;
  if (!prompt.empty()) fields.emplace_back("prompt", prompt);

  Result<UpstreamReply> reply =
      provider_transcription(s.settings, s.secrets.value("openai"), fields, wav);
  if (!reply || reply->status != 200) return speech_provider_failure(reply);
  Json answer = parse_json_text(reply->body);
  charge(call, *config,
         {"transcription", config->speech_credits(0, take.seconds),
          config->speech_cost(0, take.seconds)});
  return Reply::json({{"text", json_text(answer, "text")}});
}

}  // namespace

void add_speech_routes(Router& router) {
  router.add(upstream({"POST", "/v1/tts", Access::kSignedIn, tts}));
  router.add(upstream({"POST", "/v1/stt", Access::kSignedIn, stt, kMaxTake}));
}

}  // namespace tolvy::server
