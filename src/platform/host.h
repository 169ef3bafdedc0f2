// This computer's network host name.
#pragma once

#include <optional>
#include <string>

namespace tolvy::platform {

std::optional<std::string> host_name();

}  // namespace tolvy::platform
