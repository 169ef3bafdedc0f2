#include "lib/async.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvy {
namespace {

// A panic message as the page sees it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned code = c;
    // C1 controls arrive as two UTF-8 bytes, 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(text[++i]);
    } else if (c >= 0x80) {
      out += text[i];
      continue;
    }
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (code < 0x20 || code >= 0x7F) {
          out += "\\u{";
          if (code >= 0x10) out += kHex[code >> 4];
          out += kHex[code & 0xF];
          out += "}";
        } else {
          out += static_cast<char>(code);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string JoinError::text() const {
  std::string task = "task " + std::to_string(id);
  if (kind == Kind::kCancelled) return task + " was cancelled";
  if (message) return task + " panicked with message " + quoted(*message);
  return task + " panicked";
}

struct AsyncRuntime::State {
  struct Item {
    uint64_t id;
    Job job;
    std::function<void(Joined)> done;
  };

  Options options;
  std::atomic<uint64_t> next_id{1};

  std::mutex mutex;
  // Workers.
  std::condition_variable work_ready;
  std::deque<std::function<void()>> work;
  std::vector<std::thread> workers;
  bool workers_stopping = false;  // set once the pool has ended: the queue is drained, then out
  bool workers_gone = false;
  // Blocking pool.
  std::condition_variable job_ready;
  std::deque<Item> jobs;
  std::unordered_map<std::thread::id, std::thread> pool;
  std::vector<std::thread> finished;  // pool threads that left after idling, joined later
  size_t idle = 0;
  bool stopping = false;

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      if (workers_gone) return;
      work.push_back(std::move(fn));
    }
    work_ready.notify_one();
  }

  void worker_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return workers_stopping || !work.empty(); });
      if (work.empty()) return;
      std::function<void()> fn = std::move(work.front());
      work.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A worker outlives whatever one piece of work does.
      }
      fn = nullptr;  // its captures go here, outside the lock
      lock.lock();
    }
  }

  void run_job(Item item) {
    Joined joined = JoinError{item.id, JoinError::Kind::kPanic, std::nullopt};
    try {
      joined = item.job();
    } catch (const std::exception& error) {
      joined = JoinError{item.id, JoinError::Kind::kPanic, std::string(error.what())};
    } catch (const std::string& text) {
      joined = JoinError{item.id, JoinError::Kind::kPanic, text};
    } catch (const char* text) {
      joined = JoinError{item.id, JoinError::Kind::kPanic, std::string(text)};
    } catch (...) {
    }
    item.job = nullptr;
    post([done = std::move(item.done), joined = std::move(joined)]() mutable {
      done(std::move(joined));
    });
  }

  void pool_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      job_ready.wait_for(lock, options.keep_alive, [&] { return stopping || !jobs.empty(); });
      --idle;
      if (stopping || jobs.empty()) break;
      Item item = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      run_job(std::move(item));
      lock.lock();
    }
    // Leaving: hand our own thread object to whoever joins next (shutdown may have taken it).
    auto self = pool.find(std::this_thread::get_id());
    if (self != pool.end()) {
      finished.push_back(std::move(self->second));
      pool.erase(self);
    }
  }

  // Called with the lock held, after a job was queued.
  void grow_pool() {
    if (idle >= jobs.size() || pool.size() >= options.max_blocking_threads) return;
    for (std::thread& done : finished) done.join();  // they have left their loop already
    finished.clear();
    try {
      std::thread thread([this] { pool_loop(); });
      std::thread::id id = thread.get_id();
      pool.emplace(id, std::move(thread));
    } catch (const std::system_error&) {
      // The system refused a thread: the queued job waits for a thread that exists; with none
      // at all it can never run, and it is reported dropped.
      if (pool.empty()) {
        Item item = std::move(jobs.back());
        jobs.pop_back();
        uint64_t id = item.id;
        work.push_back([done = std::move(item.done), id] {
          done(JoinError{id, JoinError::Kind::kCancelled, std::nullopt});
        });
        work_ready.notify_one();
      }
    }
  }
};

AsyncRuntime::AsyncRuntime() : AsyncRuntime(Options{}) {}

AsyncRuntime::AsyncRuntime(Options options) : state_(std::make_unique<State>()) {
  state_->options = options;
  if (state_->options.workers == 0) state_->options.workers = 1;
  if (state_->options.max_blocking_threads == 0) state_->options.max_blocking_threads = 1;
  State* state = state_.get();
  for (size_t i = 0; i < state_->options.workers; ++i) {
    state_->workers.emplace_back([state] { state->worker_loop(); });
  }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

AsyncRuntime& AsyncRuntime::shared() {
  // Deliberately never destroyed (see the header).
  static AsyncRuntime* const runtime = [] {
    Options options;
    unsigned cores = std::thread::hardware_concurrency();
    options.workers = cores >= 8 ? 4 : 2;
    return new AsyncRuntime(options);
  }();
  return *runtime;
}

void AsyncRuntime::spawn(std::function<void()> work) { state_->post(std::move(work)); }

uint64_t AsyncRuntime::spawn_blocking(Job job, std::function<void(Joined)> done) {
  uint64_t id = state_->next_id.fetch_add(1);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      state_->jobs.push_back(State::Item{id, std::move(job), std::move(done)});
      state_->grow_pool();
      state_->job_ready.notify_one();
      return id;
    }
  }
  done(JoinError{id, JoinError::Kind::kCancelled, std::nullopt});
  return id;
}

void AsyncRuntime::shutdown() {
  std::deque<State::Item> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    dropped.swap(state_->jobs);
  }
  state_->job_ready.notify_all();
  for (State::Item& item : dropped) {
    uint64_t id = item.id;
    state_->post([done = std::move(item.done), id] {
      done(JoinError{id, JoinError::Kind::kCancelled, std::nullopt});
    });
  }
  dropped.clear();
  // Running jobs finish; no thread is added once stopping is set, so this list is complete.
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, thread] : state_->pool) threads.push_back(std::move(thread));
    state_->pool.clear();
    for (std::thread& thread : state_->finished) threads.push_back(std::move(thread));
    state_->finished.clear();
  }
  for (std::thread& thread : threads) thread.join();
  {
    std::lock_guard lock(state_->mutex);
    state_->workers_stopping = true;
  }
  state_->work_ready.notify_all();
  for (std::thread& worker : state_->workers) worker.join();
  std::lock_guard lock(state_->mutex);
  state_->workers_gone = true;
}

}  // namespace tolvy
