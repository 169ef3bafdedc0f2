// Whether the page draws with a GPU. Without one, GL on this machine is Mesa's software
// rasteriser: it draws the page no better than the web engine's own CPU drawing, and loading it
// costs this process about 50 MB (the LLVM library it compiles shaders with, and a rasteriser
// thread per core).
#pragma once

#include <filesystem>

namespace tolvy::shell::gtk {

// A GPU's DRM render node in `folder` that this user may open.
bool has_render_node(const std::filesystem::path& folder = "/dev/dri");

// Keeps GL out of this process: the toolkit opens no GL context and the web engine draws the
// page on the CPU and hands it over in shared memory. Call before the toolkit starts; switches
// the user set stay as they are. `restore` undoes the toolkit's switch once it has started, so
// that the programs started from here do not inherit it.
void draw_without_gl();
void restore_toolkit_gl();

}  // namespace tolvy::shell::gtk
