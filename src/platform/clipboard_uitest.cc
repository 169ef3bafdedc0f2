// The X11 clipboard on an Xvfb server, read back by xclip as another program would paste it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/testing/scoped_env.h"
#include "base/testing/wait.h"
#include "platform/clipboard.h"
#include "platform/system_testing.h"
#include "platform/virtual_desktop.h"

namespace tolvy::platform {
namespace {

using namespace std::chrono_literals;

// What a paste of `target` gives, through xclip; "<failed>" when xclip fails.
std::string paste(const std::string& target = "UTF8_STRING") {
  std::string command = "timeout 10 xclip -selection clipboard -o -t '" + target + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  return pclose(pipe) == 0 ? out : "<failed>";
}

// A pasting program done by hand, to leave a paste half-way: a connection and a window of its
// own, taking the text in pieces as large pastes come.
class Paster {
 public:
  Paster() : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    window_ = xcb_generate_id(c_);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, xcb_setup_roots_iterator(setup).data->root,
                      0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &mask);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    incr_ = atom("INCR");
    property_ = atom("TOLVY_TEST_PASTE");
  }
  ~Paster() { xcb_disconnect(c_); }

  uint32_t window() const { return window_; }
  bool exists(uint32_t window) {
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
    free(reply);
    return reply != nullptr;
  }

  // Asks for the clipboard's text; true when it comes in pieces.
  bool ask() {
    xcb_convert_selection(c_, window_, clipboard_, utf8_, property_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    while (xcb_generic_event_t* event = xcb_wait_for_event(c_)) {
      bool notified = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
      free(event);
      if (notified) break;
    }
    std::string first = take(&incremental_);
    received_ = incremental_ ? "" : first;
    return incremental_;
  }

  // Takes up to `pieces` more pieces (all when negative); true once the last, empty one came.
  bool receive(int pieces = -1) {
    for (int i = 0; pieces < 0 || i < pieces; ++i) {
      while (xcb_generic_event_t* event = xcb_wait_for_event(c_)) {
        auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
        bool piece = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                     notify->atom == property_ && notify->state == XCB_PROPERTY_NEW_VALUE;
        free(event);
        if (piece) break;
      }
      std::string data = take(nullptr);
      if (data.empty()) return true;
      received_ += data;
    }
    return false;
  }

  const std::string& received() const { return received_; }

 private:
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t found = reply->atom;
    free(reply);
    return found;
  }

  // Reads and deletes the property; the deletion asks for the next piece.
  std::string take(bool* incremental) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24),
        nullptr);
    std::string data;
    if (reply != nullptr) {
      if (incremental != nullptr) *incremental = reply->type == incr_;
      data.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                  static_cast<size_t>(xcb_get_property_value_length(reply)));
      free(reply);
    }
    xcb_flush(c_);
    return data;
  }

  xcb_connection_t* c_;
  xcb_window_t window_;
  xcb_atom_t clipboard_, utf8_, incr_, property_;
  bool incremental_ = false;
  std::string received_;
};

// Stands between one X client and the server on a display of its own (TCP on loopback) and
// passes the server's messages on as it is told: all, or held back after a message of one kind
// until released one by one.
class HoldingProxy {
 public:
  explicit HoldingProxy(const std::string& server_display) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (display_ = 300; display_ < 900; ++display_) {
      address.sin_port = htons(static_cast<uint16_t>(6000 + display_));
      if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    }
    listen(listener_, 1);
    server_path_ = "/tmp/.X11-unix/X" + server_display.substr(server_display.find(':') + 1);
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingProxy() {
    stopping_ = true;
    thread_.join();
    close(listener_);
  }

  std::string display() const { return "127.0.0.1:" + std::to_string(display_); }

  // From now on, holds everything after the next message of this kind.
  void hold_after(uint8_t kind) {
    std::lock_guard lock(mutex_);
    hold_after_ = kind;
  }
  void release(int messages) {
    std::lock_guard lock(mutex_);
    allowed_ += messages;
  }
  void pass_all() {
    std::lock_guard lock(mutex_);
    hold_after_ = 0;
    allowed_ = -1;
  }

 private:
  void run() {
    pollfd accepting{listener_, POLLIN, 0};
    while (!stopping_ && poll(&accepting, 1, 50) <= 0) {
    }
    if (stopping_) return;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server_path_.c_str(), sizeof address.sun_path - 1);
    connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::string from_server;
    size_t setup_left = 0;  // the connection's setup answer comes first, in one piece
    bool setup_done = false;
    char buffer[65536];
    while (!stopping_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 20) < 0) break;
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        (void)!write(server, buffer, static_cast<size_t>(n));
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(server, buffer, sizeof buffer);
        if (n <= 0) break;
        from_server.append(buffer, static_cast<size_t>(n));
      }
      if (!setup_done && from_server.size() >= 8) {
        setup_left = 8 + 4 * static_cast<size_t>(*reinterpret_cast<uint16_t*>(&from_server[6]));
        if (from_server.size() < setup_left) continue;
        (void)!write(client, from_server.data(), setup_left);
        from_server.erase(0, setup_left);
        setup_done = true;
      }
      while (setup_done && from_server.size() >= 32) {
        uint8_t kind = static_cast<uint8_t>(from_server[0]) & 0x7f;
        size_t size = 32;
        // Replies and generic events carry a length of their own.
        if (kind == 1 || kind == 35) size += 4 * *reinterpret_cast<uint32_t*>(&from_server[4]);
        if (from_server.size() < size) break;
        std::lock_guard lock(mutex_);
        if (allowed_ == 0) break;
        (void)!write(client, from_server.data(), size);
        from_server.erase(0, size);
        if (allowed_ > 0) --allowed_;
        if (hold_after_ != 0 && kind == hold_after_) {
          hold_after_ = 0;
          allowed_ = 0;
        }
      }
    }
    close(client);
    close(server);
  }

  int listener_ = -1;
  int display_ = 0;
  std::string server_path_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  uint8_t hold_after_ = 0;  // guarded by mutex_
  int allowed_ = -1;        // guarded by mutex_; -1 passes all
  std::thread thread_;
};

class ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = VirtualDesktop::start({});
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }
  static inline std::unique_ptr<VirtualDesktop> server_;
};

TEST_F(ClipboardTest, TextStaysOnTheClipboardAfterTheCall) {
  std::unique_ptr<Clipboard> clipboard = Clipboard::create();
  std::string big;
  for (int i = 0; big.size() < 1500000; ++i) big += "line " + std::to_string(i) + " \xC3\xA1\n";
  const std::string texts[] = {"hello", "\xC3\xA1\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x88\x91",
                               "two\nlines\ttab", big};
  for (const std::string& text : texts) {
    ASSERT_EQ(clipboard->set_text(text), ClipboardResult::kPlaced);
    std::string pasted = paste();
    EXPECT_EQ(pasted.size(), text.size());
    EXPECT_TRUE(pasted == text) << text.substr(0, 40);
  }
  EXPECT_EQ(clipboard->set_text(""), ClipboardResult::kPlaced);
  EXPECT_EQ(paste(), "");
}

TEST_F(ClipboardTest, OffersItsTargetsAndLatin1ForOldPrograms) {
  std::unique_ptr<Clipboard> clipboard = Clipboard::create();
  ASSERT_EQ(clipboard->set_text("caf\xC3\xA9 \xE2\x82\xAC"), ClipboardResult::kPlaced);
  std::string targets = paste("TARGETS");
  for (const char* target : {"UTF8_STRING", "STRING", "TARGETS", "text/plain;charset=utf-8"}) {
    EXPECT_NE(targets.find(target), std::string::npos) << targets;
  }
  EXPECT_EQ(paste("STRING"), "caf\xE9 ?");
  EXPECT_EQ(paste("text/plain;charset=utf-8"), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST_F(ClipboardTest, AnotherProgramCanTakeTheClipboardAndGiveItBack) {
  std::unique_ptr<Clipboard> clipboard = Clipboard::create();
  ASSERT_EQ(clipboard->set_text("ours"), ClipboardResult::kPlaced);
  {
    tolvy::testing::Daemon other({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "theirs");
    EXPECT_TRUE(tolvy::testing::wait_until([] { return paste() == "theirs"; }, 10s));
  }
  ASSERT_EQ(clipboard->set_text("ours again"), ClipboardResult::kPlaced);
  EXPECT_EQ(paste(), "ours again");
}

TEST_F(ClipboardTest, AServerThatStopsAnsweringFailsTheCallsAndHoldsNothingUp) {
  auto clipboard = std::make_shared<std::unique_ptr<Clipboard>>(Clipboard::create());
  ASSERT_EQ((*clipboard)->set_text("before"), ClipboardResult::kPlaced);
  ASSERT_EQ(kill(server_->server_pid(), SIGSTOP), 0);
  EXPECT_EQ((*clipboard)->set_text("while stopped"), ClipboardResult::kFailed);
  EXPECT_EQ((*clipboard)->set_text("again"), ClipboardResult::kFailed);
  // Ending the clipboard does not wait on the server.
  auto ended = std::async(std::launch::async, [clipboard] { clipboard->reset(); });
  bool in_time = ended.wait_for(5s) == std::future_status::ready;
  ASSERT_EQ(kill(server_->server_pid(), SIGCONT), 0);
  EXPECT_TRUE(in_time) << "the serving thread was still waiting for the stopped server";
  ended.wait();

  // Each call is answered for itself once the server is back.
  std::unique_ptr<Clipboard> fresh = Clipboard::create();
  ASSERT_EQ(fresh->set_text("after"), ClipboardResult::kPlaced);
  EXPECT_EQ(paste(), "after");
}

// The server gives a new program the numbers of one that ended, so the next paste may come from
// a window of the same number: it gets its own text, never the rest of the vanished one's.
TEST_F(ClipboardTest, APasteWhoseWindowVanishesIsDroppedAndTheNextGetsItsOwnText) {
  std::unique_ptr<Clipboard> clipboard = Clipboard::create();
  std::string big;
  for (int i = 0; big.size() < 1200000; ++i) big += "piece " + std::to_string(i) + "\n";
  ASSERT_EQ(clipboard->set_text(big), ClipboardResult::kPlaced);

  Paster onlooker;
  uint32_t vanished = 0;
  {
    Paster first;
    ASSERT_TRUE(first.ask());
    EXPECT_FALSE(first.receive(2));  // half-way through, then the program ends
    vanished = first.window();
  }
  ASSERT_TRUE(tolvy::testing::wait_until([&] { return !onlooker.exists(vanished); }, 10s));
  auto next = std::make_unique<Paster>();
  ASSERT_EQ(next->window(), vanished) << "the server gave the next program other numbers";
  ASSERT_TRUE(next->ask());
  EXPECT_TRUE(next->receive());
  EXPECT_EQ(next->received().size(), big.size());
  EXPECT_TRUE(next->received() == big) << next->received().substr(0, 40);

  // And the clipboard goes on serving.
  next.reset();
  ASSERT_EQ(clipboard->set_text("after"), ClipboardResult::kPlaced);
  EXPECT_EQ(paste(), "after");
}

// An answer that comes after its call gave up is that call's: the next call waits for its own.
TEST_F(ClipboardTest, ALateAnswerIsNeverTakenForTheNextCalls) {
  HoldingProxy proxy(server_->display());
  std::unique_ptr<Clipboard> clipboard;
  {
    tolvy::testing::ScopedEnv env;
    env.set("DISPLAY", proxy.display());
    clipboard = Clipboard::create();
    ASSERT_EQ(clipboard->set_text("first"), ClipboardResult::kPlaced);
  }
  // The next call's handshake gets through, the answer on its ownership does not: the call
  // gives up while the clipboard still waits for it.
  proxy.hold_after(XCB_PROPERTY_NOTIFY);
  EXPECT_EQ(clipboard->set_text("second"), ClipboardResult::kFailed);
  auto third = std::async(std::launch::async, [&] { return clipboard->set_text("third"); });
  std::this_thread::sleep_for(300ms);  // the third call is waiting when the late answer comes
  proxy.release(1);
  // The late answer (the second text is placed) is not the third call's, whose own handshake
  // is held back again and fails.
  EXPECT_EQ(third.get(), ClipboardResult::kFailed);
  proxy.pass_all();
  EXPECT_EQ(paste(), "second");
  EXPECT_EQ(clipboard->set_text("fourth"), ClipboardResult::kPlaced);
  EXPECT_EQ(paste(), "fourth");
  clipboard.reset();
}

TEST_F(ClipboardTest, WithoutADisplayTheTextCannotBePlaced) {
  std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  EXPECT_EQ(Clipboard::create()->set_text("x"), ClipboardResult::kFailed);
  setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace tolvy::platform
