// The X11 CLIPBOARD selection. X keeps no clipboard contents itself: the owner serves each
// program that pastes, so a thread of ours owns the selection on its own connection and serves
// it for as long as the text is ours (until another program takes the clipboard).
//
// XCB rather than Xlib: its errors come back per request, so a paste window that vanishes
// mid-transfer cannot reach a process-wide error handler.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "platform/clipboard.h"

namespace tolvy::platform {
namespace {

// Larger answers go out in pieces of this size (the INCR protocol), well under any server's
// request limit.
constexpr size_t kChunk = 256 * 1024;
// How long the server may take to tell the time that ownership needs, and how long a call waits
// for the serving thread; the first is shorter, so the thread answers a call before it gives up.
constexpr auto kHandshakeLimit = std::chrono::milliseconds(1000);
constexpr auto kCallLimit = std::chrono::seconds(2);

struct Atoms {
  xcb_atom_t clipboard, targets, timestamp, multiple, incr, utf8, string, text, text_plain_utf8,
      text_plain, stamp;
};

xcb_atom_t intern(xcb_connection_t* conn, const char* name) {
  auto cookie = xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// Text as Latin-1 for the old STRING target; characters outside it become "?".
std::string latin1(std::string_view utf8) {
  std::string out;
  for (char32_t c : to_utf32(utf8)) out += c <= 0xFF ? static_cast<char>(c) : '?';
  return out;
}

class X11Clipboard : public Clipboard {
 public:
  ~X11Clipboard() override {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (wake_ >= 0) close(wake_);
    for (xcb_generic_event_t* event : deferred_) std::free(event);
    if (conn_ != nullptr) xcb_disconnect(conn_);
  }

  ClipboardResult set_text(std::string_view text) override {
    if (!start()) return ClipboardResult::kFailed;
    std::unique_lock lock(mutex_);
    // Each call has its number: the answer to an earlier call that gave up never counts as this
    // one's.
    uint64_t call = ++calls_;
    request_ = Request{call, std::string(text)};
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    // The serving thread answers within a round trip to the server; a server that stops
    // answering fails the call rather than the event loop.
    if (!answered_.wait_for(lock, kCallLimit, [&] { return outcome_ && outcome_->call == call; })) {
      if (request_ && request_->call == call) request_.reset();
      return ClipboardResult::kFailed;
    }
    return outcome_->result;
  }

 private:
  struct Request {
    uint64_t call;
    std::string text;
  };
  struct Outcome {
    uint64_t call;
    ClipboardResult result;
  };
  struct Transfer {  // one paste sent in pieces
    xcb_window_t requestor;
    xcb_atom_t property, type;
    std::string data;
    size_t sent = 0;
  };

  bool start() {
    if (conn_ != nullptr) return !xcb_connection_has_error(conn_);
    int screen_number = 0;
    conn_ = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(conn_)) return false;
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return false;
    window_ = xcb_generate_id(conn_);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    atoms_ = {intern(conn_, "CLIPBOARD"),
              intern(conn_, "TARGETS"),
              intern(conn_, "TIMESTAMP"),
              intern(conn_, "MULTIPLE"),
              intern(conn_, "INCR"),
              intern(conn_, "UTF8_STRING"),
              XCB_ATOM_STRING,
              intern(conn_, "TEXT"),
              intern(conn_, "text/plain;charset=utf-8"),
              intern(conn_, "text/plain"),
              intern(conn_, "_TOLVY_CLIPBOARD_TIME")};
    xcb_flush(conn_);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  void serve() {
    for (;;) {
      while (xcb_generic_event_t* event = next_event()) {
        handle(event);
        std::free(event);
      }
      xcb_flush(conn_);
      pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (xcb_connection_has_error(conn_)) {
        std::lock_guard lock(mutex_);
        if (request_) answer(request_->call, ClipboardResult::kFailed);
        return;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        (void)!read(wake_, &count, sizeof count);
        std::optional<Request> request;
        {
          std::lock_guard lock(mutex_);
          if (stopping_) return;
          request = std::move(request_);
          request_.reset();
        }
        if (request) {
          ClipboardResult result = take_ownership(std::move(request->text));
          std::lock_guard lock(mutex_);
          answer(request->call, result);
        }
      }
    }
  }

  xcb_generic_event_t* next_event() {
    if (!deferred_.empty()) {
      xcb_generic_event_t* event = deferred_.front();
      deferred_.pop_front();
      return event;
    }
    return xcb_poll_for_event(conn_);
  }

  // With mutex_ held.
  void answer(uint64_t call, ClipboardResult result) {
    outcome_ = Outcome{call, result};
    answered_.notify_all();
  }

  // The next event within the time left, or none.
  xcb_generic_event_t* wait_for_event(std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) return event;
      if (xcb_connection_has_error(conn_)) return nullptr;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return nullptr;
    }
  }

  ClipboardResult take_ownership(std::string text) {
    // Ownership needs a real server time (not CurrentTime): an empty append to our own window
    // yields a property event that carries one.
    xcb_change_property(conn_, XCB_PROP_MODE_APPEND, window_, atoms_.stamp, XCB_ATOM_STRING, 8, 0,
                        nullptr);
    xcb_flush(conn_);
    std::optional<xcb_timestamp_t> time;
    // A server that does not answer in time fails this call; the thread goes on serving.
    auto until = std::chrono::steady_clock::now() + kHandshakeLimit;
    while (xcb_generic_event_t* event = wait_for_event(until)) {
      auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
      if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && notify->window == window_ &&
          notify->atom == atoms_.stamp) {
        time = notify->time;
        std::free(event);
        break;
      }
      deferred_.push_back(event);
    }
    if (!time || xcb_connection_has_error(conn_)) return ClipboardResult::kFailed;
    xcb_set_selection_owner(conn_, window_, atoms_.clipboard, *time);
    auto cookie = xcb_get_selection_owner(conn_, atoms_.clipboard);
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(conn_, cookie, nullptr);
    if (reply == nullptr) return ClipboardResult::kFailed;
    bool ours = reply->owner == window_;
    std::free(reply);
    if (!ours) return ClipboardResult::kBusy;
    text_ = std::move(text);
    owned_since_ = *time;
    return ClipboardResult::kPlaced;
  }

  void handle(xcb_generic_event_t* event) {
    switch (event->response_type & 0x7F) {
      case XCB_SELECTION_REQUEST:
        serve_request(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR:
        // Another program took the clipboard: the text is no longer ours to give.
        if (reinterpret_cast<xcb_selection_clear_event_t*>(event)->selection == atoms_.clipboard) {
          text_.reset();
        }
        break;
      case XCB_PROPERTY_NOTIFY:
        continue_transfer(*reinterpret_cast<xcb_property_notify_event_t*>(event));
        break;
      case XCB_DESTROY_NOTIFY:
        drop_transfers(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
        break;
      case 0:  // an error: a paste window that went away before its piece could be written
        drop_transfers(reinterpret_cast<xcb_generic_error_t*>(event)->resource_id);
        break;
      default:  // events we did not ask for
        break;
    }
  }

  void serve_request(const xcb_selection_request_event_t& request) {
    xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    bool served = false;
    if (text_ && request.selection == atoms_.clipboard &&
        (request.time == XCB_CURRENT_TIME || request.time >= owned_since_)) {
      served = answer_target(request.requestor, property, request.target);
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = served ? property : XCB_ATOM_NONE;
    xcb_send_event(conn_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
  }

  bool answer_target(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target) {
    if (target == atoms_.targets) {
      xcb_atom_t list[] = {atoms_.targets,    atoms_.timestamp, atoms_.utf8, atoms_.text_plain_utf8,
                           atoms_.text_plain, atoms_.string,    atoms_.text};
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          sizeof list / sizeof list[0], list);
      return true;
    }
    if (target == atoms_.timestamp) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32,
                          1, &owned_since_);
      return true;
    }
    std::string data;
    xcb_atom_t type = target;
    if (target == atoms_.utf8 || target == atoms_.text_plain_utf8) {
      data = *text_;
    } else if (target == atoms_.text) {
      data = *text_;
      type = atoms_.utf8;
    } else if (target == atoms_.string || target == atoms_.text_plain) {
      data = latin1(*text_);
    } else {
      return false;  // MULTIPLE and other conversions are refused; pasting programs fall back
    }
    if (data.size() <= kChunk) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                          static_cast<uint32_t>(data.size()), data.data());
      return true;
    }
    // The window's end also ends its paste.
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, requestor, XCB_CW_EVENT_MASK, &mask);
    uint32_t size = static_cast<uint32_t>(data.size());
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1,
                        &size);
    transfers_.push_back({requestor, property, type, std::move(data)});
    return true;
  }

  // The requestor deleted the property: it has taken the previous piece and wants the next. An
  // empty piece ends the transfer.
  void continue_transfer(const xcb_property_notify_event_t& event) {
    if (event.state != XCB_PROPERTY_DELETE) return;
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != event.window || it->property != event.atom) continue;
      size_t n = std::min(kChunk, it->data.size() - it->sent);
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                          static_cast<uint32_t>(n), it->data.data() + it->sent);
      it->sent += n;
      if (n == 0) {
        uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(conn_, it->requestor, XCB_CW_EVENT_MASK, &none);
        transfers_.erase(it);
      }
      return;
    }
  }

  // A paste to a window that is gone is dropped: its text is held for no one.
  void drop_transfers(xcb_window_t window) {
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == window; });
  }

  // Set by start() on the calling thread before the serving thread exists; then the thread's.
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
  Atoms atoms_{};
  int wake_ = -1;
  std::thread thread_;

  // The serving thread's own.
  std::optional<std::string> text_;
  xcb_timestamp_t owned_since_ = 0;
  std::vector<Transfer> transfers_;
  std::deque<xcb_generic_event_t*> deferred_;

  std::mutex mutex_;
  std::condition_variable answered_;
  uint64_t calls_ = 0;              // guarded by mutex_
  std::optional<Request> request_;  // guarded by mutex_
  std::optional<Outcome> outcome_;  // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
};

}  // namespace

std::unique_ptr<Clipboard> Clipboard::create() { return std::make_unique<X11Clipboard>(); }

}  // namespace tolvy::platform
