// Small system queries.
#include <cstdlib>

#include "base/utf8.h"
#include "lib/commands.h"
#include "platform/host.h"

namespace tolvy {

Result<Json> computer_name(CommandContext&) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && is_valid_utf8(value)) return Json(value);
  }
  // Shells rarely export HOSTNAME: the system's own host name is this computer's name.
  if (auto host = platform::host_name(); host && is_valid_utf8(*host)) return Json(*host);
  return Json("Computer");
}

}  // namespace tolvy
