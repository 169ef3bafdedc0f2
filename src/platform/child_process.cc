// The run of a child with a time limit, over the system's ChildProcess and OutputPipe.
#include "platform/child_process.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace tolvy::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollPause = 80ms;
// Once the child's group has been ended, its pipes close at once unless a process that left the
// group holds them; the readers are not waited for longer than this after that.
constexpr auto kReaderGrace = 2s;

// Reads until every writer has closed the pipe, a read fails (what came before it stays) or the
// run gives up.
void drain(OutputPipe& pipe, std::string& kept, size_t kept_bytes,
           const std::atomic<bool>& abandon) {
  char buffer[65536];
  while (!abandon) {
    Result<std::optional<size_t>> got = pipe.read(buffer, sizeof buffer, 100ms);
    if (!got) return;
    if (!*got) continue;
    if (**got == 0) return;
    kept.append(buffer, std::min(**got, kept_bytes - std::min(kept_bytes, kept.size())));
  }
}

}  // namespace

Result<ChildRun> run_to_end(ChildProcess& child, std::chrono::milliseconds limit,
                            size_t kept_bytes) {
  std::unique_ptr<OutputPipe> out_pipe = child.take_output();
  std::unique_ptr<OutputPipe> err_pipe = child.take_errors();
  if (!out_pipe || !err_pipe) return fail("the child's output has already been taken");
  ChildRun run;
  std::atomic<bool> abandon{false};
  std::atomic<int> readers_done{0};
  std::thread out_reader, err_reader;
  try {
    out_reader = std::thread([&] {
      drain(*out_pipe, run.out, kept_bytes, abandon);
      ++readers_done;
    });
    err_reader = std::thread([&] {
      drain(*err_pipe, run.err, kept_bytes, abandon);
      ++readers_done;
    });
  } catch (const std::system_error&) {
    abandon = true;
    if (out_reader.joinable()) out_reader.join();
    return fail("failed to spawn thread");  // the child ends with its owner
  }
  auto join_readers = [&] {
    out_reader.join();
    err_reader.join();
  };

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Result<std::optional<int64_t>> ended = child.try_wait();
    if (!ended) {
      abandon = true;
      join_readers();
      return ended.failure();
    }
    if (*ended) {
      run.code = **ended;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The whole group goes, so no helper of the child keeps the pipes open.
      ChildProcess::Ended killed = child.kill_and_wait();
      run.code = killed.code;
      run.killed = killed.killed;
      run.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPollPause);
  }

  // Helpers of the child may hold its pipes after it ended: their output is the child's too, so
  // the readers are waited for up to the time limit, and then the helpers go.
  auto wait_for_readers = [&](std::chrono::steady_clock::time_point until) {
    while (readers_done < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
  };
  if (!run.timed_out) wait_for_readers(deadline);
  if (readers_done < 2) {
    if (!run.timed_out) {
      child.kill_group();
      run.timed_out = true;
    }
    wait_for_readers(std::chrono::steady_clock::now() + kReaderGrace);
  }
  abandon = true;
  join_readers();
  return run;
}

}  // namespace tolvy::platform
