#include "audio/audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/internal/capture.h"
#include "audio/internal/convert.h"
#include "audio/internal/voice_detector.h"
#include "audio/internal/wav.h"
#include "base/base64.h"
#include "platform/fake_audio.h"
#include "shell/fake_shell.h"

namespace tolvy::audio {
namespace {

using ::testing::ElementsAreArray;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// The WAV file inside a Base64 answer.
std::string wav_of(const Json& answer) {
  EXPECT_TRUE(answer.is_string()) << answer.dump();
  if (!answer.is_string()) return {};
  Result<std::string> bytes = decode_base64(answer.get<std::string>());
  EXPECT_TRUE(bytes.ok()) << bytes.error();
  return bytes.ok() ? *bytes : std::string();
}

// Frame f of a test block: a value that tells frames apart.
float frame_value(size_t f) { return static_cast<float>(f % 1000) / 1000.0f; }

std::vector<float> numbered_block(size_t frames, uint32_t channels) {
  std::vector<float> block;
  for (size_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < channels; ++c) block.push_back(frame_value(f));
  }
  return block;
}

TEST(ConvertTest, PicksFramesByTheRateStepAndCarriesThePosition) {
  struct Case {
    double rate;
    uint32_t channels;
    size_t frames;
    size_t count;               // converted samples
    std::vector<size_t> first;  // the frames the first samples come from
    double carried;             // position after the block
  } cases[] = {
      {48000, 2, 480, 160, {0, 3, 6, 9, 12}, 0.0},
      {44100, 1, 100, 37, {0, 2, 5, 8, 11, 13}, 37 * 2.75625 - 100},
      {16000, 1, 160, 160, {0, 1, 2, 3, 4}, 0.0},
      {8000, 1, 80, 160, {0, 0, 1, 1, 2, 2}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    double position = 0.0;
    ConvertedBlock out =
        convert_block(numbered_block(c.frames, c.channels), c.channels, c.rate, position);
    ASSERT_EQ(out.samples.size(), c.count);
    for (size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(out.samples[i], to_sample(frame_value(c.first[i]))) << i;
    }
    EXPECT_NEAR(position, c.carried, 1e-9);
  }
}

TEST(ConvertTest, BlocksInARowMatchOneLongBlock) {
  // The fraction carried at 44.1 kHz: 3 blocks of 100 frames give what 300 frames at once give.
  std::vector<float> whole = numbered_block(300, 1);
  double whole_position = 0.0;
  ConvertedBlock one = convert_block(whole, 1, 44100, whole_position);
  double position = 0.0;
  std::vector<int16_t> pieces;
  for (size_t start = 0; start < 300; start += 100) {
    ConvertedBlock part =
        convert_block(std::span<const float>(whole).subspan(start, 100), 1, 44100, position);
    pieces.insert(pieces.end(), part.samples.begin(), part.samples.end());
  }
  EXPECT_EQ(pieces, one.samples);
  EXPECT_NEAR(position, whole_position, 1e-9);
}

TEST(ConvertTest, MixesChannelsAndSaturates) {
  EXPECT_EQ(to_sample(1.0f), 32767);
  EXPECT_EQ(to_sample(-1.0f), -32767);
  EXPECT_EQ(to_sample(2.0f), 32767);
  EXPECT_EQ(to_sample(0.5f), 16383);
  EXPECT_EQ(to_sample(kNaN), 0);
  EXPECT_EQ(to_sample(-kInf), -32767);

  // Stereo frames: an average, a sum that overflows to infinity, +inf with -inf (NaN), NaN.
  std::vector<float> block = {0.5f, 0.25f, 3e38f, 3e38f, kInf, -kInf, kNaN, 0.5f, -4.0f, -4.0f};
  double position = 0.0;
  ConvertedBlock out = convert_block(block, 2, 16000, position);
  EXPECT_THAT(out.samples, ElementsAreArray<int16_t>({12287, 32767, 0, 0, -32767}));
  EXPECT_TRUE(std::isnan(out.loudness));
}

TEST(ConvertTest, LoudnessIsTheRmsAndZeroForAnEmptyResult) {
  double position = 0.0;
  std::vector<float> block(480 * 2, 0.0f);
  for (size_t i = 0; i < block.size(); i += 4) block[i] = block[i + 1] = 0.6f;  // every other frame
  EXPECT_NEAR(convert_block(block, 2, 16000, position).loudness, std::sqrt(0.18f), 1e-6);
  // One sample of a stereo device is no whole frame.
  ConvertedBlock empty = convert_block(std::vector<float>{0.9f}, 2, 48000, position);
  EXPECT_TRUE(empty.samples.empty());
  EXPECT_EQ(empty.loudness, 0.0f);
}

TEST(WavTest, HeaderByteForByte) {
  const std::string header0 = encode_wav({});
  const unsigned char expected[44] = {'R', 'I', 'F',  'F',  36,  0,   0,   0,    'W', 'A', 'V',
                                      'E', 'f', 'm',  't',  ' ', 16,  0,   0,    0,   1,   0,
                                      1,   0,   0x80, 0x3e, 0,   0,   0,   0x7d, 0,   0,   2,
                                      0,   16,  0,    'd',  'a', 't', 'a', 0,    0,   0,   0};
  EXPECT_EQ(header0, std::string(reinterpret_cast<const char*>(expected), 44));

  std::vector<int16_t> samples(8000, 0);
  samples[0] = -2;
  samples[7999] = 0x1234;
  const std::string wav = encode_wav(samples);
  ASSERT_EQ(wav.size(), 16044u);
  EXPECT_EQ(u32_at(wav, 4), 16036u);
  EXPECT_EQ(u32_at(wav, 40), 16000u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 32), header0.substr(8, 32));
  EXPECT_EQ(wav.substr(44, 2), "\xfe\xff");
  EXPECT_EQ(wav.substr(16042, 2), "\x34\x12");
}

// Detection over synthetic blocks of 10 ms at 16 kHz, each with a given loudness and a value
// that marks its samples.
struct Segment {
  int blocks;
  float loudness;
  int16_t value = 0;
  size_t samples = 160;
};

struct DetectorRun {
  std::string events;  // "f3" hearing false three times, "t2" true twice, "u192" an utterance
  std::vector<std::vector<int16_t>> utterances;
  VoiceDetector detector;
};

DetectorRun run_detector(const std::vector<Segment>& segments) {
  DetectorRun run;
  char last = 0;
  int count = 0;
  auto flush = [&] {
    if (count > 0)
      run.events += (run.events.empty() ? "" : " ") + std::string(1, last) + std::to_string(count);
    count = 0;
  };
  for (const Segment& segment : segments) {
    std::vector<int16_t> block(segment.samples, segment.value);
    for (int i = 0; i < segment.blocks; ++i) {
      VoiceOutcome outcome =
          detect_voice(run.detector, block, segment.samples, 16000, segment.loudness);
      if (outcome.utterance) {
        flush();
        run.events += " u" + std::to_string(outcome.utterance->size() / 160);
        run.utterances.push_back(*outcome.utterance);
      }
      char now = outcome.hearing ? 't' : 'f';
      if (now != last) flush();
      last = now;
      ++count;
    }
  }
  flush();
  return run;
}

TEST(DetectorTest, SequencesOfLoudness) {
  const float quiet = 0.001f, loud = 0.2f;
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    const char* events;
  } cases[] = {
      {"silence only", {{300, quiet}}, "f300"},
      // 0.2 s of speech: cut after 0.9 s of quiet (90 blocks summed in doubles) and dropped.
      {"short blip", {{10, quiet}, {20, loud}, {100, quiet}}, "f11 t108 f11"},
      // Lead-in: the two quiet blocks before the two loud ones, then 98 loud and 90 quiet.
      {"phrase", {{3, quiet}, {100, loud}, {100, quiet}}, "f4 t188 u192 f11"},
      // Cut once it holds more than 30 s; the next one needs two new loud blocks.
      {"over 30 s", {{3100, loud}}, "f1 t2999 u3001 f2 t98"},
      // A floor risen to steady noise at 0.01 no longer counts 0.03 as loud...
      {"steady noise", {{400, 0.01f}, {100, 0.03f}}, "f500"},
      // ...which a fresh floor does.
      {"fresh floor", {{100, 0.03f}}, "f1 t99"},
      // One NaN block leaves the floor a number: later speech is still heard.
      {"NaN block",
       {{10, quiet}, {1, kNaN}, {10, quiet}, {70, loud}, {100, quiet}},
       "f22 t158 u162 f11"},
      {"infinite loudness", {{2, kInf}}, "f1 t1"},
      // A block with no samples has loudness 0 and resets the loud count.
      {"empty block", {{1, loud}, {1, 0.0f, 0, 0}, {2, loud}}, "f3 t1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_detector(c.segments).events, c.events) << c.name;
  }
}

TEST(DetectorTest, LeadInHoldsTheBlocksBeforeTheTwoLoudOnes) {
  DetectorRun run = run_detector(
      {{1, 0.001f, 1}, {1, 0.001f, 2}, {1, 0.001f, 3}, {100, 0.2f, 100}, {100, 0.001f, 0}});
  ASSERT_EQ(run.utterances.size(), 1u);
  const std::vector<int16_t>& u = run.utterances[0];
  EXPECT_EQ(u[0], 2);
  EXPECT_EQ(u[160], 3);
  EXPECT_EQ(u[320], 100);
}

TEST(DetectorTest, TheBlockThatEndsAnUtteranceDoesNotFeedTheNextLeadIn) {
  DetectorRun run =
      run_detector({{72, 0.2f, 10}, {90, 0.001f, 7}, {82, 0.2f, 20}, {90, 0.001f, 0}});
  EXPECT_EQ(run.events, "f1 t160 u162 f2 t170 u172 f1");
  ASSERT_EQ(run.utterances.size(), 2u);
  EXPECT_EQ(run.utterances[1].front(), 20);  // not the quiet block (7) that ended the first
}

// Events recorded by the fake shell, in the detector test's notation.
std::string event_text(const std::vector<shell::FakeAppHandle::Event>& events) {
  std::string out;
  std::string last;
  int count = 0;
  auto flush = [&] {
    if (count > 0) out += (out.empty() ? "" : " ") + last + std::to_string(count);
    count = 0;
  };
  for (const auto& event : events) {
    std::string token = event.name == "hearing" ? (event.payload.get<bool>() ? "t" : "f") : "u";
    if (token != last) flush();
    last = token;
    ++count;
  }
  flush();
  return out;
}

class CallbackTest : public ::testing::Test {
 protected:
  void deliver(int blocks, float value) {
    std::vector<float> block(480 * 2, value);
    for (int i = 0; i < blocks; ++i) audio_capture_callback(context_, block);
  }

  std::shared_ptr<shell::FakeAppHandle> handle_ = std::make_shared<shell::FakeAppHandle>();
  std::shared_ptr<AudioState> audio_ = std::make_shared<AudioState>();
  CaptureContext context_{handle_, audio_, 48000, 2};
};

TEST_F(CallbackTest, ModeDecidesWhatABlockDoes) {
  deliver(3, 0.3f);  // off: converted and dropped
  EXPECT_TRUE(audio_->samples.get().empty());

  audio_->mode.set(AudioMode::kPushToTalk);
  deliver(3, 0.3f);
  EXPECT_EQ(audio_->samples.get(), std::vector<int16_t>(480, to_sample(0.3f)));
  EXPECT_TRUE(handle_->events().empty());
  EXPECT_EQ(context_.detector.lock()->noise_floor, 0.0f);

  audio_->mode.set(AudioMode::kAmbient);
  deliver(2, 0.3f);
  EXPECT_EQ(event_text(handle_->events()), "f1 t1");
  EXPECT_EQ(audio_->samples.get().size(), 480u);
}

TEST_F(CallbackTest, MutingDropsTheUtteranceInProgressAndEmitsNothing) {
  audio_->mode.set(AudioMode::kAmbient);
  deliver(2, 0.3f);
  audio_->muted = true;
  deliver(50, 0.3f);
  EXPECT_EQ(event_text(handle_->events()), "f1 t1");
  EXPECT_FALSE(context_.detector.lock()->in_utterance);
  audio_->muted = false;
  // Nothing of the dropped utterance arrives; a new one needs two new loud blocks.
  deliver(100, 0.0f);
  deliver(1, 0.3f);
  EXPECT_EQ(event_text(handle_->events()), "f1 t1 f101");
  deliver(1, 0.3f);
  EXPECT_EQ(event_text(handle_->events()), "f1 t1 f101 t1");
}

TEST_F(CallbackTest, DeliversAnUtteranceBeforeItsHearingFalse) {
  audio_->mode.set(AudioMode::kAmbient);
  deliver(100, 0.3f);
  deliver(90, 0.0f);
  std::vector<shell::FakeAppHandle::Event> events = handle_->events();
  EXPECT_EQ(event_text(events), "f1 t188 u1 f1");
  const std::string wav = wav_of(events[events.size() - 2].payload);
  EXPECT_EQ(wav.size(), 44u + 2 * 190 * 160);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
}

// Sessions on a scripted microphone, through the command bodies.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { host_->set_script({.config = platform::AudioConfig{2, 48000}}); }
  void TearDown() override {
    (void)audio_ambient_stop(audio_);
    // Every session's thread drops its stream by itself once signalled.
    EXPECT_TRUE(host_->wait_for_playing(0));
  }

  Result<Json> push_start() { return audio_push_start(handle_, state_, host_); }
  Result<Json> ambient_start() { return audio_ambient_start(handle_, state_, host_); }

  // `blocks` blocks of 10 ms at 48 kHz stereo.
  void deliver(int blocks, float value = 0.3f) {
    std::vector<float> block(480 * 2, value);
    for (int i = 0; i < blocks; ++i) ASSERT_TRUE(host_->deliver(block));
  }

  std::shared_ptr<shell::FakeAppHandle> handle_ = std::make_shared<shell::FakeAppHandle>();
  std::shared_ptr<platform::FakeAudioHost> host_ = std::make_shared<platform::FakeAudioHost>();
  std::shared_ptr<AudioState> state_ = std::make_shared<AudioState>();
  AudioState& audio_ = *state_;
};

TEST_F(SessionTest, PushToTalkTakeAnswersAWavFromHalfASecond) {
  ASSERT_TRUE(push_start().ok());
  EXPECT_EQ(audio_.mode.get(), AudioMode::kPushToTalk);
  deliver(50);  // 0.5 s: 8,000 samples
  Result<Json> take = audio_push_stop(audio_);
  ASSERT_TRUE(take.ok());
  const std::string wav = wav_of(*take);
  EXPECT_EQ(wav.size(), 16044u);
  EXPECT_EQ(u32_at(wav, 40), 16000u);
  EXPECT_EQ(audio_.mode.get(), AudioMode::kOff);
  // The take is not kept.
  EXPECT_EQ(*audio_push_stop(audio_), Json(nullptr));
}

TEST_F(SessionTest, ShortTakeIsDiscarded) {
  host_->set_script({.config = platform::AudioConfig{1, 16000}});
  ASSERT_TRUE(push_start().ok());  // one sample a frame
  std::vector<float> block(7999, 0.1f);
  ASSERT_TRUE(host_->deliver(block));
  EXPECT_EQ(*audio_push_stop(audio_), Json(nullptr));
  EXPECT_TRUE(audio_.samples.get().empty());
}

TEST_F(SessionTest, StopsWithoutASessionOrDuringAmbient) {
  EXPECT_EQ(*audio_push_stop(audio_), Json(nullptr));
  EXPECT_EQ(*audio_ambient_stop(audio_), Json(nullptr));
  EXPECT_EQ(audio_.mode.get(), AudioMode::kOff);

  // An ambient session fills no take, and the start emptied the old one.
  audio_.samples.set(std::vector<int16_t>(9000, 1));
  ASSERT_TRUE(ambient_start().ok());
  deliver(60);
  EXPECT_EQ(*audio_push_stop(audio_), Json(nullptr));
  EXPECT_EQ(audio_.mode.get(), AudioMode::kOff);
}

TEST_F(SessionTest, ASecondStartReplacesTheFirstSession) {
  ASSERT_TRUE(push_start().ok());
  deliver(20);
  ASSERT_TRUE(push_start().ok());
  EXPECT_TRUE(audio_.samples.get().empty());
  // The first thread drops its stream by itself; only the new one remains.
  EXPECT_TRUE(host_->wait_for_playing(1));
  deliver(50);
  EXPECT_EQ(wav_of(*audio_push_stop(audio_)).size(), 16044u);
}

TEST_F(SessionTest, MuteOutlivesSessions) {
  EXPECT_EQ(*audio_mute(audio_, true), Json(nullptr));
  ASSERT_TRUE(ambient_start().ok());
  deliver(10);
  (void)audio_ambient_stop(audio_);
  ASSERT_TRUE(ambient_start().ok());
  deliver(10);
  EXPECT_TRUE(audio_.muted);
  EXPECT_TRUE(handle_->events().empty());
  (void)audio_mute(audio_, false);
  deliver(2);
  EXPECT_EQ(event_text(handle_->events()), "f1 t1");
}

TEST_F(SessionTest, EveryAmbientSessionHasAFreshDetector) {
  ASSERT_TRUE(ambient_start().ok());
  deliver(2);  // an utterance begins...
  ASSERT_TRUE(ambient_start().ok());
  EXPECT_TRUE(host_->wait_for_playing(1));
  deliver(1);  // ...and the new session needs two loud blocks of its own
  EXPECT_EQ(event_text(handle_->events()), "f1 t1 f1");
}

TEST_F(SessionTest, StartFailuresAnswerTheirTexts) {
  using Script = platform::FakeAudioHost::Script;
  struct Case {
    Script script;
    std::string text;
  } cases[] = {
      {{.device = false}, "No microphone found"},
      {{.config = fail(platform::kAudioDeviceNotAvailable)}, platform::kAudioDeviceNotAvailable},
      {{.build_error = platform::kAudioInvalidArgument}, platform::kAudioInvalidArgument},
      {{.play_error = platform::kAudioStreamDeviceGone}, platform::kAudioStreamDeviceGone},
      {{.config = platform::AudioConfig{0, 48000}}, platform::kAudioStreamConfigNotSupported},
      {{.config = platform::AudioConfig{2, 0}}, platform::kAudioStreamConfigNotSupported},
      {{.throws = true}, "receiving on a closed channel"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    host_->set_script(c.script);
    const int opened = host_->devices_opened();
    Result<Json> push = push_start();
    ASSERT_FALSE(push.ok());
    EXPECT_EQ(push.error(), c.text);
    Result<Json> ambient = ambient_start();
    ASSERT_FALSE(ambient.ok());
    EXPECT_EQ(ambient.error(), c.text);
    // Each start tries the device again from the beginning; a failed one leaves its mode.
    EXPECT_EQ(host_->devices_opened(), opened + 2);
    EXPECT_EQ(audio_.mode.get(), AudioMode::kAmbient);
  }
  host_->set_script({});
  EXPECT_TRUE(ambient_start().ok());
}

TEST_F(SessionTest, StreamErrorsGoToStandardErrorOnly) {
  ASSERT_TRUE(ambient_start().ok());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(host_->fail_stream("device lost"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "audio error: device lost\n");
  EXPECT_EQ(audio_.mode.get(), AudioMode::kAmbient);
}

TEST_F(SessionTest, CommandsAndTheStreamThreadNeverDeadlockOrLeakATake) {
  std::atomic<bool> done = false;
  std::thread stream([&] {
    std::vector<float> block(480 * 2, 0.3f);
    while (!done) {
      if (!host_->deliver(block)) std::this_thread::yield();
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(push_start().ok());
    (void)audio_push_stop(audio_);
    // The mode is checked and the take appended under one hold of the mode lock: once the
    // stop has set the mode to off, no block of the old stream adds to the take.
    std::this_thread::yield();
    EXPECT_TRUE(audio_.samples.get().empty());
    ASSERT_TRUE(ambient_start().ok());
    (void)audio_mute(audio_, i % 2 == 0);
    (void)audio_ambient_stop(audio_);
  }
  done = true;
  stream.join();
}

}  // namespace
}  // namespace tolvy::audio
