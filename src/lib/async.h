// The async runtime: a few worker threads for command tasks and a pool for blocking jobs.
//
// Workers run short pieces of work only (decoding a call, handing a job on, answering); every
// wait on the system belongs in a blocking job, so a slow capture or a long SSH command never
// holds up other commands. The pool grows when all its threads are busy and lets a thread go
// after it has been idle for a while.
//
// Thread: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "base/result.h"

namespace tolvy {

// A one-shot function for the blocking pool: a value to be written as JSON, or an error text.
// It runs to its end on a pool thread; nothing cancels it once started. An exception thrown out
// of it ends only that job (a panic).
using Job = std::function<Result<Json>()>;

// Why a job gave no outcome: it panicked, or it was dropped before it ran.
struct JoinError {
  enum class Kind { kPanic, kCancelled };
  uint64_t id = 0;  // the runtime's id of the job
  Kind kind = Kind::kPanic;
  std::optional<std::string> message;  // a panic's text, when it carried one

  // "task {id} panicked with message {quoted}", "task {id} panicked", "task {id} was cancelled".
  std::string text() const;
};

// The end of a job: its own outcome, or the runtime's failure to give one.
using Joined = std::variant<Result<Json>, JoinError>;

class AsyncRuntime {
 public:
  struct Options {
    size_t workers = 2;
    size_t max_blocking_threads = 512;
    std::chrono::milliseconds keep_alive{10000};  // how long an idle pool thread waits for work
  };

  AsyncRuntime();
  explicit AsyncRuntime(Options options);
  // Shuts down (see shutdown()) and joins every thread.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // The process-wide runtime, started at first use and never torn down: the process ends with
  // _exit, and a job still running then must not be waited for.
  static AsyncRuntime& shared();

  // Runs `work` on a worker thread, never inline. An exception out of it is dropped.
  void spawn(std::function<void()> work);

  // Runs `job` on the blocking pool; then `done` runs on a worker with how the job ended. `done`
  // runs exactly once, also for a job that panicked or was dropped. Returns the job's id.
  uint64_t spawn_blocking(Job job, std::function<void(Joined)> done);

  // Stops taking new work: jobs still queued are dropped and reported cancelled at once; running
  // jobs finish and their `done` runs; then every thread ends. Work spawned afterwards is
  // dropped (a job is reported cancelled, on the calling thread). Idempotent. Never from one of
  // the runtime's own threads, which it joins.
  void shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvy
