// The audio-device layer on PulseAudio's client library, which PipeWire's server speaks as well.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "platform/audio.h"

namespace tolvy::platform {
namespace {

// One block is 10 ms of frames: the length the voice detector's timings assume, whatever chunk
// sizes the server hands over.
uint32_t block_frames(uint32_t rate) { return std::max<uint32_t>(1, rate / 100); }

std::string backend_error(int code) { return std::string(kAudioBackendError) + pa_strerror(code); }

std::string stream_error_text(int code) {
  switch (code) {
    case PA_ERR_NOENTITY:
      return kAudioDeviceNotAvailable;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_TOOLARGE:
      return kAudioStreamConfigNotSupported;
    case PA_ERR_INVALID:
      return kAudioInvalidArgument;
    default:
      return backend_error(code);
  }
}

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

void signal_loop(void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// A threaded main loop with one connected context. The loop's thread runs every callback of the
// context and of its streams, holding the loop lock.
class Connection {
 public:
  // Null when no sound server answers.
  static std::shared_ptr<Connection> connect() {
    std::shared_ptr<Connection> c(new Connection);
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return nullptr;
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Tolvy");
    if (c->context_ == nullptr) return nullptr;
    pa_context_set_state_callback(
        c->context_, [](pa_context*, void* loop) { signal_loop(loop); }, c->loop_);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return nullptr;
    if (pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
    LoopLock lock(c->loop_);
    for (;;) {
      pa_context_state_t state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY) return c;
      if (!PA_CONTEXT_IS_GOOD(state)) return nullptr;
      pa_threaded_mainloop_wait(c->loop_);
    }
  }

  ~Connection() {
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  int error() const { return pa_context_errno(context_); }

  // With the loop lock held: waits until the operation is done or the context has failed.
  void wait(pa_operation* op) {
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(op);
  }

 private:
  Connection() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct SourceInfo {
  bool found = false;
  int error = 0;  // a PA_ERR_ code when the query failed
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool monitor = false;  // the monitor of an output, not a capture device
};

// With the loop lock held.
SourceInfo query_source(Connection& c, const std::string& name) {
  struct Query {
    Connection* c;
    SourceInfo info;
  } query{&c, {}};
  auto on_info = [](pa_context* context, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    if (eol < 0) {
      q->info.error = pa_context_errno(context);
    } else if (info != nullptr) {
      q->info.found = true;
      q->info.spec = info->sample_spec;
      q->info.map = info->channel_map;
      q->info.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    }
    signal_loop(q->c->loop());
  };
  c.wait(pa_context_get_source_info_by_name(c.context(), name.c_str(), on_info, &query));
  if (!query.info.found && query.info.error == 0) query.info.error = c.error();
  return query.info;
}

// With the loop lock held. Empty when the server names none.
std::string default_source_name(Connection& c) {
  struct Query {
    Connection* c;
    std::string name;
  } query{&c, {}};
  auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
    auto* q = static_cast<Query*>(data);
    if (info != nullptr && info->default_source_name != nullptr) {
      q->name = info->default_source_name;
    }
    signal_loop(q->c->loop());
  };
  c.wait(pa_context_get_server_info(c.context(), on_info, &query));
  return query.name;
}

class PulseStream : public AudioStream {
 public:
  PulseStream(std::shared_ptr<Connection> c, const AudioConfig& config, AudioBlockFn on_block,
              AudioErrorFn on_error)
      : c_(std::move(c)),
        on_block_(std::move(on_block)),
        on_error_(std::move(on_error)),
        block_(size_t{block_frames(config.sample_rate)} * config.channels),
        config_(config) {}

  ~PulseStream() override {
    if (stream_ == nullptr) return;
    LoopLock lock(c_->loop());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  Result<void> open(const std::string& source, const pa_channel_map& source_map) {
    if (config_.channels == 0 || config_.channels > PA_CHANNELS_MAX || config_.sample_rate == 0 ||
        config_.sample_rate > PA_RATE_MAX) {
      return fail(kAudioStreamConfigNotSupported);
    }
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config_.sample_rate,
                        static_cast<uint8_t>(config_.channels)};
    // The source's own channel map where it fits, so the server does no remixing.
    pa_channel_map map = source_map;
    if (map.channels != config_.channels) {
      pa_channel_map_init_extend(&map, config_.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    LoopLock lock(c_->loop());
    stream_ = pa_stream_new(c_->context(), "Microphone", &spec, &map);
    if (stream_ == nullptr) return fail(stream_error_text(c_->error()));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(block_.size() * sizeof(float));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return fail(stream_error_text(c_->error()));
    }
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return fail(stream_error_text(c_->error()));
      pa_threaded_mainloop_wait(c_->loop());
    }
  }

  Result<void> play() override {
    LoopLock lock(c_->loop());
    struct Cork {
      pa_threaded_mainloop* loop;
      bool ok = false;
    } cork{c_->loop()};
    auto on_done = [](pa_stream*, int success, void* data) {
      auto* c = static_cast<Cork*>(data);
      c->ok = success != 0;
      signal_loop(c->loop);
    };
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
      c_->wait(pa_stream_cork(stream_, 0, on_done, &cork));
    }
    if (!cork.ok || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      int code = c_->error();
      if (code == PA_ERR_NOENTITY || code == PA_ERR_KILLED) return fail(kAudioStreamDeviceGone);
      return fail(backend_error(code));
    }
    running_ = true;
    return {};
  }

 private:
  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    signal_loop(self->c_->loop());
    if (self->running_ && pa_stream_get_state(s) == PA_STREAM_FAILED) {
      self->running_ = false;
      self->report(pa_strerror(self->c_->error()));
    }
  }

  static void on_read(pa_stream*, size_t, void* data) { static_cast<PulseStream*>(data)->read(); }

  void report(const std::string& text) {
    try {
      on_error_(text);
    } catch (...) {
      // Nothing may unwind into the server library's thread.
    }
  }

  // On the loop's thread: gathers whatever the server handed over and delivers whole blocks.
  void read() {
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        report(pa_strerror(c_->error()));
        return;
      }
      if (bytes == 0) break;
      // No data with a size is a hole: those samples were lost, and there is nothing to deliver.
      if (data != nullptr) {
        const auto* first = static_cast<const uint8_t*>(data);
        pending_.insert(pending_.end(), first, first + bytes);
      }
      pa_stream_drop(stream_);
    }
    const size_t block_bytes = block_.size() * sizeof(float);
    size_t used = 0;
    for (; pending_.size() - used >= block_bytes; used += block_bytes) {
      std::memcpy(block_.data(), pending_.data() + used, block_bytes);
      try {
        on_block_(std::span<const float>(block_));
      } catch (const std::exception& error) {
        report(error.what());
      } catch (...) {
        report("block callback failed");
      }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(used));
  }

  std::shared_ptr<Connection> c_;  // destroyed last: the stream must go before its loop stops
  AudioBlockFn on_block_;
  AudioErrorFn on_error_;
  std::vector<float> block_;      // loop thread only
  std::vector<uint8_t> pending_;  // bytes short of a whole block; loop thread only
  AudioConfig config_;
  pa_stream* stream_ = nullptr;
  bool running_ = false;  // under the loop lock: errors from here on go to on_error_
};

class PulseDevice : public AudioDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> c, std::string source)
      : c_(std::move(c)), source_(std::move(source)) {}

  Result<AudioConfig> default_input_config() override {
    LoopLock lock(c_->loop());
    SourceInfo info = query_source(*c_, source_);
    if (!info.found) return fail(stream_error_text(info.error));
    map_ = info.map;
    return AudioConfig{info.spec.channels, info.spec.rate};
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioConfig& config,
                                                          AudioBlockFn on_block,
                                                          AudioErrorFn on_error) override {
    auto stream =
        std::make_unique<PulseStream>(c_, config, std::move(on_block), std::move(on_error));
    Result<void> opened = stream->open(source_, map_);
    if (!opened) return opened.failure();
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

 private:
  std::shared_ptr<Connection> c_;
  std::string source_;
  pa_channel_map map_{};
};

class PulseHost : public AudioHost {
 public:
  std::unique_ptr<AudioDevice> default_input_device() override {
    std::shared_ptr<Connection> c = Connection::connect();
    if (!c) return nullptr;
    std::string name;
    {
      LoopLock lock(c->loop());
      name = default_source_name(*c);
      if (name.empty()) return nullptr;
      // A monitor replays what the computer plays: it is no microphone.
      SourceInfo info = query_source(*c, name);
      if (!info.found || info.monitor) return nullptr;
    }
    return std::make_unique<PulseDevice>(std::move(c), std::move(name));
  }
};

}  // namespace

std::shared_ptr<AudioHost> default_audio_host() {
  static const std::shared_ptr<AudioHost> host = std::make_shared<PulseHost>();
  return host;
}

}  // namespace tolvy::platform
