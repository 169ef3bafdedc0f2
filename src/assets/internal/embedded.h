// The table that the build generates from the page's files (embed.cc writes it).
#pragma once

#include <span>

#include "assets/assets.h"

namespace tolvy::assets::internal {

// Sorted by path.
std::span<const Asset> embedded_assets();

}  // namespace tolvy::assets::internal
