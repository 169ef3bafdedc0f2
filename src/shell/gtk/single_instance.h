// One instance per user: the first launch holds a lock file and listens on a Unix socket in the
// user's runtime folder, both named from the application identifier ("{id}-sim", "{id}-sic");
// a later launch sends its working folder and arguments over the socket and ends with status 0.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace tolvy::shell::gtk {

// Received messages longer than this are dropped: a hand-off is one line of text.
inline constexpr size_t kMaxHandoffBytes = 64 * 1024;

// The hand-off text: the working folder, then "|" and each argument, then a NUL.
std::string handoff_message(const std::string& working_folder,
                            const std::vector<std::string>& args);

struct Handoff {
  std::string working_folder;
  std::vector<std::string> args;
};
// The message split at "|" (the text up to its NUL); none when it is no valid UTF-8.
std::optional<Handoff> parse_handoff(std::string_view message);

class SingleInstance final : public Component {
 public:
  // `folder`: where the lock and the socket live; the runtime folder when none.
  explicit SingleInstance(SecondInstanceHandler handler,
                          std::optional<std::filesystem::path> folder = std::nullopt);
  ~SingleInstance() override;

  std::string_view name() const override { return "single-instance"; }
  // The first instance starts listening; a later one hands over and ends the process with 0.
  Result<void> init(AppHandle& app) override;
  void before_restart() override { release(); }
  void after_failed_restart() override;

  enum class Claim { kFirst, kRunning };
  // Takes the lock of the identifier when no instance holds it. Exposed for tests, which run
  // both sides in one process.
  Result<Claim> claim(std::string_view identifier);
  // Sends the hand-off to the running instance; false when it could not be delivered in time.
  bool hand_over(const std::string& message) const;
  // Lets go of the socket and the lock.
  void release();

 private:
  Result<void> listen();
  void serve();

  SecondInstanceHandler handler_;
  std::optional<std::filesystem::path> folder_;
  AppHandle* app_ = nullptr;
  std::string identifier_;
  std::filesystem::path lock_path_, socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace tolvy::shell::gtk
