// The managed application state: the store, and the recorder's and the microphone's state.
#pragma once

#include <memory>

#include "audio/state.h"
#include "recorder/state.h"
#include "store/memory_store.h"

namespace tolvy {

struct App {
  std::shared_ptr<store::MemoryStore> memory;
  std::shared_ptr<RecorderState> recorder;
  std::shared_ptr<AudioState> audio;
};

}  // namespace tolvy
