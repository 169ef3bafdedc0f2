// The built-in application context: the fixed configuration the executable carries (identity,
// main window, content security policy, updater settings, capabilities), the default window icon
// and the page's files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/config.h"

namespace tolvy {

inline constexpr const char* kIdentifier = "app.tolvy.desktop";

// The configuration alone.
shell::AppConfig app_config();

// Where a build without an update key takes its updates from when the environment names a
// source: TOLVY_TEST_UPDATE_URL (the manifest, https), TOLVY_TEST_UPDATE_PUBKEY (Base64 of the
// key file) and TOLVY_TEST_UPDATE_CA_FILE (the roots trusted for that server; optional). Such a
// build installs nothing otherwise, so a test's own server and key weaken no released build, whose
// built-in key always wins. None when the build has a key or the URL or key is missing.
struct TestUpdateSource {
  std::string manifest_url, pubkey;
  std::filesystem::path ca_file;
};
std::optional<TestUpdateSource> test_update_source();

// The whole context. Fails when a part the executable must carry is missing.
Result<shell::Context> generated_context();

// The application's icon (PNG), the default icon of every window and the tray's.
std::string_view app_icon_png();

}  // namespace tolvy
