#include "oauth/oauth.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/socket.h"

namespace tolvy::oauth {
namespace {

using Clock_ = std::chrono::steady_clock;

constexpr int kBacklog = 128;
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr size_t kRequestBytes = 8192;
constexpr std::string_view kCallback = "GET /callback";
// A connection gets this long to send its request; it cannot hold the wait meanwhile, as the
// others are served beside it.
constexpr auto kConnectionTime = std::chrono::seconds(10);
// Browsers open spare connections; past this many, the oldest is dropped for a new one.
constexpr size_t kMaxConnections = 16;

constexpr std::string_view kPageHead =
    "<!doctype html><meta charset=utf-8><body style='font:18px -apple-system,Segoe "
    "UI;display:grid;place-items:center;height:90vh'><h2>";

struct Connection {
  platform::Socket socket;
  std::string request;
  Clock_::time_point accepted;
  bool done = false;  // the request is whole, or no more of it will come
};

// The whole request head is read, so closing after the answer never resets a connection with
// unread bytes (which makes browsers drop the page).
bool head_complete(const std::string& request) {
  return request.size() >= kRequestBytes || request.find("\r\n\r\n") != std::string::npos ||
         request.find("\n\n") != std::string::npos;
}

std::string request_line(const std::string& request) {
  std::string text = decode_utf8_lossy(request);
  size_t end = text.find('\n');
  if (end == std::string::npos) return text;
  text.resize(end);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace

std::string decode_query_value(std::string_view raw) {
  return decode_utf8_lossy(percent_decode(raw, true));
}

CallbackQuery parse_callback_query(std::string_view request_line) {
  // The target is the second word; words are separated by runs of white space.
  std::u32string line = to_utf32(request_line);
  std::u32string target;
  int word = 0;
  bool in_word = false;
  for (char32_t c : line) {
    if (is_white_space(c)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      ++word;
    }
    if (word == 2) target += c;
  }
  std::string text = to_utf8(target);
  size_t question = text.find('?');
  std::string_view query = question == std::string::npos
                               ? std::string_view()
                               : std::string_view(text).substr(question + 1);

  CallbackQuery out;
  for (;;) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out[decode_query_value(key)] = decode_query_value(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

namespace {

std::string page_with(std::string_view text) {
  std::string body(kPageHead);
  body += text;
  body += "</h2>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

std::string reply_page(const CallbackQuery& query) {
  return page_with(query.count("code")
                       ? "Connected. You can close this window and go back to Tolvy."
                       : "Sign-in failed.");
}

std::string stray_reply_page() {
  return page_with("This is not the sign-in Tolvy is waiting for. Go back to Tolvy and try again.");
}

struct Receiver::State {
  struct Pending {
    uint16_t port;
    platform::Socket listener;
    Clock_::time_point opened;
  };

  Clock clock;
  Mutex<std::vector<Pending>> pending;
  std::atomic<size_t> waiting{0};  // listeners taken by a wait still under way

  // Closes the listeners that no wait took in time. Called with the lock held.
  void expire(std::vector<Pending>& list) {
    auto now = clock();
    std::erase_if(list, [&](const Pending& p) { return now - p.opened >= kDeadline; });
  }
};

Receiver::Receiver(Clock clock) : state_(std::make_unique<State>()) {
  state_->clock = std::move(clock);
}

Receiver::~Receiver() = default;

Result<uint16_t> Receiver::listen() {
  Result<platform::Socket> listener = platform::Socket::listen_loopback(kBacklog);
  if (!listener) return listener.failure();
  Result<uint16_t> port = listener->local_port();
  if (!port) return port.failure();
  auto list = state_->pending.lock();
  state_->expire(*list);
  if (list->size() + state_->waiting >= kMaxListeners) return fail(std::string(kTooManyListeners));
  list->push_back({*port, std::move(*listener), state_->clock()});
  return *port;
}

size_t Receiver::pending_count() {
  auto list = state_->pending.lock();
  state_->expire(*list);
  return list->size();
}

Result<CallbackQuery> Receiver::wait(uint16_t port, const std::optional<std::string>& state) {
  platform::Socket listener;
  {
    auto list = state_->pending.lock();
    state_->expire(*list);
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const State::Pending& p) { return p.port == port; });
    if (it == list->end()) return fail("unknown port");
    listener = std::move(it->listener);
    list->erase(it);
    ++state_->waiting;  // under the lock, so that a listen() meanwhile counts this one
  }
  struct Done {
    std::atomic<size_t>& waiting;
    ~Done() { --waiting; }
  } done{state_->waiting};

  const auto deadline = state_->clock() + kDeadline;
  std::vector<Connection> connections;
  for (;;) {
    auto now = state_->clock();
    if (now >= deadline) return fail("Sign-in timed out.");

    for (;;) {
      Result<std::optional<platform::Socket>> accepted = listener.accept();
      if (!accepted) return accepted.failure();
      if (!*accepted) break;
      if (connections.size() == kMaxConnections) connections.erase(connections.begin());
      connections.push_back({std::move(**accepted), std::string(), now});
    }

    std::vector<const platform::Socket*> sockets{&listener};
    for (const Connection& c : connections) sockets.push_back(&c.socket);
    auto wait = std::min<Clock_::duration>(kPoll, deadline - now);
    std::vector<bool> ready = platform::wait_readable(
        sockets, std::chrono::duration_cast<std::chrono::milliseconds>(wait));

    now = state_->clock();
    for (size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      if (ready[i + 1]) {
        char buffer[kRequestBytes];
        Result<std::optional<size_t>> got =
            c.socket.receive(buffer, kRequestBytes - c.request.size());
        if (!got || (*got && **got == 0)) {
          c.done = true;  // an error or the peer's end: what came is all there is
        } else if (*got) {
          c.request.append(buffer, **got);
        }
      }
      if (head_complete(c.request)) c.done = true;
      if (!c.done) continue;

      std::string line = request_line(c.request);
      if (line.size() < kCallback.size() || !line.starts_with(kCallback)) continue;
      CallbackQuery query = parse_callback_query(line);
      auto given = query.find("state");
      if (state && (given == query.end() || given->second != *state)) {
        c.socket.send_nowait(stray_reply_page());
        c.socket.shutdown_send();
        continue;  // closed below with the others done
      }
      c.socket.send_nowait(reply_page(query));
      c.socket.shutdown_send();
      return query;
    }
    // Requests that are not the callback (a favicon, a speculative connection) are closed
    // unanswered; so are connections that sent nothing whole in their time.
    std::erase_if(connections, [&](const Connection& c) {
      return c.done || now - c.accepted >= kConnectionTime;
    });
  }
}

Receiver& shared_receiver() {
  static Receiver receiver;
  return receiver;
}

}  // namespace tolvy::oauth
