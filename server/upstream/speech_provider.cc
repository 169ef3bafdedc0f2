#include "server/upstream/speech_provider.h"

#include "base/json.h"
#include "server/core/crypto.h"

namespace tolvy::server {
namespace {

// The provider's calls may take long: speech of a long text, a five-minute take.
constexpr int kReadTimeoutSeconds = 120;

std::string provider_url(const Settings& settings, std::string_view path) {
  std::string base = settings.openai_api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

std::string multipart(const std::string& boundary,
                      const std::vector<std::pair<std::string, std::string>>& fields,
                      std::string_view wav) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  }
  out += "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"take.wav\"\r\n"
         "Content-Type: audio/wav\r\n\r\n";
  out += wav;
  out += "\r\n--" + boundary + "--\r\n";
  return out;
}

}  // namespace

Result<UpstreamReply> provider_speech(const Settings& settings, std::string_view api_key,
                                      std::string_view text, bool male) {
  UpstreamRequest request{"POST",
                          provider_url(settings, "/v1/audio/speech"),
                          {{"Authorization", "Bearer " + std::string(api_key)}}};
  request.body = dump_json({{"model", settings.openai_tts_model},
                            {"input", text},
                            {"voice", male ? "onyx" : "nova"},
                            {"response_format", "mp3"}});
  request.content_type = "application/json";
  request.read_timeout_seconds = kReadTimeoutSeconds;
  return call_upstream(request);
}

Result<UpstreamReply> provider_transcription(
    const Settings& settings, std::string_view api_key,
    const std::vector<std::pair<std::string, std::string>>& fields, std::string_view wav) {
  std::vector<std::pair<std::string, std::string>> all = {{"model", settings.openai_stt_model},
                                                          {"response_format", "json"}};
  all.insert(all.end(), fields.begin(), fields.end());
  std::string boundary = "tolvy-" + random_ref() + random_ref();
  UpstreamRequest request{"POST",
                          provider_url(settings, "/v1/audio/transcriptions"),
                          {{"Authorization", "Bearer " + std::string(api_key)}}};
  request.body = multipart(boundary, all, wav);
  request.content_type = "multipart/form-data; boundary=" + boundary;
  request.read_timeout_seconds = kReadTimeoutSeconds;
  return call_upstream(request);
}

}  // namespace tolvy::server
