// The program's answers to the shell, against the in-memory shell: fitting the main window, the
// setup hook, the tray menu, the close request, a second launch and the navigation check.
#include "lib/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <tuple>

#include "lib/app_main.h"
#include "lib/command_testing.h"
#include "lib/dispatch.h"
#include "lib/run_app.h"
#include "platform/folders.h"
#include "shell/fake_shell.h"

namespace tolvy {
namespace {
namespace fs = std::filesystem;
using shell::FakeAppHandle;
using shell::Monitor;

Monitor monitor(int x, int y, uint32_t w, uint32_t h, double scale) {
  Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.work_position = {x, y};
  m.work_size = {w, h};
  m.scale_factor = scale;
  return m;
}

TEST(FitToWorkArea, ShrinksWhatIsTooLargeAndCentresEverything) {
  struct Case {
    const char* what;
    FitInput in;
    std::optional<shell::PhysicalSize> inner;
    shell::PhysicalPosition position;
  };
  const Case cases[] = {
      {"the laptop of the example",
       {{0, 0}, {1366, 728}, 1.0, {1096, 799}, {1080, 760}},
       shell::PhysicalSize{1080, 665},
       {135, 12}},
      {"scale 1.25: margin 30",
       {{0, 0}, {1366, 728}, 1.25, {1096, 799}, {1080, 760}},
       shell::PhysicalSize{1080, 659},
       {135, 15}},
      {"scale 1.5: margin 36",
       {{0, 0}, {1366, 728}, 1.5, {1096, 799}, {1080, 760}},
       shell::PhysicalSize{1080, 653},
       {135, 18}},
      {"a window that fits is only centred",
       {{0, 0}, {1920, 1040}, 1.0, {1096, 799}, {1080, 760}},
       std::nullopt,
       {412, 120}},
      {"a monitor left of the primary one",
       {{-1920, 0}, {1920, 1040}, 1.0, {1096, 799}, {1080, 760}},
       std::nullopt,
       {-1508, 120}},
      {"a work area below a top panel",
       {{0, 32}, {1280, 768}, 1.0, {1096, 799}, {1080, 760}},
       shell::PhysicalSize{1080, 705},
       {92, 44}},
      {"a frame larger than the whole work area",
       {{0, 0}, {100, 80}, 1.0, {300, 300}, {100, 100}},
       shell::PhysicalSize{0, 0},
       {12, 12}},
      {"a negative scale gives no margin",
       {{0, 0}, {1000, 700}, -2.0, {1096, 799}, {1080, 760}},
       shell::PhysicalSize{984, 661},
       {0, 0}},
  };
  for (const Case& c : cases) {
    FitResult fit = fit_to_work_area(c.in);
    EXPECT_EQ(fit.inner, c.inner) << c.what;
    EXPECT_EQ(fit.position, c.position) << c.what;
  }
}

class SetupTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    handle_->on_window_event = on_main_window_event;
    handle_->primary = monitor(0, 0, 1366, 728, 1.0);
  }

  std::shared_ptr<shell::FakeWindow> make_main() {
    shell::WindowSettings settings;
    settings.label = "main";
    settings.width = 1080;
    settings.height = 760;
    EXPECT_TRUE(handle_->create_window(settings).ok());
    auto main = handle_->fake_window("main");
    main->frame = {16, 39};
    return main;
  }

  Result<void> setup() { return setup_app(handle_, app_->memory, app_->recorder); }
};

TEST_F(SetupTest, FitsTheMainWindowAndMakesTheTray) {
  auto main = make_main();
  ASSERT_TRUE(setup().ok());

  EXPECT_TRUE(APP_HANDLE.get().has_value());
  EXPECT_EQ(main->inner, (shell::PhysicalSize{1080, 665}));
  EXPECT_EQ(main->position, (shell::PhysicalPosition{135, 12}));

  ASSERT_EQ(handle_->trays.size(), 1u);
  auto tray = handle_->tray_by_id("tolvy");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->tooltip(), "Tolvy");
  std::vector<std::tuple<std::string, std::string, bool>> items;
  for (const shell::MenuItem& item : tray->menu_items()) {
    items.emplace_back(item.id, item.text, item.enabled);
  }
  EXPECT_EQ(items, (std::vector<std::tuple<std::string, std::string, bool>>{
                       {"recording", "Recording the screen", false},
                       {"open", "Open Tolvy", true},
                       {"pause", "Pause / resume recording", true},
                       {"quit", "Quit Tolvy", true}}));
}

TEST_F(SetupTest, TakesThePrimaryMonitorWhenTheWindowNamesNone) {
  auto main = make_main();
  main->monitor.reset();
  handle_->primary = monitor(-1920, 0, 1920, 1040, 1.0);
  ASSERT_TRUE(setup().ok());
  EXPECT_EQ(main->resize_calls, 0);
  EXPECT_EQ(main->position, (shell::PhysicalPosition{-1508, 120}));
}

TEST_F(SetupTest, LeavesTheWindowWhereItIsWhenNothingCanBeMeasured) {
  struct Case {
    const char* what;
    std::function<void(shell::FakeWindow&)> spoil;
  } cases[] = {
      {"no monitor at all",
       [this](shell::FakeWindow& w) {
         w.monitor_error = "no monitor";
         handle_->primary_error = "no primary";
       }},
      {"sizes unknown", [](shell::FakeWindow& w) { w.size_error = "not realised"; }},
  };
  for (auto& c : cases) {
    handle_ = std::make_shared<FakeAppHandle>();
    handle_->managed().manage(app_);
    handle_->primary = monitor(0, 0, 1366, 728, 1.0);
    auto main = make_main();
    c.spoil(*main);
    ASSERT_TRUE(setup().ok()) << c.what;
    EXPECT_FALSE(main->position.has_value()) << c.what;
    EXPECT_EQ(main->resize_calls, 0) << c.what;
    EXPECT_EQ(handle_->trays.size(), 1u) << c.what;
  }
}

TEST_F(SetupTest, FailsOnlyWhenTheTrayCannotBeMade) {
  handle_->menu_error = "no menu";
  Result<void> without_menu = setup();
  ASSERT_FALSE(without_menu.ok());
  EXPECT_EQ(without_menu.error(), "no menu");

  handle_->menu_error.reset();
  handle_->tray_error = "no tray host";
  Result<void> without_icon = setup();
  ASSERT_FALSE(without_icon.ok());
  EXPECT_EQ(without_icon.error(), "no tray host");
  EXPECT_TRUE(handle_->trays.empty());
}

TEST_F(SetupTest, DeletesTheReplacedProgramLeftByAnUpdate) {
  platform::capture_own_path();
  // The test program's name has no extension: "lib_test" leaves "lib_test.exe.old".
  fs::path old = platform::own_path();
  old += ".exe.old";
  std::ofstream(old) << "the program before the update";
  ASSERT_TRUE(fs::exists(old));
  ASSERT_TRUE(setup().ok());
  EXPECT_FALSE(fs::exists(old));
  // Nothing to delete on the next start: no failure either.
  EXPECT_TRUE(setup().ok());
}

TEST_F(SetupTest, TrayMenuOpensPausesAndQuits) {
  auto main = make_main();
  ASSERT_TRUE(setup().ok());
  auto tray = handle_->tray_by_id("tolvy");
  ASSERT_NE(tray, nullptr);

  ASSERT_TRUE(main->hide().ok());
  EXPECT_TRUE(tray->activate("open"));
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->focus_calls, 1);

  ASSERT_TRUE(app_->recorder->running);
  size_t events = handle_->events().size();
  // The first line follows the recorder, whether the tray or the page switched it.
  auto first_line = [&] { return tray->menu_items().front().text; };
  EXPECT_TRUE(tray->activate("pause"));
  EXPECT_FALSE(app_->recorder->running);
  EXPECT_EQ(first_line(), "Recording paused");
  EXPECT_TRUE(tray->activate("pause"));
  EXPECT_TRUE(app_->recorder->running);
  EXPECT_EQ(first_line(), "Recording the screen");
  auto recorder_set = [&](Json args) {
    auto parsed = CommandArgs::parse(args.dump());
    ASSERT_TRUE(parsed.ok());
    CommandCall call{"recorder_set", std::move(*parsed), handle_, "main",
                     shell::PageReply([](Result<Json> answer) { EXPECT_TRUE(answer.ok()); })};
    ASSERT_TRUE(dispatch_command(std::move(call)));
  };
  recorder_set({{"running", false}});
  EXPECT_EQ(first_line(), "Recording paused");
  recorder_set({{"interval", 5}});
  EXPECT_EQ(first_line(), "Recording paused");
  recorder_set({{"running", true}});
  EXPECT_EQ(first_line(), "Recording the screen");
  EXPECT_EQ(handle_->events().size(), events);  // the pause item emits nothing

  on_tray_menu_event(*handle_, "Quit");  // compared as exact text
  EXPECT_FALSE(handle_->exit_code.has_value());
  EXPECT_TRUE(tray->activate("quit"));
  EXPECT_EQ(handle_->exit_code, 0);
}

TEST_F(SetupTest, TrayOpenWithoutAMainWindowDoesNothing) {
  on_tray_menu_event(*handle_, "open");
  on_second_instance(*handle_, {"/usr/bin/tolvy"}, "/home");
  EXPECT_TRUE(handle_->created.empty());
}

using SetupDeathTest = SetupTest;

TEST_F(SetupDeathTest, QuitEndsTheProcessWhenTheLoopCannotBeAsked) {
  handle_->exit_error = "the loop has ended";
  EXPECT_EXIT(on_tray_menu_event(*handle_, "quit"), ::testing::ExitedWithCode(0), "");
}

TEST_F(SetupTest, CloseHidesTheMainWindowAndClosesTheOthers) {
  auto main = make_main();
  ASSERT_TRUE(main->close().ok());
  EXPECT_TRUE(main->alive());
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(handle_->get_window("main"), main);

  shell::WindowSettings overlay;
  overlay.label = "overlay";
  ASSERT_TRUE(handle_->create_window(overlay).ok());
  ASSERT_TRUE(handle_->get_window("overlay")->close().ok());
  EXPECT_EQ(handle_->get_window("overlay"), nullptr);
}

TEST_F(SetupTest, ASecondLaunchShowsAndFocusesTheHiddenMainWindow) {
  auto main = make_main();
  ASSERT_TRUE(main->close().ok());
  on_second_instance(*handle_, {"/usr/bin/tolvy", "--ignored"}, "/tmp");
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->focus_calls, 1);
  EXPECT_EQ(main->resize_calls, 0);
}

TEST_F(SetupTest, ThePagesCommandsReachTheDispatcherAndOnlyThem) {
  auto call = [&](std::string name, std::string args, bool* handled) {
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto answered = answer->get_future();
    *handled = dispatch_page_command(
        {std::move(name), std::move(args), "main", handle_,
         shell::PageReply([answer](Result<Json> result) { answer->set_value(result); })});
    if (!*handled) return Result<Json>(fail("unanswered"));
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return answered.get();
  };
  bool handled = false;
  Result<Json> status = call("recorder_status", "{}", &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(status.value(), (Json{{"running", false}, {"text", ""}, {"saved", 0}}));

  // An asynchronous command answers from its task through the same reply.
  Result<Json> pointer = call("pointer", R"({"x": 1, "y": "2"})", &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(pointer.error(),
            "invalid args `y` for command `pointer`: invalid type: string \"2\", expected f64");

  // Nesting that would overflow the stack when the value is copied or written is refused.
  std::string deep = R"({"message": )" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(call("log_ui", deep, &handled).error(),
            "the arguments are nested deeper than 512 levels");
  EXPECT_TRUE(handled);

  // Names are exact: the shell rejects what the dispatcher does not know.
  (void)call("Recorder_status", "{}", &handled);
  EXPECT_FALSE(handled);
  (void)call("plugin:app|version", "{}", &handled);
  EXPECT_FALSE(handled);
}

TEST(RunAppDeathTest, AShellThatCannotBeBuiltEndsTheStartWith101) {
  testing::TempFolder home;
  testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", (home.path() / "data").string());
  env.set("XDG_CACHE_HOME", (home.path() / "cache").string());
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  env.set("TMPDIR", home.path().string());
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EXIT(run_app(), ::testing::ExitedWithCode(101),
              "^error while running Tolvy: cannot open the X11 display");
}

TEST(CheckNavigation, TheTableOnParsedAddresses) {
  struct Case {
    const char* url;
    bool allowed;
    const char* opened;  // what reaches the default program; "" for nothing
  };
  const Case cases[] = {
      {"tolvy://localhost/index.html#overlay=%41", true, ""},
      {"TOLVY://LOCALHOST/index.html", true, ""},
      {"data:text/html,<b>hi</b>", true, ""},
      {"blob:tolvy://localhost/5e1d0c2a", true, ""},
      {"about:blank", true, ""},
      {"http://localhost:5173/callback?code=1", true, ""},
      {"https://localhost/", true, ""},
      {"http://127.0.0.1:8123/", true, ""},
      {"http://LocalHost./", false, "http://localhost./"},
      {"ws://localhost:9000/socket", true, ""},
      {"ftp://127.0.0.1/file", true, ""},
      {"http://127.1/", true, ""},  // the same address, written short
      {"http://127.0.0.2/", false, "http://127.0.0.2/"},
      {"http://[::1]:8080/", false, "http://[::1]:8080/"},
      {"http://a.localhost/", false, "http://a.localhost/"},
      {"https://example.com/path?q=1", false, "https://example.com/path?q=1"},
      {"HTTPS://Example.COM/", false, "https://example.com/"},
      {"http://localhost:1@evil.example/", false, "http://localhost:1@evil.example/"},
      {"mailto:help@tolvy.app", false, "mailto:help@tolvy.app"},
      {"tel:+3545551234", false, ""},
      {"ftp://files.example.com/a", false, ""},
      {"file:///etc/passwd", false, ""},
      {"javascript:alert(1)", false, ""},
  };
  for (const Case& c : cases) {
    FakeAppHandle handle;
    shell::FakeWindow window(handle, {});
    Result<shell::Url> url = shell::parse_url(c.url);
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error();
    EXPECT_EQ(check_navigation(handle, window, *url), c.allowed) << c.url;
    std::vector<std::string> expected;
    if (c.opened[0] != '\0') expected.push_back(c.opened);
    EXPECT_EQ(handle.opened_urls, expected) << c.url;
  }
}

}  // namespace
}  // namespace tolvy
