// Sets or clears environment variables for the life of the object, then puts them back.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvy::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // None clears the variable.
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tolvy::testing
