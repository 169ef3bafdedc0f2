// Fatal errors: start-up failures and broken invariants.
#pragma once

#include <string_view>

namespace tolvy {

// The exit status of a fatal error.
inline constexpr int kFatalStatus = 101;

// Writes the message and a line feed to standard error and ends the process with status 101.
// Ends with _exit: static destructors would meet the recorder and microphone threads still running.
[[noreturn]] void fatal(std::string_view message);

// Ends the process with the given status, flushing standard output and error first.
[[noreturn]] void exit_process(int status);

}  // namespace tolvy
