// A child program with its output in pipes, started in a process group of its own so that it
// and every helper it starts can be ended together.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvy::platform {

// The reading end of one of the child's output pipes. Thread: one reader at a time.
class OutputPipe {
 public:
  explicit OutputPipe(int64_t handle) : handle_(handle) {}
  ~OutputPipe();
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // What arrives within `timeout`: the byte count (0 once every writer has closed the pipe), or
  // none when nothing came in time.
  Result<std::optional<size_t>> read(char* buffer, size_t size, std::chrono::milliseconds timeout);

 private:
  int64_t handle_;
};

// Thread: one owner at a time.
class ChildProcess {
 public:
  // Starts `program` (a full path) with `args` (not counting the program), this process's
  // environment and working folder, the null device as its input and a pipe for each of its
  // standard output and error. Nothing is handed to a shell. Fails with the system's message.
  static Result<std::unique_ptr<ChildProcess>> start(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args);
  // A child still running is ended with its group, so none outlives its owner unwatched.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The pipes, each taken once.
  std::unique_ptr<OutputPipe> take_output();
  std::unique_ptr<OutputPipe> take_errors();

  // The exit code once the child has ended (a child ended by a signal: 128 + the signal's
  // number), none while it runs. Fails with the system's message when it cannot be looked at.
  Result<std::optional<int64_t>> try_wait();

  // Ends the child and everything in its process group, then waits for it: true when it was
  // still running until then, with its code; none when the wait fails.
  struct Ended {
    bool killed = false;
    std::optional<int64_t> code;
  };
  Ended kill_and_wait();

  // Ends whatever is left of the child's process group, also after the child itself has ended.
  void kill_group();

 private:
  ChildProcess() = default;
  int64_t pid_ = -1;
  bool reaped_ = false;
  std::unique_ptr<OutputPipe> output_, errors_;
};

// What a child left when it was run to its end or to its time limit.
struct ChildRun {
  // The exit code (128 + the signal's number for a child ended by a signal); none only when the
  // child's status could not be read after it was ended at the limit.
  std::optional<int64_t> code;
  bool killed = false;     // still running at the limit, and ended then
  bool timed_out = false;  // the limit came before the child's end or before its output's end
  std::string out;         // the first `kept_bytes` of the standard output
  std::string err;         // the same of the standard error
};

// Runs a started child to its end within `limit`, collecting both outputs until every writer has
// closed them (helpers the child left behind may still write): at the limit the child and its
// group are ended, and the readers get a short grace to take what is left. Output beyond
// `kept_bytes` is read and dropped, never held. Fails with the system's message when the child
// cannot be watched. Thread: the caller's; two readers of its own run meanwhile.
Result<ChildRun> run_to_end(ChildProcess& child, std::chrono::milliseconds limit,
                            size_t kept_bytes);

// The program of that name in this program's own folder, else in an absolute folder of the PATH
// (the working folder is never searched); none when neither has it.
std::optional<std::filesystem::path> find_program(std::string_view name);

// The program of that name in an absolute folder of the PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace tolvy::platform
