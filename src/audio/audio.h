// Voice capture: push-to-talk takes and ambient listening on the default microphone.
//
// A session is one microphone thread that opens the device, runs its stream and drops it when
// told to stop; every start first stops the current session. The stream's callback fills the
// push-to-talk take or runs voice activity detection, emitting `hearing` and `utterance`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/state.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/audio.h"
#include "shell/event_sink.h"

namespace tolvy::audio {

inline constexpr const char* kNoMicrophone = "No microphone found";
// The least take that answers a WAV: half a second at 16 kHz.
inline constexpr size_t kMinTakeSamples = 8000;

// Thread: event loop. Stops the current session, sets the mode, empties the take, installs a new
// stop signal and waits for the new microphone thread's start-up report.
Result<void> start_audio_capture(const std::shared_ptr<AudioState>& audio,
                                 std::shared_ptr<shell::EventSink> handle, AudioMode mode,
                                 std::shared_ptr<platform::AudioHost> host);

// Thread: any. Signals the current session to stop and sets the mode to off; never waits for
// the microphone thread.
void stop_audio_capture(AudioState& audio);

// Thread: any. Takes the whole push-to-talk take out: the Base64 of its WAV file when it holds at
// least kMinTakeSamples samples, else none (the take is discarded either way).
std::optional<std::string> take_push_recording(AudioState& audio);

// The five command bodies. Thread: event loop.
Result<Json> audio_push_start(std::shared_ptr<shell::EventSink> handle,
                              const std::shared_ptr<AudioState>& audio,
                              std::shared_ptr<platform::AudioHost> host);
Result<Json> audio_ambient_start(std::shared_ptr<shell::EventSink> handle,
                                 const std::shared_ptr<AudioState>& audio,
                                 std::shared_ptr<platform::AudioHost> host);
Result<Json> audio_push_stop(AudioState& audio);
Result<Json> audio_ambient_stop(AudioState& audio);
Result<Json> audio_mute(AudioState& audio, bool muted);

}  // namespace tolvy::audio
