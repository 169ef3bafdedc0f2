#include "shell/shell_core.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tolvy::shell {
namespace {

// A window whose page is either the program's own or a foreign one, with a fixed geometry.
class TestWindow final : public PageWindow {
 public:
  explicit TestWindow(WindowSettings settings) : PageWindow(std::move(settings)) {}

  bool alive() const override { return alive_; }
  Result<void> show() override { return check(); }
  Result<void> hide() override { return check(); }
  Result<void> set_focus() override { return check(); }
  Result<void> unminimize() override { return check(); }
  Result<void> close() override { return check(); }
  Result<void> remove_menu() override { return check(); }
  Result<std::optional<Monitor>> current_monitor() override { return std::optional<Monitor>(); }
  Result<double> scale_factor() override { return 2.0; }
  Result<PhysicalSize> outer_size() override { return PhysicalSize{820, 640}; }
  Result<PhysicalSize> inner_size() override { return PhysicalSize{800, 600}; }
  Result<PhysicalPosition> outer_position() override { return PhysicalPosition{10, -20}; }
  Result<void> set_inner_size(PhysicalSize) override { return check(); }
  Result<void> set_position(PhysicalPosition) override { return check(); }
  Result<void> set_logical_position(double, double) override { return check(); }
  Result<void> set_ignore_cursor_events(bool) override { return check(); }

  bool on_own_page() const override { return own_page; }
  Result<PhysicalPosition> inner_position() override {
    if (!on_screen) return fail("the window is not on the screen");
    return PhysicalPosition{12, 4};
  }
  void deliver_event(std::string_view event, const std::string& payload_json) override {
    delivered.emplace_back(std::string(event), payload_json);
  }
  bool toolkit_call(std::string_view component, ComponentCall& call) override {
    if (component != "window" || call.operation != "title") return false;
    call.reply.answer(Json(settings().title));
    return true;
  }

  void end() { alive_ = false; }

  bool own_page = true;
  bool on_screen = true;
  std::vector<std::pair<std::string, std::string>> delivered;

 private:
  Result<void> check() const {
    if (!alive_) return fail("gone");
    return {};
  }
  bool alive_ = true;
};

// Posted work runs at once: the test runs on the only thread there is.
class TestShell final : public ShellCore {
 public:
  TestShell(ShellOptions options, Context context)
      : ShellCore(std::move(options), std::move(context), "k3y") {}

  void post(std::function<void()> work) override { run_posted(work); }
  Result<std::optional<Monitor>> primary_monitor() override {
    Monitor monitor;
    monitor.name = "DP-1";
    monitor.size = {1920, 1080};
    monitor.work_size = {1920, 1040};
    return std::optional<Monitor>(monitor);
  }

  std::shared_ptr<TestWindow> add(const std::string& label) {
    WindowSettings settings;
    settings.label = label;
    settings.title = "Title of " + label;
    settings.always_on_top = label == "overlay";
    auto window = std::make_shared<TestWindow>(settings);
    windows_[label] = window;
    return window;
  }
  void drop(TestWindow& window) { window_destroyed(window); }

  bool toolkit_call(std::string_view component, ComponentCall& call) override {
    if (component != "window" || call.operation != "cursor_position") return false;
    call.reply.answer(Json{{"x", 1}, {"y", 2}});
    return true;
  }
};

class ShellCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Context context;
    context.config.version = "0.4.1";
    context.config.product_name = "Tolvy";
    Capability capability;
    capability.windows = {"main", "overlay"};
    for (const char* op : {"version", "name", "nope"}) {
      capability.permissions.insert(permission_identifier("core:app", op));
    }
    for (const char* op : {"listen", "unlisten", "emit", "emit_to"}) {
      capability.permissions.insert(permission_identifier("core:event", op));
    }
    for (const char* op : {"inner_size", "outer_size", "inner_position", "outer_position",
                           "scale_factor", "is_always_on_top", "title", "cursor_position",
                           "primary_monitor", "get_all_windows", "show", "fly"}) {
      capability.permissions.insert(permission_identifier("core:window", op));
    }
    capability.permissions.insert(permission_identifier("core:webview", "webview_size"));
    context.config.capabilities = {capability};
    ShellOptions options;
    options.on_command = [this](PageCommand command) {
      if (command.name != "recorder_status") return false;
      commands.push_back(command.name + " " + command.args + " " + command.window);
      command.reply.answer(Json("running"));
      return true;
    };
    shell = std::make_shared<TestShell>(std::move(options), std::move(context));
    main = shell->add("main");
    overlay = shell->add("overlay");
  }

  // The answer's JSON text, as the page gets it.
  std::string call(PageWindow& window, const std::string& name, const std::string& args = "{}",
                   std::string_view key = "k3y") {
    std::string text;
    shell->page_call(window, key, name, args,
                     PageReply([&](Result<Json> result) { text = page_answer_text(result); }));
    return text;
  }

  std::vector<std::string> commands;
  std::shared_ptr<TestShell> shell;
  std::shared_ptr<TestWindow> main, overlay;
};

TEST_F(ShellCoreTest, CallsAreRoutedAndChecked) {
  struct Case {
    std::string name, args, answer;
  };
  const Case cases[] = {
      {"plugin:app|version", "{}", R"({"value":"0.4.1"})"},
      {"plugin:app|name", "", R"({"value":"Tolvy"})"},
      {"plugin:app|nope", "{}", R"({"error":"operation nope of app is not available"})"},
      {"plugin:app|identifier", "{}", R"({"error":"app.identifier not allowed in window main"})"},
      {"plugin:clipboard|read", "{}", R"({"error":"Command plugin:clipboard|read not found"})"},
      {"plugin:app|version", "[1]", R"({"error":"the arguments are not a JSON object"})"},
      {"recorder_status", R"({"a":1})", R"({"value":"running"})"},
      {"no_such_command", "{}", R"({"error":"Command no_such_command not found"})"},
      {"plugin:window|inner_size", "{}", R"({"value":{"width":800,"height":600}})"},
      {"plugin:window|outer_position", "{}", R"({"value":{"x":10,"y":-20}})"},
      {"plugin:window|inner_position", "{}", R"({"value":{"x":12,"y":4}})"},
      {"plugin:window|scale_factor", "{}", R"({"value":2.0})"},
      {"plugin:window|is_always_on_top", R"({"label":"overlay"})", R"({"value":true})"},
      {"plugin:window|title", R"({"label":"overlay"})", R"({"value":"Title of overlay"})"},
      {"plugin:window|cursor_position", "{}", R"({"value":{"x":1,"y":2}})"},
      {"plugin:window|get_all_windows", "{}", R"({"value":["main","overlay"]})"},
      {"plugin:window|primary_monitor", "{}",
       R"({"value":{"name":"DP-1","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},)"
       R"("workArea":{"position":{"x":0,"y":0},"size":{"width":1920,"height":1040}},)"
       R"("scaleFactor":1.0}})"},
      {"plugin:window|show", R"({"label":"gone"})", R"({"error":"the window is closed"})"},
      {"plugin:window|fly", "{}", R"({"error":"operation fly of window is not available"})"},
      {"plugin:webview|webview_size", "{}", R"({"value":{"width":800,"height":600}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(*main, c.name, c.args), c.answer) << c.name;
  EXPECT_EQ(commands, std::vector<std::string>{R"(recorder_status {"a":1} main)"});
}

TEST_F(ShellCoreTest, OnlyTheProgramsOwnPagesWithTheKeyMayCall) {
  const std::string refused = R"({"error":"call refused: not a page of the program"})";
  EXPECT_EQ(call(*main, "recorder_status", "{}", "k3x"), refused);
  EXPECT_EQ(call(*main, "recorder_status", "{}", "k3"), refused);
  EXPECT_EQ(call(*main, "recorder_status", "{}", ""), refused);
  main->own_page = false;
  EXPECT_EQ(call(*main, "plugin:app|version"), refused);
  EXPECT_TRUE(commands.empty());
}

TEST_F(ShellCoreTest, AWindowThatIsGoneAnswersSo) {
  main->on_screen = false;
  EXPECT_EQ(call(*main, "plugin:window|inner_position"),
            R"({"error":"the window is not on the screen"})");
  main->end();
  EXPECT_EQ(call(*main, "plugin:window|inner_size"), R"({"error":"the window is closed"})");
  EXPECT_EQ(call(*main, "plugin:webview|webview_size"), R"({"error":"the window is closed"})");
  shell->drop(*main);
  EXPECT_EQ(shell->get_window("main"), nullptr);
  EXPECT_EQ(call(*overlay, "plugin:window|get_all_windows"), R"({"value":["overlay"]})");
}

TEST_F(ShellCoreTest, EventsReachTheWindowsThatListen) {
  EXPECT_EQ(call(*main, "plugin:event|listen", R"({"event":"ping"})"), R"({"value":null})");
  EXPECT_EQ(call(*main, "plugin:event|listen", "{}"), R"({"error":"an event name is needed"})");
  EXPECT_EQ(call(*overlay, "plugin:event|listen", R"({"event":"ping"})"), R"({"value":null})");
  EXPECT_EQ(call(*main, "plugin:event|emit", R"({"event":"ping","payload":{"n":1}})"),
            R"({"value":null})");
  EXPECT_EQ(call(*main, "plugin:event|emit_to", R"({"event":"ping","target":"overlay"})"),
            R"({"value":null})");
  EXPECT_EQ(call(*main, "plugin:event|emit_to", R"({"event":"ping"})"),
            R"({"error":"a target window is needed"})");
  shell->emit("pong", 2);  // nobody listens
  EXPECT_EQ(call(*overlay, "plugin:event|unlisten", R"({"event":"ping"})"), R"({"value":null})");
  shell->emit_to("overlay", "ping", 3);
  shell->emit("ping", "\"</script>");

  using Delivered = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(main->delivered, (Delivered{{"ping", R"({"n":1})"}, {"ping", R"("\"</script>")"}}));
  EXPECT_EQ(overlay->delivered, (Delivered{{"ping", R"({"n":1})"}, {"ping", "null"}}));
}

}  // namespace
}  // namespace tolvy::shell
