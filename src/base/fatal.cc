#include "base/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tolvy {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  exit_process(kFatalStatus);
}

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace tolvy
