// The built-in application context: the fixed configuration the executable carries (identity,
// main window, content security policy, updater settings, capabilities), the default window icon
// and the page's files.
#pragma once

#include <string_view>

#include "base/result.h"
#include "shell/config.h"

namespace tolvy {

inline constexpr const char* kIdentifier = "app.tolvy.desktop";
inline constexpr const char* kVersion = "0.4.1";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' data: blob:; connect-src 'self' ipc: http://ipc.localhost";

// The configuration alone.
shell::AppConfig app_config();

// The whole context. Fails when a part the executable must carry is missing.
Result<shell::Context> generated_context();

// The application's icon (PNG), the default icon of every window and the tray's.
std::string_view app_icon_png();

}  // namespace tolvy
