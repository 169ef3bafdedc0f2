// The reverse of compress_text (memory_store.h): the stored form of a frame's text read back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvy::store {

// A whole zlib stream inflated, or none when it is corrupt or incomplete.
std::optional<std::string> inflate_text(std::string_view bytes);

}  // namespace tolvy::store
