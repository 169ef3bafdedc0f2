// The system facilities behind the system commands, one process-wide set. Tests put fakes in
// its place.
#pragma once

#include <memory>

#include "platform/clipboard.h"
#include "platform/credentials.h"
#include "platform/launcher.h"
#include "platform/power.h"

namespace tolvy {

struct SystemServices {
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::Power> power;
  std::shared_ptr<platform::Launcher> launcher;
};

// Thread: the event-loop thread. The system's own facilities unless replaced; each made at
// first use, none of them connecting to anything before its first call.
SystemServices& system_services();

// Thread: the event-loop thread, before the commands that use them run.
void replace_system_services(SystemServices services);

}  // namespace tolvy
