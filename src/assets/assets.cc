#include "assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "assets/internal/embedded.h"

namespace tolvy::assets {

std::span<const Asset> all_assets() { return internal::embedded_assets(); }

const Asset* find_asset(std::string_view path) {
  std::span<const Asset> files = all_assets();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

Result<std::string> inflate(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t written = out.size();
  BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.compressed.size(), reinterpret_cast<const uint8_t*>(asset.compressed.data()), &written,
      reinterpret_cast<uint8_t*>(out.data()));
  // A stream longer than the recorded size fails here too, as does a shorter one below.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) {
    return fail("inflate " + std::string(asset.path) + ": damaged data");
  }
  return out;
}

}  // namespace tolvy::assets
