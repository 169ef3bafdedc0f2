// The speech provider's two calls (an OpenAI-style audio API at `openai_api_url`): speech made
// from text, and a take's words. Each answers the provider's reply as it came, for the caller to
// word its failures.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "server/core/settings.h"
#include "server/upstream/upstream.h"

namespace tolvy::server {

// MP3 of `text` in the provider's male or female voice, read with the key `api_key`.
Result<UpstreamReply> provider_speech(const Settings& settings, std::string_view api_key,
                                      std::string_view text, bool male);

// The words of the WAV take `wav` as JSON ({"text": ...}); `fields` go with it (the model is
// the setting's): "language", "prompt".
Result<UpstreamReply> provider_transcription(
    const Settings& settings, std::string_view api_key,
    const std::vector<std::pair<std::string, std::string>>& fields, std::string_view wav);

}  // namespace tolvy::server
