#include "platform/internal/desktop_entries.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>

#include "base/testing/temp_folder.h"

namespace tolvy::platform {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntryTest, ReadsApplicationEntries) {
  auto entry = parse_desktop_entry(
      "# comment\n[Desktop Entry]\nType=Application\nName = 1Password \nName[is]=Lykilorð\n"
      "StartupWMClass=1Password\nExec=env FOO=1 /opt/1Password/1password --silent %U\n"
      "[Desktop Action new]\nName=New window\nExec=other\n",
      "1Password");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->id, "1password");
  EXPECT_EQ(entry->name, "1Password");  // untranslated, trimmed; later groups ignored
  EXPECT_EQ(entry->startup_wm_class, "1Password");
  EXPECT_EQ(entry->program, "1password");
  EXPECT_EQ(entry->program_path, "/opt/1Password/1password");

  auto quoted = parse_desktop_entry(
      "[Desktop Entry]\r\nType=Application\r\nName=Editor\r\nExec=\"/opt/My Editor/edit\" %F\r\n",
      "e");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->program_path, "/opt/My Editor/edit");

  for (const char* text : {"[Desktop Entry]\nType=Link\nName=Site\n",
                           "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n",
                           "[Desktop Entry]\nType=Application\nName=  \n",
                           "[Other]\nType=Application\nName=Elsewhere\n"}) {
    EXPECT_FALSE(parse_desktop_entry(text, "x").has_value()) << text;
  }
}

TEST(DesktopEntryTest, NameForAWindow) {
  std::vector<DesktopEntry> entries = {
      {"debian-xterm", "XTerm", "", "xterm", ""},
      {"org.gnome.nautilus", "Files", "", "nautilus", ""},
      {"bitwarden", "Bitwarden", "Bitwarden", "bitwarden", "/opt/Bitwarden/bitwarden"},
      {"pyapp", "Py App", "", "python3", ""},
      {"wrapped", "Wrapped", "", "tool", "/opt/wrapped/tool"},
  };
  struct Case {
    const char* wm_class;
    const char* wm_instance;
    const char* exe;
    std::optional<std::string> want;
  } cases[] = {
      {"XTerm", "xterm", "/usr/bin/xterm", "XTerm"},              // by the program it starts
      {"org.gnome.Nautilus", "org.gnome.Nautilus", "", "Files"},  // by the desktop id
      {"bitwarden", "", "/usr/bin/whatever", "Bitwarden"},        // StartupWMClass, any case
      {"Other", "", "/usr/bin/python3", std::nullopt},            // an interpreter names nothing
      {"", "", "/usr/local/bin/tool", std::nullopt},              // the entry names another path
      {"", "", "/opt/wrapped/tool", "Wrapped"},
      {"", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_name_for(entries, c.wm_class, c.wm_instance, c.exe), c.want)
        << c.wm_class << " " << c.exe;
  }
}

TEST(DesktopEntryTest, EarlierFoldersWinAndSubfoldersJoinTheId) {
  tolvy::testing::TempFolder folder("tolvy-apps");
  const fs::path& root = folder.path();
  auto write = [](const fs::path& path, const std::string& name) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=app\n";
  };
  write(root / "user/mail.desktop", "My Mail");
  write(root / "system/mail.desktop", "Mail");
  write(root / "system/kde/edit.desktop", "Edit");
  std::vector<DesktopEntry> entries = read_desktop_entries({root / "user", root / "system"});
  ASSERT_EQ(entries.size(), 2u);
  std::set<std::pair<std::string, std::string>> got;
  for (const DesktopEntry& entry : entries) got.emplace(entry.id, entry.name);
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"mail", "My Mail"},
                                                                {"kde-edit", "Edit"}}));
}

}  // namespace
}  // namespace tolvy::platform
