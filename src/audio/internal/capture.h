// The work done for every block the microphone stream delivers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "audio/internal/voice_detector.h"
#include "audio/state.h"
#include "base/mutex.h"
#include "shell/event_sink.h"

namespace tolvy::audio {

// One session's values, owned by its stream's block callback and dropped with the stream.
struct CaptureContext {
  CaptureContext(std::shared_ptr<shell::EventSink> handle, std::shared_ptr<AudioState> audio,
                 double rate, uint32_t channels)
      : handle(std::move(handle)), audio(std::move(audio)), rate(rate), channels(channels) {}

  std::shared_ptr<shell::EventSink> handle;  // for `hearing` and `utterance`
  std::shared_ptr<AudioState> audio;
  Mutex<VoiceDetector> detector;  // fresh for every session
  double rate;                    // device frames per second, positive
  uint32_t channels;              // positive
  double position = 0.0;          // resampling position; written by the callback alone
};

// Thread: the stream's. Converts the block and measures it without any lock, then holds the mode
// lock to the block's end, taking inside it the samples lock (push-to-talk) or the detector lock
// (ambient). Emitting only queues, so it is safe with those locks held.
void audio_capture_callback(CaptureContext& context, std::span<const float> block);

}  // namespace tolvy::audio
