// What the last few reads of a display held, strip by strip: a strip of text whose pixels did not
// change (in a window left alone while another one changed, or moved up when a terminal scrolled)
// is not read again, since the engine gives the same pixels the same text.
//
// Thread: one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvy::recognition {

class RecognitionMemory {
 public:
  // A read of a display begins. What the last few reads neither recalled nor remembered is
  // forgotten: a few displays are read one after another.
  void start_call();

  // The lines last read from a strip of these pixels (`hash`: of its pixels, with their width,
  // preparation and language), or null. A strip recalled is kept for as long again.
  const std::vector<std::string>* recall(uint64_t hash);

  // Keeps the lines read from a strip, unless a strip of the same pixels is kept already.
  void remember(uint64_t hash, std::vector<std::string> lines);

  // How many strips the read so far took from the memory rather than reading them.
  size_t reused() const { return reused_; }

  static constexpr uint64_t kRememberedCalls = 4;

 private:
  struct Strip {
    uint64_t hash = 0;
    std::vector<std::string> lines;
    uint64_t last_call = 0;
  };
  std::vector<Strip> strips_;
  uint64_t calls_ = 0;
  size_t reused_ = 0;
};

}  // namespace tolvy::recognition
