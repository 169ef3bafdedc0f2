// Voice capture on a real sound server: a private PulseAudio daemon whose default source is
// a pipe fed with spoken sentences.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "audio/audio.h"
#include "base/base64.h"
#include "base/testing/temp_folder.h"
#include "base/testing/wait.h"
#include "shell/fake_shell.h"

extern char** environ;

namespace tolvy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 48000;  // the pipe source's own format: 48 kHz stereo
constexpr int kChannels = 2;

// Runs a shell command line; its exit status.
int run(const std::string& command) { return std::system(command.c_str()); }

// Interleaved 16-bit frames at the source's format.
using Sound = std::vector<int16_t>;

Sound silence(double seconds) { return Sound(static_cast<size_t>(seconds * kRate) * kChannels, 0); }

// A sentence as espeak-ng speaks it, converted by sox to the source's format.
Sound speak(const fs::path& folder, const std::string& name, const std::string& text) {
  fs::path wav = folder / (name + ".wav");
  fs::path raw = folder / (name + ".raw");
  EXPECT_EQ(run("espeak-ng -w '" + wav.string() + "' '" + text + "'"), 0);
  EXPECT_EQ(run("sox '" + wav.string() + "' -r " + std::to_string(kRate) + " -c " +
                std::to_string(kChannels) + " -e signed -b 16 -t raw '" + raw.string() + "'"),
            0);
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Sound sound(bytes.size() / 2);
  std::memcpy(sound.data(), bytes.data(), sound.size() * 2);
  return sound;
}

double seconds_of(const Sound& sound) {
  return static_cast<double>(sound.size()) / kChannels / kRate;
}

// A user-mode daemon on a private runtime folder, stopped by its process id.
class PulseDaemon {
 public:
  PulseDaemon(const fs::path& folder, bool with_mic) : folder_(folder) {
    std::vector<std::string> args = {
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket().string()};
    if (with_mic) args.push_back("--load=" + mic_module());
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + folder.string(), "HOME=" + folder.string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (folder / "pulse.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
    ready_ = pid_ > 0 &&
             tolvy::testing::wait_until(
                 [&] { return fs::exists(socket()) && pactl("info >/dev/null 2>&1") == 0; }, 10s);
    // The client side of the test process talks to this daemon only.
    setenv("PULSE_SERVER", ("unix:" + socket().string()).c_str(), 1);
  }

  ~PulseDaemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  bool ready() const { return ready_; }
  fs::path socket() const { return folder_ / "native"; }
  std::string mic_module() const {
    return "module-pipe-source source_name=mic file=" + (folder_ / "mic.fifo").string() +
           " format=s16le rate=" + std::to_string(kRate) + " channels=" + std::to_string(kChannels);
  }

  int pactl(const std::string& args) const {
    return run("pactl -s unix:" + socket().string() + " " + args);
  }

  // Writes the sound into the pipe source; the server takes it as fast as it is written.
  void feed(const Sound& sound) const {
    int fd = open((folder_ / "mic.fifo").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char* data = reinterpret_cast<const char*>(sound.data());
    size_t left = sound.size() * 2;
    while (left > 0) {
      ssize_t n = write(fd, data, left);
      ASSERT_GT(n, 0);
      data += n;
      left -= static_cast<size_t>(n);
    }
    close(fd);
  }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct Wav {
  size_t samples = 0;
  double rms = 0;  // of the samples, full scale 1
};

Wav read_wav(const Json& answer) {
  Wav wav;
  if (!answer.is_string()) {
    ADD_FAILURE() << "not a take: " << answer.dump();
    return wav;
  }
  Result<std::string> bytes = decode_base64(answer.get<std::string>());
  if (!bytes || bytes->size() < 44 || bytes->compare(0, 4, "RIFF") != 0) {
    ADD_FAILURE() << "not a WAV file";
    return wav;
  }
  wav.samples = (bytes->size() - 44) / 2;
  double sum = 0;
  for (size_t i = 0; i < wav.samples; ++i) {
    int16_t s;
    std::memcpy(&s, bytes->data() + 44 + 2 * i, 2);
    sum += (s / 32767.0) * (s / 32767.0);
  }
  wav.rms = wav.samples ? std::sqrt(sum / static_cast<double>(wav.samples)) : 0;
  return wav;
}

// Sounds take their time through the daemon.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  return tolvy::testing::wait_until(done, timeout);
}

class PulseAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sounds_ = new tolvy::testing::TempFolder("tolvy-audio");
    first_ =
        new Sound(speak(sounds_->path(), "first", "The quick brown fox jumps over the lazy dog."));
    second_ =
        new Sound(speak(sounds_->path(), "second", "Please remind me to call my sister tomorrow."));
  }
  static void TearDownTestSuite() {
    delete sounds_;
    delete first_;
    delete second_;
  }

  void TearDown() override {
    (void)audio::audio_ambient_stop(*audio_);
    daemon_.reset();
  }

  void start_daemon(bool with_mic) {
    daemon_ = std::make_unique<PulseDaemon>(folder_, with_mic);
    ASSERT_TRUE(daemon_->ready()) << "pulseaudio did not start";
  }

  // The command bodies as the page's calls reach them, on the default microphone.
  Result<Json> push_start() {
    return audio::audio_push_start(handle_, audio_, platform::default_audio_host());
  }
  Result<Json> ambient_start() {
    return audio::audio_ambient_start(handle_, audio_, platform::default_audio_host());
  }
  Result<Json> push_stop() { return audio::audio_push_stop(*audio_); }

  size_t count(const std::string& event) {
    size_t n = 0;
    for (const auto& e : handle_->events()) n += e.name == event;
    return n;
  }

  static tolvy::testing::TempFolder* sounds_;
  static Sound* first_;
  static Sound* second_;
  tolvy::testing::TempFolder temp_{"tolvy-audio"};
  const fs::path folder_ = temp_.path();
  std::unique_ptr<PulseDaemon> daemon_;
  std::shared_ptr<shell::FakeAppHandle> handle_ = std::make_shared<shell::FakeAppHandle>();
  std::shared_ptr<AudioState> audio_ = std::make_shared<AudioState>();
};

tolvy::testing::TempFolder* PulseAudioTest::sounds_ = nullptr;
Sound* PulseAudioTest::first_ = nullptr;
Sound* PulseAudioTest::second_ = nullptr;

TEST_F(PulseAudioTest, PushToTalkRecordsTheFedSentence) {
  start_daemon(true);
  ASSERT_TRUE(push_start().ok());
  daemon_->feed(*first_);
  // 10 ms blocks of 480 frames, each 160 samples at 16 kHz.
  const size_t expected = (first_->size() / kChannels / 480) * 160;
  EXPECT_TRUE(eventually([&] { return audio_->samples.get().size() >= expected; }));
  Result<Json> take = push_stop();
  ASSERT_TRUE(take.ok()) << take.error();
  Wav wav = read_wav(*take);
  EXPECT_EQ(wav.samples, expected) << "fed " << seconds_of(*first_) << " s";
  EXPECT_GT(wav.rms, 0.02);
}

TEST_F(PulseAudioTest, AmbientListeningDeliversEachSentence) {
  start_daemon(true);
  ASSERT_TRUE(ambient_start().ok());
  Sound fed = silence(0.5);
  const Sound pause = silence(1.5);
  for (const Sound* part : std::vector<const Sound*>{first_, &pause, second_, &pause}) {
    fed.insert(fed.end(), part->begin(), part->end());
  }
  daemon_->feed(fed);
  // One `hearing` for every 10 ms block.
  const size_t blocks = fed.size() / kChannels / 480;
  EXPECT_TRUE(eventually([&] { return count("hearing") >= blocks; }))
      << count("hearing") << " of " << blocks;
  EXPECT_EQ(count("hearing"), blocks);

  std::vector<Wav> utterances;
  bool heard = false;
  for (const auto& event : handle_->events()) {
    if (event.name == "utterance") utterances.push_back(read_wav(event.payload));
    if (event.name == "hearing" && event.payload.get<bool>()) heard = true;
  }
  EXPECT_TRUE(heard);
  ASSERT_EQ(utterances.size(), 2u);
  // Each holds its sentence (less the speaker's own quiet start and end) with up to 0.04 s of
  // lead-in and the 0.9 s of quiet that ended it.
  for (int i = 0; i < 2; ++i) {
    const double spoken = seconds_of(i == 0 ? *first_ : *second_);
    const double got = utterances[i].samples / 16000.0;
    EXPECT_GT(got, spoken - 0.6 + 0.9) << i;
    EXPECT_LT(got, spoken + 0.05 + 0.9) << i;
    EXPECT_GT(utterances[i].rms, 0.02) << i;
  }
}

TEST_F(PulseAudioTest, NoSourceMeansNoMicrophone) {
  // No server at all, then a server without any source.
  setenv("PULSE_SERVER", ("unix:" + (folder_ / "nothing").string()).c_str(), 1);
  Result<Json> answer = push_start();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "No microphone found");

  start_daemon(false);
  answer = ambient_start();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "No microphone found");
}

TEST_F(PulseAudioTest, UnpluggedMicrophoneReportsAndTheNextStartTriesAgain) {
  start_daemon(true);
  ASSERT_TRUE(ambient_start().ok());
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(daemon_->pactl("unload-module module-pipe-source"), 0);
  std::this_thread::sleep_for(1s);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind("audio error: ", 0), 0u) << errors;
  // The session stays until the next stop or start; that start finds no microphone.
  Result<Json> again = ambient_start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No microphone found");

  ASSERT_EQ(daemon_->pactl("load-module " + daemon_->mic_module() + " >/dev/null"), 0);
  ASSERT_EQ(daemon_->pactl("set-default-source mic"), 0);
  ASSERT_TRUE(push_start().ok());
  daemon_->feed(*second_);
  EXPECT_TRUE(eventually([&] { return audio_->samples.get().size() >= 16000; }));
  EXPECT_GT(read_wav(*push_stop()).samples, 16000u);
}

}  // namespace
}  // namespace tolvy
