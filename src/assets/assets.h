// The page's files (the Vite build of ui/), compiled into the program, each compressed with
// Brotli. The window shell serves them from its own scheme.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy::assets {

struct Asset {
  std::string_view path;        // "/index.html", or "/assets/<name>-<hash>.<ext>"
  std::string_view mime;        // "text/html", "text/javascript", "text/css", "font/woff2", …
  std::string_view compressed;  // the file's bytes, Brotli-compressed
  std::size_t size = 0;         // the file's length once inflated
};

// Thread: any. The file served at `path` (leading "/", no query or fragment), or nullptr.
const Asset* find_asset(std::string_view path);

// Thread: any. The file's own bytes. Fails only when the compressed data is damaged.
Result<std::string> inflate(const Asset& asset);

// Thread: any. Every file, sorted by path.
std::span<const Asset> all_assets();

}  // namespace tolvy::assets
