#include "ssh/ssh.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/child_process.h"
#include "platform/folders.h"

namespace tolvy::ssh {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollPause = 80ms;
constexpr int32_t kKilledCode = 1;
// Each reader keeps a little more than the cut needs, so a cut text is known to be cut and its
// last character can be found; the rest is read and dropped, never held.
constexpr size_t kKeptBytes = kMaxOutput + 8;
// Once the client's group has been ended, its pipes close at once unless a process that left the
// group holds them; the readers are not waited for longer than this after that.
constexpr auto kReaderGrace = 2s;

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view(".-_:[]").find(c) != std::string_view::npos;
}

// The bytes of one output pipe, read until every writer has closed it or the job gives up.
struct Drained {
  std::string kept;
  size_t total = 0;
};

void pipe_reader_thread(platform::OutputPipe& pipe, Drained& drained,
                        const std::atomic<bool>& abandon) {
  char buffer[65536];
  while (!abandon) {
    Result<std::optional<size_t>> got = pipe.read(buffer, sizeof buffer, 100ms);
    if (!got) return;  // a read error keeps what came before it
    if (!*got) continue;
    if (**got == 0) return;
    size_t keep = std::min(**got, kKeptBytes - std::min(kKeptBytes, drained.kept.size()));
    drained.kept.append(buffer, keep);
    drained.total += **got;
  }
}

std::string output_text(const Drained& drained) {
  return cap_output(decode_utf8_lossy(drained.kept));
}

}  // namespace

Json ssh_result_json(const SshResult& result) {
  Json out = Json::object();
  out["code"] = result.code ? Json(*result.code) : Json(nullptr);
  out["stdout"] = result.out;
  out["stderr"] = result.err;
  out["timed_out"] = result.timed_out;
  return out;
}

bool valid_host_or_user(std::string_view text) {
  if (text.empty() || text[0] == '-') return false;
  return std::all_of(text.begin(), text.end(), allowed);
}

std::vector<std::string> ssh_arguments(const Target& target, const std::string& command,
                                       const std::optional<std::filesystem::path>& profile) {
  std::vector<std::string> args = {"-o", "BatchMode=yes",
                                   "-o", "ConnectTimeout=10",
                                   "-o", "StrictHostKeyChecking=accept-new",
                                   "-o", "ServerAliveInterval=15",
                                   "-p", std::to_string(target.port.value_or(22))};
  if (target.identity && !trim_white_space(*target.identity).empty()) {
    std::string key = *target.identity;
    if (key.starts_with("~/") && profile) key = (*profile / key.substr(2)).string();
    args.insert(args.end(), {"-i", key, "-o", "IdentitiesOnly=yes"});
  }
  // "--" ends the options: nothing after it is read as one, whatever the host or command.
  args.insert(args.end(), {target.user + "@" + target.host, "--", command});
  return args;
}

std::chrono::seconds ssh_time_limit(std::optional<uint64_t> timeout) {
  if (!timeout) return 120s;
  return std::chrono::seconds(std::clamp<uint64_t>(*timeout, 5, 900));
}

std::string cap_output(std::string text) {
  if (text.size() <= kMaxOutput) return text;
  text.resize(floor_char_boundary(text, kMaxOutput));
  text += kCutMarker;
  return text;
}

Result<SshResult> run_ssh_task(const Target& target, const std::string& command,
                               std::optional<uint64_t> timeout) {
  if (!valid_host_or_user(target.host) || !valid_host_or_user(target.user)) {
    return fail("Invalid host or user.");
  }
  auto started = [&]() -> Result<std::unique_ptr<platform::ChildProcess>> {
    std::optional<std::filesystem::path> program = platform::find_program("ssh");
    if (!program) return fail("program not found");
    Result<std::filesystem::path> home = platform::known_folder(platform::KnownFolder::kProfile);
    std::optional<std::filesystem::path> profile;
    if (home) profile = *home;
    return platform::ChildProcess::start(*program, ssh_arguments(target, command, profile));
  }();
  if (!started) {
    return fail("Couldn't start ssh (" + started.error() + "). Is the OpenSSH client installed?");
  }
  platform::ChildProcess& child = **started;

  std::unique_ptr<platform::OutputPipe> out_pipe = child.take_output();
  std::unique_ptr<platform::OutputPipe> err_pipe = child.take_errors();
  Drained out, err;
  std::atomic<bool> abandon{false};
  std::atomic<int> readers_done{0};
  std::thread out_reader, err_reader;
  try {
    out_reader = std::thread([&] {
      pipe_reader_thread(*out_pipe, out, abandon);
      ++readers_done;
    });
    err_reader = std::thread([&] {
      pipe_reader_thread(*err_pipe, err, abandon);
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

  SshResult result;
  const auto deadline = std::chrono::steady_clock::now() + ssh_time_limit(timeout);
  for (;;) {
    Result<std::optional<int64_t>> ended = child.try_wait();
    if (!ended) {
      abandon = true;
      join_readers();
      return ended.failure();
    }
    if (*ended) {
      result.code = static_cast<int32_t>(**ended);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The whole group goes, so no helper of the client keeps the pipes open.
      platform::ChildProcess::Ended killed = child.kill_and_wait();
      if (killed.code) {
        result.code = killed.killed ? kKilledCode : static_cast<int32_t>(*killed.code);
      }
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPollPause);
  }

  // Helpers of the client may hold its pipes after it ended: their output is the command's too,
  // so the readers are waited for up to the time limit, and then the helpers go.
  auto wait_for_readers = [&](std::chrono::steady_clock::time_point until) {
    while (readers_done < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
  };
  if (!result.timed_out) wait_for_readers(deadline);
  if (readers_done < 2) {
    if (!result.timed_out) {
      child.kill_group();
      result.timed_out = true;
    }
    wait_for_readers(std::chrono::steady_clock::now() + kReaderGrace);
  }
  abandon = true;
  join_readers();
  result.out = output_text(out);
  result.err = output_text(err);
  return result;
}

}  // namespace tolvy::ssh
