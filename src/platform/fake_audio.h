// A scripted microphone for tests: the script says what the device layer answers, and the test
// delivers each block itself, on its own thread, standing in for the stream thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio.h"

namespace tolvy::platform {

class FakeAudioHost : public AudioHost {
 public:
  struct Script {
    bool device = true;   // false: there is no default capture device
    bool throws = false;  // opening the device throws, ending the caller's thread
    Result<AudioConfig> config = AudioConfig{1, 16000};
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;
  };

  FakeAudioHost() : shared_(std::make_shared<Shared>()) {}

  void set_script(Script script) {
    std::lock_guard lock(shared_->mutex);
    shared_->script = std::move(script);
  }

  std::unique_ptr<AudioDevice> default_input_device() override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->devices_opened;
    if (shared_->script.throws) throw std::runtime_error("scripted failure");
    if (!shared_->script.device) return nullptr;
    return std::make_unique<Device>(shared_);
  }

  // Delivers the block to the newest playing stream, on the calling thread; false when none
  // plays. A stream being dropped waits for a delivery in progress, as a real stream thread does.
  bool deliver(std::span<const float> block) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->playing.empty()) return false;
    shared_->playing.back()->on_block(block);
    return true;
  }

  // Reports a stream error of the newest playing stream; false when none plays.
  bool fail_stream(const std::string& description) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->playing.empty()) return false;
    shared_->playing.back()->on_error(description);
    return true;
  }

  // Waits until exactly `count` streams are playing (a stopped session's stream goes by itself).
  bool wait_for_playing(size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout,
                                     [&] { return shared_->playing.size() == count; });
  }

  int devices_opened() {
    std::lock_guard lock(shared_->mutex);
    return shared_->devices_opened;
  }

  // The configuration the newest stream was built with.
  AudioConfig last_built() {
    std::lock_guard lock(shared_->mutex);
    return shared_->last_built;
  }

 private:
  struct StreamState {
    AudioBlockFn on_block;
    AudioErrorFn on_error;
  };

  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    Script script;
    int devices_opened = 0;
    AudioConfig last_built;
    std::vector<StreamState*> playing;  // oldest first
  };

  class Stream : public AudioStream {
   public:
    Stream(std::shared_ptr<Shared> shared, AudioBlockFn on_block, AudioErrorFn on_error)
        : shared_(std::move(shared)), state_{std::move(on_block), std::move(on_error)} {}
    ~Stream() override {
      std::lock_guard lock(shared_->mutex);
      std::erase(shared_->playing, &state_);
      shared_->changed.notify_all();
    }
    Result<void> play() override {
      std::lock_guard lock(shared_->mutex);
      if (shared_->script.play_error) return fail(*shared_->script.play_error);
      shared_->playing.push_back(&state_);
      shared_->changed.notify_all();
      return {};
    }

   private:
    std::shared_ptr<Shared> shared_;
    StreamState state_;
  };

  class Device : public AudioDevice {
   public:
    explicit Device(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Result<AudioConfig> default_input_config() override {
      std::lock_guard lock(shared_->mutex);
      return shared_->script.config;
    }
    Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioConfig& config,
                                                            AudioBlockFn on_block,
                                                            AudioErrorFn on_error) override {
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->script.build_error) return fail(*shared_->script.build_error);
        shared_->last_built = config;
      }
      return std::unique_ptr<AudioStream>(
          std::make_unique<Stream>(shared_, std::move(on_block), std::move(on_error)));
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvy::platform
