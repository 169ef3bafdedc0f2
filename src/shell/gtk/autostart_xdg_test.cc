// Start at login: the desktop entry's text, and the component on a private config folder.
#include "shell/gtk/autostart_xdg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_folder.h"
#include "platform/folders.h"
#include "shell/fake_shell.h"
#include "shell/shell.h"

namespace tolvy::shell::gtk {
namespace {
namespace fs = std::filesystem;

TEST(DesktopExec, QuotesWhatTheFormatWouldOtherwiseRead) {
  struct Case {
    std::vector<std::string> argv;
    const char* exec;
  };
  const Case cases[] = {
      {{"/usr/bin/tolvy"}, "/usr/bin/tolvy"},
      {{"/opt/My Apps/tolvy"}, "\"/opt/My Apps/tolvy\""},
      {{"/opt/$HOME/`x`/tolvy"}, "\"/opt/\\\\$HOME/\\\\`x\\\\`/tolvy\""},
      {{"/opt/a\"b/tolvy"}, "\"/opt/a\\\\\"b/tolvy\""},
      {{"/opt/back\\slash"}, "\"/opt/back\\\\\\\\slash\""},
      {{"/opt/100%/tolvy"}, "/opt/100%%/tolvy"},
      {{"/opt/tolvy", "--flag", ""}, "/opt/tolvy --flag \"\""},
      {{"/opt/é;x"}, "\"/opt/é;x\""},
  };
  for (const Case& c : cases) {
    Result<std::string> exec = desktop_exec(c.argv);
    ASSERT_TRUE(exec.ok()) << c.argv[0];
    EXPECT_EQ(*exec, c.exec) << c.argv[0];
  }
  EXPECT_FALSE(desktop_exec({"/opt/line\nbreak"}).ok());
}

TEST(AutostartEntry, EnabledUnlessHiddenOrSwitchedOff) {
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/tolvy\n", true},
      {"[Desktop Entry]\nHidden=true\nExec=/usr/bin/tolvy\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled = false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action Other]\nHidden=true\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(autostart_entry_enabled(c.text), c.enabled) << c.text;
}

TEST(Autostart, EnableWritesTheProgramsOwnPathAndDisableRemovesIt) {
  tolvy::testing::TempFolder folder("tolvy-autostart");
  const fs::path& config = folder.path();
  tolvy::testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", config.string());
  platform::capture_own_path();

  auto handle = std::make_shared<FakeAppHandle>();
  handle->app_config.identifier = "app.tolvy.desktop";
  handle->app_config.product_name = "Tolvy";
  handle->app_config.description = "Tolvy — an AI team";
  std::unique_ptr<Component> autostart = autostart_component({});
  ASSERT_TRUE(autostart->init(*handle).ok());
  auto call = [&](const char* op) {
    std::promise<Result<Json>> answer;
    ComponentCall c{op, Json::object(), nullptr, handle,
                    PageReply([&](Result<Json> r) { answer.set_value(r); })};
    EXPECT_TRUE(autostart->call(c));
    return answer.get_future().get();
  };

  EXPECT_EQ(call("is_enabled").value(), false);
  ASSERT_TRUE(call("enable").ok());
  EXPECT_EQ(call("is_enabled").value(), true);
  fs::path entry = config / "autostart" / "app.tolvy.desktop.desktop";
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\nExec=" + platform::own_path().string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Tolvy\n"), std::string::npos);

  ASSERT_TRUE(call("disable").ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call("is_enabled").value(), false);
  EXPECT_TRUE(call("disable").ok());  // nothing to remove is no failure
}

}  // namespace
}  // namespace tolvy::shell::gtk
