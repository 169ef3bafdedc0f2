// Starting applications, documents and addresses by name, as the user's desktop opens them.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"

namespace tolvy::platform {

enum class LaunchResult {
  kStarted,
  kNotFound,  // nothing of that name can be opened
};

// Thread: the event-loop thread. Never waits for the started program.
class Launcher {
 public:
  virtual ~Launcher() = default;

  // Opens an installed application by its name, a file or folder by its path, or an address by
  // its URI. The name is one item, never a command line: nothing in it is run by a shell.
  // Fails with the system's message when the item was found but could not be started.
  virtual Result<LaunchResult> open(std::string_view name) = 0;

  // Opens the system's settings page for the microphone, when the desktop has one.
  virtual void open_microphone_settings() = 0;

  static std::unique_ptr<Launcher> create();
};

}  // namespace tolvy::platform
