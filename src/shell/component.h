// A component of the shell: a named part (single-instance hand-off, HTTP requests, opener, ...)
// that the shell initialises in registration order, whose operations the pages call by the
// component's name, and which may watch navigations and add scripts to the program's pages.
//
// Thread: every method runs on the event-loop thread (init on the main thread before the loop
// runs); a PageReply may be answered from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/url.h"
#include "shell/window.h"

namespace tolvy::shell {

// Answers one call of a page exactly once, from any thread; later answers are dropped.
class PageReply {
 public:
  using Send = std::function<void(Result<Json>)>;
  explicit PageReply(Send send) : state_(std::make_shared<State>()) {
    state_->send = std::move(send);
  }

  void answer(Result<Json> result) const {
    if (state_->answered.exchange(true)) return;
    state_->send(std::move(result));
  }
  bool answered() const { return state_->answered; }

 private:
  struct State {
    Send send;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

struct ComponentCall {
  std::string operation;
  Json args = Json::object();
  std::shared_ptr<Window> window;  // the calling page's window
  std::shared_ptr<AppHandle> app;
  PageReply reply;
};

class Component {
 public:
  virtual ~Component() = default;

  // The identifier: the component's name in the shell and in the page's calls.
  virtual std::string_view name() const = 0;

  // When the shell is built, in registration order, before any window exists. An error ends the
  // start ("error while running Tolvy").
  virtual Result<void> init(AppHandle& app) {
    (void)app;
    return {};
  }

  // Scripts put into every page of the program's own files before the page's own scripts run.
  // They reach the shell through `window.__TOLVY__` (see the page glue).
  virtual std::vector<std::string> page_scripts() const { return {}; }

  // Before any navigation of any web view of the program; false cancels it.
  virtual bool on_navigation(Window& window, const Url& url) {
    (void)window;
    (void)url;
    return true;
  }

  // An operation a page calls; false when the component has no operation of that name. The
  // capability check has passed.
  virtual bool call(ComponentCall& call) {
    (void)call;
    return false;
  }

  // Before the process ends to make room for a new instance of the program (restart, update),
  // and when that instance could not be started after all.
  virtual void before_restart() {}
  virtual void after_failed_restart() {}
};

}  // namespace tolvy::shell
