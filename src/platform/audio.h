// The audio-device layer: the default capture device and an input stream of interleaved 32-bit
// floating-point blocks at the device's own rate and channel count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace tolvy::platform {

// The layer's own words for the failures callers show the user.
inline constexpr const char* kAudioDeviceNotAvailable =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr const char* kAudioStreamConfigNotSupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr const char* kAudioInvalidArgument =
    "The requested device does not support this capability (invalid argument)";
inline constexpr const char* kAudioStreamDeviceGone =
    "the device associated with the stream is no longer available";
// Followed by the backend's own description.
inline constexpr const char* kAudioBackendError = "A backend-specific error has occurred: ";

// A device's own shared-mode format.
struct AudioConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;  // frames per second
};

// Thread: the stream's own thread, one block at a time, never an empty block. The block is
// interleaved frame by frame; the Linux layer delivers 10 ms blocks (sample_rate / 100 frames).
using AudioBlockFn = std::function<void(std::span<const float> block)>;
// Thread: the stream's own thread. An error of a running stream, as the backend describes it.
using AudioErrorFn = std::function<void(const std::string& description)>;

class AudioStream {
 public:
  // Stops the device and the stream thread; no callback runs once the destructor has returned.
  // Thread: any but the stream's own.
  virtual ~AudioStream() = default;
  // Starts delivering blocks.
  virtual Result<void> play() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual Result<AudioConfig> default_input_config() = 0;
  // The callbacks are owned by the stream and dropped with it.
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioConfig& config,
                                                                  AudioBlockFn on_block,
                                                                  AudioErrorFn on_error) = 0;
};

// Thread: any; one host serves any number of threads at once.
class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The default capture device, or null when there is none.
  virtual std::unique_ptr<AudioDevice> default_input_device() = 0;
};

// The system's audio host (in audio_<os>.cc).
std::shared_ptr<AudioHost> default_audio_host();

}  // namespace tolvy::platform
