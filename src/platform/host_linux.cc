#include <limits.h>
#include <unistd.h>

#include "platform/host.h"

namespace tolvy::platform {

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace tolvy::platform
