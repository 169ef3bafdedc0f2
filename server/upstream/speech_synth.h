// Speech made on this server, for when no speech provider is set up: espeak-ng's voices,
// encoded as MP3.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy::server {

enum class SpeechVoice { kFemale, kMale };

// MP3 of `text` (UTF-8, read as plain text, never as markup) in `lang` ("is" for Icelandic, any
// other for English). Thread: any; one synthesis runs at a time, the encoding beside it.
Result<std::string> synthesize_mp3(std::string_view text, std::string_view lang, SpeechVoice voice);

}  // namespace tolvy::server
