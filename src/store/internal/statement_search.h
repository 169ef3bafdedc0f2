// The search statement's own answer to a memory search, for the store's tests to hold the ranked
// search against. Callers of the store search with MemoryStore::search_frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/memory_store.h"

namespace tolvy::store {

struct StatementSearch {
  // The rows and order of MemoryStore::search_frames, by running the search statement itself.
  static Result<std::vector<FrameRow>> search(MemoryStore& store, std::string_view query,
                                              double since, double until,
                                              const std::optional<std::string>& filter_app,
                                              int64_t limit);
};

}  // namespace tolvy::store
