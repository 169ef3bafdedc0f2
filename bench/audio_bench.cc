// Voice-capture benchmark: the capture callback's cost per 10 ms block at 48 kHz stereo, in
// ambient and push-to-talk mode, and the resident memory over an hour of ambient listening.
//
//   audio_bench [minutes]     default: 60 minutes of simulated ambient sound
//
// The blocks come from a scripted microphone on this thread, so the figures are the callback's
// own work (conversion, detection, WAV and Base64 of each utterance) without the sound server.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "platform/fake_audio.h"
#include "shell/event_sink.h"

namespace tolvy {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kFrames = 480;  // 10 ms
constexpr int kBlocksPerMinute = 6000;

// Counts events and drops them, as a shell that has handed them to the page would.
class CountingHandle : public shell::EventSink {
 public:
  void post(std::function<void()>) override {}
  void emit(std::string_view event, const Json& payload) override {
    if (event == "utterance") {
      ++utterances;
      utterance_bytes += payload.get_ref<const std::string&>().size();
    } else {
      ++hearing;
    }
  }

  size_t hearing = 0;
  size_t utterances = 0;
  size_t utterance_bytes = 0;
};

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Room sound: faint noise, with speech-like bursts (a modulated tone) of 2.5 s every 4 s and,
// once every ten minutes, 40 s of talk without a pause that the detector cuts at 30 s.
class Room {
 public:
  void next(std::vector<float>& block) {
    const long minute_block = block_index_ % (10L * kBlocksPerMinute);
    const bool long_talk = minute_block < 4000;
    const bool talking = long_talk || (block_index_ % 400) < 250;
    for (int f = 0; f < kFrames; ++f, ++frame_) {
      float noise = noise_(rng_) * 0.002f;
      float voice = 0;
      if (talking) {
        double t = static_cast<double>(frame_) / kRate;
        voice = static_cast<float>(0.2 * std::sin(2 * M_PI * 220 * t) *
                                   (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
      }
      block[2 * f] = voice + noise;
      block[2 * f + 1] = voice - noise;
    }
    ++block_index_;
  }

 private:
  long block_index_ = 0;
  long frame_ = 0;
  std::mt19937 rng_{7};
  std::uniform_real_distribution<float> noise_{-1.0f, 1.0f};
};

struct Stats {
  std::vector<double> micros;

  void print(const char* name) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (double m : micros) sum += m;
    auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
    std::printf("%-30s %9zu %8.2f %8.2f %8.2f %8.2f %9.1f\n", name, micros.size(),
                sum / micros.size(), at(0.5), at(0.99), at(0.999), micros.back());
  }
};

int run(int minutes) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->set_script({.config = platform::AudioConfig{2, kRate}});
  auto handle = std::make_shared<CountingHandle>();
  auto audio = std::make_shared<AudioState>();
  std::vector<float> block(kFrames * 2);
  Room room;

  std::printf("callback per 10 ms block at 48 kHz stereo, microseconds\n");
  std::printf("%-30s %9s %8s %8s %8s %8s %9s\n", "mode", "blocks", "mean", "p50", "p99", "p99.9",
              "max");

  // Push-to-talk: one minute of appending to the take.
  if (!audio::audio_push_start(handle, audio, host).ok()) return 1;
  Stats push;
  push.micros.reserve(kBlocksPerMinute);
  for (int i = 0; i < kBlocksPerMinute; ++i) {
    room.next(block);
    auto start = Clock::now();
    host->deliver(block);
    push.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  (void)audio::audio_push_stop(*audio);
  push.print("push-to-talk (1 min take)");

  // Ambient: the whole run, with the blocks that deliver an utterance counted apart.
  if (!audio::audio_ambient_start(handle, audio, host).ok()) return 1;
  const long blocks = static_cast<long>(minutes) * kBlocksPerMinute;
  // Touched up front, so that the resident figures show the capture's memory alone.
  std::vector<double> micros(static_cast<size_t>(blocks), 0.0);
  std::vector<char> delivered(static_cast<size_t>(blocks), 0);
  std::vector<std::pair<int, long>> rss;
  for (long i = 0; i < blocks; ++i) {
    if (i % (10L * kBlocksPerMinute) == 0) {
      rss.emplace_back(static_cast<int>(i / kBlocksPerMinute), rss_kib());
    }
    room.next(block);
    const size_t before = handle->utterances;
    auto start = Clock::now();
    host->deliver(block);
    micros[i] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    delivered[i] = handle->utterances != before;
  }
  rss.emplace_back(minutes, rss_kib());
  (void)audio::audio_ambient_stop(*audio);
  Stats ambient, delivering;
  for (long i = 0; i < blocks; ++i)
    (delivered[i] ? delivering : ambient).micros.push_back(micros[i]);
  ambient.print("ambient, detecting");
  delivering.print("ambient, delivering utterance");

  std::printf("\nambient run: %d min, %zu hearing events, %zu utterances, %.1f MB of Base64\n",
              minutes, handle->hearing, handle->utterances, handle->utterance_bytes / 1e6);
  std::printf("resident memory while listening\n");
  std::printf("%8s %10s\n", "minute", "RSS KiB");
  for (auto [minute, kib] : rss) std::printf("%8d %10ld\n", minute, kib);
  return 0;
}

}  // namespace
}  // namespace tolvy

int main(int argc, char** argv) {
  int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  return tolvy::run(std::max(1, minutes));
}
