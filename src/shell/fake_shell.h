// An in-memory shell handle for tests: posted work runs on a thread of its own, one job at a
// time, standing in for the event loop; emitted events are recorded.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/app_handle.h"

namespace tolvy::shell {

class FakeAppHandle : public AppHandle {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  FakeAppHandle() : loop_([this] { run(); }) {}
  ~FakeAppHandle() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    loop_.join();
  }

  ManagedState& managed() override { return managed_; }

  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
    }
    wake_.notify_all();
  }

  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    wake_.notify_all();
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until `count` events have been emitted (or `timeout` passes); the events so far.
  std::vector<Event> wait_for_events(size_t count,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    return events_;
  }

  // Whether the calling thread is the stand-in event-loop thread.
  bool on_loop_thread() const { return std::this_thread::get_id() == loop_.get_id(); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      if (work_.empty()) return;
      auto work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  ManagedState managed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  std::vector<Event> events_;
  bool stopping_ = false;
  std::thread loop_;
};

}  // namespace tolvy::shell
