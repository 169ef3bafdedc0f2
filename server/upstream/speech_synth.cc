#include "server/upstream/speech_synth.h"

#include <espeak-ng/speak_lib.h>
#include <lame/lame.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvy::server {
namespace {

struct Synth {
  std::mutex mutex;  // the synthesizer keeps global state
  int rate = 0;      // samples per second, 0 until it started
  std::vector<int16_t>* samples = nullptr;
};

Synth& synth() {
  static Synth instance;
  return instance;
}

int collect(short* wav, int count, espeak_EVENT*) {
  if (wav != nullptr && count > 0)
    synth().samples->insert(synth().samples->end(), wav, wav + count);
  return 0;  // go on
}

Result<std::vector<int16_t>> speak(std::string_view text, std::string_view lang, SpeechVoice voice,
                                   int& rate) {
  Synth& s = synth();
  std::lock_guard lock(s.mutex);
  if (s.rate == 0) {
    int started =
        espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (started <= 0) return fail(std::string("espeak-ng cannot start (is espeak-ng-data there?)"));
    s.rate = started;
    espeak_SetSynthCallback(collect);
  }
  std::string name =
      std::string(lang == "is" ? "is" : "en-us") + (voice == SpeechVoice::kFemale ? "+f3" : "+m3");
  if (espeak_SetVoiceByName(name.c_str()) != EE_OK) return fail("espeak-ng has no voice " + name);
  std::vector<int16_t> samples;
  s.samples = &samples;
  std::string owned(text);
  espeak_ERROR said = espeak_Synth(owned.c_str(), owned.size() + 1, 0, POS_CHARACTER, 0,
                                   espeakCHARS_UTF8, nullptr, nullptr);
  espeak_Synchronize();
  s.samples = nullptr;
  if (said != EE_OK) return fail(std::string("espeak-ng could not speak the text"));
  rate = s.rate;
  return samples;
}

Result<std::string> encode_mp3(const std::vector<int16_t>& samples, int rate) {
  std::unique_ptr<lame_global_flags, int (*)(lame_global_flags*)> lame(lame_init(), lame_close);
  if (!lame) return fail(std::string("the MP3 encoder cannot start"));
  lame_set_in_samplerate(lame.get(), rate);
  lame_set_num_channels(lame.get(), 1);
  lame_set_mode(lame.get(), MONO);
  lame_set_brate(lame.get(), 48);
  lame_set_quality(lame.get(), 5);
  if (lame_init_params(lame.get()) < 0) return fail(std::string("the MP3 encoder refused"));
  std::string out;
  std::vector<unsigned char> buffer;
  constexpr size_t kChunk = 8192;
  for (size_t at = 0; at < samples.size(); at += kChunk) {
    int count = static_cast<int>(std::min(kChunk, samples.size() - at));
    buffer.resize(count * 5 / 4 + 7200);
    // Mono: the right channel is not read.
    short* pcm = const_cast<short*>(samples.data() + at);
    int made = lame_encode_buffer(lame.get(), pcm, pcm, count, buffer.data(),
                                  static_cast<int>(buffer.size()));
    if (made < 0) return fail("MP3 encoding failed (" + std::to_string(made) + ")");
    out.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(made));
  }
  buffer.resize(7200);
  int made = lame_encode_flush(lame.get(), buffer.data(), static_cast<int>(buffer.size()));
  if (made < 0) return fail("MP3 encoding failed (" + std::to_string(made) + ")");
  out.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(made));
  return out;
}

}  // namespace

Result<std::string> synthesize_mp3(std::string_view text, std::string_view lang,
                                   SpeechVoice voice) {
  int rate = 0;
  Result<std::vector<int16_t>> samples = speak(text, lang, voice, rate);
  if (!samples) return samples.failure();
  if (samples->empty()) return fail(std::string("espeak-ng made no sound"));
  return encode_mp3(*samples, rate);
}

}  // namespace tolvy::server
