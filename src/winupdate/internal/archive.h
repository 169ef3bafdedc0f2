// One member taken out of a zip archive held in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy::winupdate {

struct ArchiveMember {
  enum class Failure { kNotAnArchive, kMissing, kTooLarge, kUnreadable };
  std::optional<Failure> failure;  // none: `bytes` holds the member
  std::string bytes;
  std::string reason;  // the archive reader's text, where it gave one
};

// The member named exactly `name` (case-sensitive, at the top level), its CRC-32 checked, and
// refused before it is inflated when its recorded size is above `max_size`.
ArchiveMember read_archive_member(std::string_view archive, std::string_view name,
                                  uint64_t max_size);

}  // namespace tolvy::winupdate
