#include "audio/internal/capture.h"

#include <exception>

#include "audio/internal/convert.h"
#include "audio/internal/wav.h"
#include "base/base64.h"

namespace tolvy::audio {
namespace {

// An event that cannot be emitted is dropped: the detector has already moved on.
void emit(shell::EventSink& handle, std::string_view event, const Json& payload) {
  try {
    handle.emit(event, payload);
  } catch (const std::exception&) {
  }
}

}  // namespace

void audio_capture_callback(CaptureContext& context, std::span<const float> block) {
  const size_t frames = block.size() / context.channels;
  ConvertedBlock converted = convert_block(block, context.channels, context.rate, context.position);

  auto mode = context.audio->mode.lock();
  switch (*mode) {
    case AudioMode::kOff:
      break;
    case AudioMode::kPushToTalk: {
      auto samples = context.audio->samples.lock();
      samples->insert(samples->end(), converted.samples.begin(), converted.samples.end());
      break;
    }
    case AudioMode::kAmbient: {
      auto detector = context.detector.lock();
      if (context.audio->muted.load()) {
        mute_voice(*detector);
        break;
      }
      VoiceOutcome outcome =
          detect_voice(*detector, converted.samples, frames, context.rate, converted.loudness);
      if (outcome.utterance) {
        emit(*context.handle, "utterance", Json(encode_base64(encode_wav(*outcome.utterance))));
      }
      emit(*context.handle, "hearing", Json(outcome.hearing));
      break;
    }
  }
}

}  // namespace tolvy::audio
