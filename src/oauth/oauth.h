// The loopback receiver for a browser sign-in: a listener on 127.0.0.1 that the page registers
// as its redirect address, and the wait for the one redirect request that carries the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy::oauth {

// The redirect's query parameters.
using CallbackQuery = std::map<std::string, std::string>;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kDeadline{300};
// Listeners open at once, pending or waited on: each holds a socket until its wait or its
// deadline ends.
inline constexpr size_t kMaxListeners = 16;
inline constexpr std::string_view kTooManyListeners =
    "Too many sign-ins are waiting for the browser; finish one, or wait five minutes.";

// One raw key or value of a query: "+" is a space, "%" and two hexadecimal digits one byte,
// every other byte (a "%" without two digits after it included) itself; then the bytes as UTF-8
// with each invalid sequence replaced by U+FFFD.
std::string decode_query_value(std::string_view raw);

// The parameters of a request line "GET /callback?a=1&b=2 HTTP/1.1": every piece between "&",
// empty ones included, split at its first "=".
CallbackQuery parse_callback_query(std::string_view request_line);

// The whole HTTP answer for the browser: a success page when the query has `code`, else a
// failure page.
std::string reply_page(const CallbackQuery& query);

// The answer to a callback that is not the one waited for (its `state` is another).
std::string stray_reply_page();

// The pending listeners and the waits on them. Thread: any; the lock of the pending list is
// held only to add or take a listener.
class Receiver {
 public:
  explicit Receiver(Clock clock = std::chrono::steady_clock::now);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Opens a listener on 127.0.0.1 with a port of the system's choosing and keeps it pending.
  // A listener that no wait takes within the deadline is closed. Fails with kTooManyListeners
  // while kMaxListeners are open.
  Result<uint16_t> listen();

  // Takes the pending listener of `port` and waits up to the deadline for a request whose line
  // begins "GET /callback"; answers it with the reply page and gives its query. Other requests
  // are closed unanswered. With `state`, a callback whose `state` parameter is not that one (any
  // local program can connect, and would end the sign-in) gets stray_reply_page() and the wait
  // goes on. The listener is closed when the wait ends. Errors: "unknown port", "Sign-in timed
  // out.", the socket's message.
  Result<CallbackQuery> wait(uint16_t port, const std::optional<std::string>& state = {});

  size_t pending_count();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide receiver of the oauth commands.
Receiver& shared_receiver();

// Thread: the event-loop thread.
inline Result<uint16_t> oauth_listen() { return shared_receiver().listen(); }

// The blocking job of the wait; runs on the blocking pool for up to the deadline.
inline Result<CallbackQuery> oauth_wait_task(uint16_t port,
                                             const std::optional<std::string>& state) {
  return shared_receiver().wait(port, state);
}

}  // namespace tolvy::oauth
