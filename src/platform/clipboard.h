// The system clipboard, for placing text on it.
#pragma once

#include <memory>
#include <string_view>

namespace tolvy::platform {

enum class ClipboardResult {
  kPlaced,  // the text is on the clipboard and stays there after the call
  kBusy,    // another program holds the clipboard; a later try may succeed
  kFailed,  // the text could not be placed
};

// Thread: any, one call at a time.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // One attempt to put `text` (UTF-8) on the clipboard as Unicode text.
  virtual ClipboardResult set_text(std::string_view text) = 0;

  static std::unique_ptr<Clipboard> create();
};

}  // namespace tolvy::platform
