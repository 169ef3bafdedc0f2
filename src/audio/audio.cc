#include "audio/audio.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/internal/capture.h"
#include "audio/internal/wav.h"
#include "base/base64.h"
#include "base/channel.h"
#include "base/fatal.h"

namespace tolvy::audio {
namespace {

void write_stream_error(const std::string& description) {
  std::string line = "audio error: " + description + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Every failure reports its text and ends the thread; success is reported once the stream plays,
// and the stream is then kept until a stop message arrives or every stop sender is gone.
void run_mic_thread(const Sender<Result<void>>& report, const std::shared_ptr<AudioState>& audio,
                    const std::shared_ptr<shell::EventSink>& handle, Receiver<StopSignal>& stop,
                    platform::AudioHost& host) {
  std::unique_ptr<platform::AudioDevice> device = host.default_input_device();
  if (!device) {
    report.send(fail(kNoMicrophone));
    return;
  }
  Result<platform::AudioConfig> config = device->default_input_config();
  if (!config) {
    report.send(config.failure());
    return;
  }
  // The callback divides by both.
  if (config->channels == 0 || config->sample_rate == 0) {
    report.send(fail(platform::kAudioStreamConfigNotSupported));
    return;
  }
  auto context = std::make_shared<CaptureContext>(
      handle, audio, static_cast<double>(config->sample_rate), config->channels);
  Result<std::unique_ptr<platform::AudioStream>> stream = device->build_input_stream(
      *config, [context](std::span<const float> block) { audio_capture_callback(*context, block); },
      write_stream_error);
  context.reset();  // the stream's callback owns it now
  if (!stream) {
    report.send(stream.failure());
    return;
  }
  Result<void> played = (*stream)->play();
  if (!played) {
    report.send(played.failure());
    return;
  }
  report.send(Result<void>());
  stop.recv();
  // Leaving drops the stream (and with it the session's context and detector), then the device.
}

void mic_thread(Sender<Result<void>> report, std::shared_ptr<AudioState> audio,
                std::shared_ptr<shell::EventSink> handle, Receiver<StopSignal> stop,
                std::shared_ptr<platform::AudioHost> host) {
  try {
    run_mic_thread(report, audio, handle, stop, *host);
  } catch (const std::exception&) {
    // Ending without a report: the starting command answers "receiving on a closed channel".
  }
}

}  // namespace

void stop_audio_capture(AudioState& audio) {
  std::optional<Sender<StopSignal>> sender;
  {
    auto slot = audio.stop.lock();
    sender.swap(*slot);
  }
  // The thread may already have ended: a failed send is fine.
  if (sender) sender->send(StopSignal{});
  sender.reset();
  audio.mode.set(AudioMode::kOff);
}

Result<void> start_audio_capture(const std::shared_ptr<AudioState>& audio,
                                 std::shared_ptr<shell::EventSink> handle, AudioMode mode,
                                 std::shared_ptr<platform::AudioHost> host) {
  stop_audio_capture(*audio);
  audio->mode.set(mode);
  audio->samples.lock()->clear();
  auto [stop_sender, stop_receiver] = make_channel<StopSignal>();
  audio->stop.set(std::move(stop_sender));
  auto [report_sender, report_receiver] = make_channel<Result<void>>();
  try {
    // Not joined: a stop never waits for the thread, which owns shares of all it uses and ends
    // by itself once signalled, while the next session may already be starting.
    std::thread(mic_thread, std::move(report_sender), audio, std::move(handle),
                std::move(stop_receiver), std::move(host))
        .detach();
  } catch (const std::system_error& error) {
    fatal(std::string("microphone thread: ") + error.what());
  }
  std::optional<Result<void>> report = report_receiver.recv();
  if (!report) return fail(kClosedChannel);
  return *report;
}

std::optional<std::string> take_push_recording(AudioState& audio) {
  std::vector<int16_t> take;
  audio.samples.lock()->swap(take);
  if (take.size() < kMinTakeSamples) return std::nullopt;
  return encode_base64(encode_wav(take));
}

Result<Json> audio_push_start(std::shared_ptr<shell::EventSink> handle,
                              const std::shared_ptr<AudioState>& audio,
                              std::shared_ptr<platform::AudioHost> host) {
  Result<void> started =
      start_audio_capture(audio, std::move(handle), AudioMode::kPushToTalk, std::move(host));
  if (!started) return started.failure();
  return Json(nullptr);
}

Result<Json> audio_ambient_start(std::shared_ptr<shell::EventSink> handle,
                                 const std::shared_ptr<AudioState>& audio,
                                 std::shared_ptr<platform::AudioHost> host) {
  Result<void> started =
      start_audio_capture(audio, std::move(handle), AudioMode::kAmbient, std::move(host));
  if (!started) return started.failure();
  return Json(nullptr);
}

Result<Json> audio_push_stop(AudioState& audio) {
  stop_audio_capture(audio);
  std::optional<std::string> take = take_push_recording(audio);
  if (!take) return Json(nullptr);
  return Json(std::move(*take));
}

Result<Json> audio_ambient_stop(AudioState& audio) {
  stop_audio_capture(audio);
  return Json(nullptr);
}

Result<Json> audio_mute(AudioState& audio, bool muted) {
  audio.muted.store(muted);
  return Json(nullptr);
}

}  // namespace tolvy::audio
