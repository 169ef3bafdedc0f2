// Window listing and reading against a fake desktop and a fake accessibility tree.
#include "windows/windows.h"

#include <gtest/gtest.h>

#include "platform/fake_accessibility.h"
#include "platform/fake_capture.h"
#include "windows/internal/collector.h"

namespace tolvy::windows {
namespace {

using platform::ElementKind;
using platform::FakeNode;
using Lines = std::vector<std::string>;

Lines split_lines(const std::string& text) {
  Lines out;
  size_t start = 0;
  if (text.empty()) return out;
  for (;;) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

FakeNode node(std::string name, std::vector<FakeNode> children = {}) {
  return FakeNode::named(std::move(name)).with(std::move(children));
}

TEST(EnumerateWindows, LeavesOutItselfExcludedNamesAndSmallWindows) {
  platform::FakeCaptureSource desktop;
  desktop.add_window(1, "Firefox", "Inbox", {0, 0, 800, 600});
  desktop.add_window(2, "Tolvy Helper", "Tolvy", {0, 0, 800, 600});
  desktop.add_window(3, "my tOLVY notes", "x", {0, 0, 800, 600});
  desktop.add_window(4, "KeePassXC", "Vault", {0, 0, 800, 600});
  desktop.add_window(5, "Exact", "80 by 60", {0, 0, 80, 60});
  desktop.add_window(6, "Narrow", "79 by 60", {0, 0, 79, 60});
  desktop.add_window(7, "Low", "80 by 59", {0, 0, 80, 59});
  desktop.add_window(8, "", "nameless", {0, 0, 800, 600});
  desktop.add_window(9, "Terminal", "", {0, 0, 800, 600}).title.reset();
  desktop.add_window(10, "Files", "Home", {0, 0, 800, 600}).minimized = true;
  desktop.add_window(11, "Own", "mine", {0, 0, 800, 600}).own_process = true;

  auto listed = [&](const std::vector<std::string>& excluded) {
    std::vector<std::string> out;
    for (const WindowInfo& w : enumerate_windows(desktop, excluded)) out.push_back(w.app);
    return out;
  };
  using Apps = std::vector<std::string>;
  EXPECT_EQ(listed({}), (Apps{"Firefox", "KeePassXC", "Exact", "Terminal", "Files"}));
  EXPECT_EQ(listed({"pass", "   "}), (Apps{"Firefox", "Exact", "Terminal", "Files"}));
  // An entry keeps its own white space: " fox" is not in "firefox".
  EXPECT_EQ(listed({" fox", "TERM"}), (Apps{"Firefox", "KeePassXC", "Exact", "Files"}));
  EXPECT_EQ(listed({""}), listed({}));

  std::vector<WindowInfo> windows = enumerate_windows(desktop, {});
  EXPECT_EQ(windows[3].title, "");
  EXPECT_TRUE(windows[4].minimized);
  EXPECT_EQ(window_info_json(windows[0]).dump(),
            R"({"id":1,"app":"Firefox","title":"Inbox","pid":1001,"minimized":false})");

  desktop.windows_error = "the display connection was lost";
  EXPECT_TRUE(enumerate_windows(desktop, {}).empty());
}

class ReadWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_.add_window(1, "Mail", "Drafts", {0, 0, 800, 600});
    desktop_.add_window(2, "Mail", "Archive", {0, 0, 800, 600});
    desktop_.add_window(3, "Browser", "Inbox - Webmail", {0, 0, 800, 600});
    desktop_.add_window(4, "Notes", "Budget", {0, 0, 800, 600});
    // Each window's tree says which window it is.
    for (const auto& window : desktop_.window_list) {
      accessibility_.windows[window.id] = node(*window.title);
    }
    env_.open_capture = [this]() -> Result<std::unique_ptr<platform::CaptureSource>> {
      return std::unique_ptr<platform::CaptureSource>(
          std::make_unique<platform::FakeCaptureSource>(desktop_));
    };
    env_.open_accessibility = [this]() -> Result<std::unique_ptr<platform::Accessibility>> {
      if (accessibility_error_) return fail(*accessibility_error_);
      return std::unique_ptr<platform::Accessibility>(
          std::make_unique<platform::FakeAccessibility>(accessibility_));
    };
    env_.now = [this] { return now_; };
    env_.sleep = [this](std::chrono::milliseconds pause) {
      pauses_.push_back(pause);
      if (between_walks_) between_walks_();
    };
  }

  Result<std::array<std::string, 3>> read(const std::string& app,
                                          std::optional<std::string> title = std::nullopt,
                                          std::vector<std::string> excluded = {}) {
    return read_window_task(app, title, excluded, env_);
  }

  platform::FakeCaptureSource desktop_;
  platform::FakeAccessibility accessibility_;
  std::optional<std::string> accessibility_error_;
  std::chrono::steady_clock::time_point now_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::function<void()> between_walks_;
  ReadEnv env_;
};

TEST_F(ReadWindow, MatchesApplicationThenTitleThenTitleAlone) {
  struct Case {
    const char* app;
    std::optional<std::string> title;
    const char* read;
  };
  const Case cases[] = {
      {"", "inbox", "Inbox - Webmail"},
      {"mail", "Inbox", "Inbox - Webmail"},  // no Mail window has it: any window with the title
      {"mail", "ARCH", "Archive"},
      {"  Notes ", std::nullopt, "Budget"},
      {"mail", "   ", "Drafts"},  // a blank title is no title
      {"", std::nullopt, "Drafts"},
  };
  for (const Case& c : cases) {
    Result<std::array<std::string, 3>> read = this->read(c.app, c.title);
    ASSERT_TRUE(read.ok()) << c.app << ": " << read.error();
    EXPECT_EQ((*read)[1], c.read) << c.app;
    EXPECT_EQ((*read)[2], c.read) << c.app;
  }
  EXPECT_EQ((*read("browser"))[0], "Browser");
}

TEST_F(ReadWindow, NoMatchQuotesTheRequestAsGiven) {
  EXPECT_EQ(read("Notes", "Budgets").error(),
            "No open window matches \u201cNotes / Budgets\u201d.");
  EXPECT_EQ(read("Calc", "   ").error(), "No open window matches \u201cCalc /    \u201d.");
  EXPECT_EQ(read(" Calc ").error(), "No open window matches \u201c Calc \u201d.");
  EXPECT_EQ(read("mail", std::nullopt, {"MAIL"}).error(),
            "No open window matches \u201cmail\u201d.");
  desktop_.windows_error = "gone";
  EXPECT_EQ(read("").error(), "No open window matches \u201c\u201d.");
}

TEST_F(ReadWindow, ReadingFailures) {
  accessibility_.windows.erase(4);
  EXPECT_EQ(read("notes").error(),
            "Couldn't read that window (the window is not in the accessibility tree).");
  accessibility_error_ = "the accessibility service could not be reached";
  EXPECT_EQ(read("mail").error(), "the accessibility service could not be reached");
}

TEST_F(ReadWindow, TheTreeIsReadAsTheTraversalSays) {
  FakeNode password = node("Password", {node("hunter2 inside")});
  password.password = true;
  password.value = "hunter2";
  FakeNode unsure = node("Unsure");
  unsure.password = std::nullopt;  // a failing query counts as no password
  FakeNode edit = node("User name");
  edit.kind = ElementKind::kEdit;
  edit.text = "  alice  ";
  FakeNode document = node("Page title", {node("never read")});
  document.kind = ElementKind::kDocument;
  document.text = "Page text";
  FakeNode unread_document = node("Empty document", {node("its child")});
  unread_document.kind = ElementKind::kDocument;
  FakeNode failing = node("Parent", {node("hidden child")});
  failing.children_fail = true;
  FakeNode slider = node("Volume");
  slider.value = "50";
  accessibility_.windows[4] = node(
      "Login", {node("Account"), password, unsure, edit, document, unread_document, failing, slider,
                node("Same", {node("Same")}), node("Other"), node("Same"), node("  ")});
  EXPECT_EQ(
      split_lines((*read("notes"))[2]),
      (Lines{"Login", "Account", "Unsure", "alice", "User name", "Page text", "Empty document",
             "its child", "Parent", "Volume", "50", "Same", "Other", "Same"}));
}

TEST_F(ReadWindow, WalksStopAtTheirDepthElementAndSizeLimits) {
  // 90 levels: depths 0 to 80 are read.
  FakeNode deep = node("level 89");
  for (int level = 88; level >= 0; --level) deep = node("level " + std::to_string(level), {deep});
  accessibility_.windows[4] = deep;
  Lines lines = split_lines((*read("notes"))[2]);
  ASSERT_EQ(lines.size(), 81u);
  EXPECT_EQ(lines.back(), "level 80");

  FakeNode wide = node("");
  for (int i = 1; i <= 9000; ++i) wide.children.push_back(node("c" + std::to_string(i)));
  accessibility_.windows[4] = wide;
  lines = split_lines((*read("notes"))[2]);
  ASSERT_EQ(lines.size(), 7999u);  // the root and 7,999 children are 8,000 elements
  EXPECT_EQ(lines.back(), "c7999");

  pauses_.clear();
  FakeNode big = node("");
  for (int i = 0; i < 200; ++i) big.children.push_back(node(std::string(999, 'a' + i % 26)));
  accessibility_.windows[4] = big;
  EXPECT_EQ(split_lines((*read("notes"))[2]).size(), 80u);  // 80 × 1,000 bytes pass 79,999
  EXPECT_TRUE(pauses_.empty()) << "walks that found plenty are not repeated";
}

TEST_F(ReadWindow, AWalkStopsAfterThreeAndAHalfSeconds) {
  FakeNode slow = node("");
  for (int i = 1; i <= 50; ++i) slow.children.push_back(node("c" + std::to_string(i)));
  accessibility_.windows[4] = slow;
  accessibility_.on_visit = [this] { now_ += std::chrono::milliseconds(100); };
  Lines lines = split_lines((*read("notes"))[2]);
  // Before child k the walk has taken k × 100 ms; 3.5 s exactly is not yet too long.
  ASSERT_EQ(lines.size(), 35u);
  EXPECT_EQ(lines.back(), "c35");
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ReadWindow, ALittleFirstWalkIsRepeatedAndTheLargerKept) {
  accessibility_.windows[4] = node("Loading");
  struct Case {
    const char* second;
    const char* kept;
  };
  const Case cases[] = {
      {"Loaded with more", "Loaded with more"},
      {"Waiting", "Loading"},  // equal totals: the first walk wins
      {"Wait", "Loading"},
  };
  for (const Case& c : cases) {
    pauses_.clear();
    platform::FakeAccessibility* live = nullptr;
    env_.open_accessibility = [&]() -> Result<std::unique_ptr<platform::Accessibility>> {
      auto fake = std::make_unique<platform::FakeAccessibility>(accessibility_);
      live = fake.get();
      return std::unique_ptr<platform::Accessibility>(std::move(fake));
    };
    between_walks_ = [&] { live->windows[4].name = c.second; };
    EXPECT_EQ((*read("notes"))[2], c.kept);
    EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(700)}));
  }
}

}  // namespace
}  // namespace tolvy::windows
