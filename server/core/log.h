// The server's log: one line a failure on the standard error stream, with the reference the user
// was given. Never handed a password, token or key.
#pragma once

#include <string_view>

namespace tolvy::server {

// Thread: any. Writes the UTC time, a blank and the message as one line.
void log_line(std::string_view message);

}  // namespace tolvy::server
