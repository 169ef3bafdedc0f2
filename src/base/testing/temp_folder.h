// A folder of the test's own under the system's temporary folder, removed with the object.
#pragma once

#include <filesystem>
#include <string_view>

namespace tolvy::testing {

class TempFolder {
 public:
  // Only the owner can open it; `name` starts its name, so a left-over folder says whose it is.
  explicit TempFolder(std::string_view name = "tolvy-test");
  // A test may have taken permissions away below it: they are given back before the removal.
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& below) const {
    return path_ / below;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvy::testing
