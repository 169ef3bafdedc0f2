#include "shell/gtk/gpu.h"

#include <glib.h>
#include <unistd.h>

#include <system_error>

namespace tolvy::shell::gtk {
namespace {

bool toolkit_gl_switched_off = false;

}  // namespace

bool has_render_node(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().rfind("renderD", 0) != 0) continue;
    // Without the right to open it, Mesa falls back to its software rasteriser too.
    if (access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

void draw_without_gl() {
  if (g_getenv("GDK_GL") == nullptr) {
    g_setenv("GDK_GL", "disable", TRUE);
    toolkit_gl_switched_off = true;
  }
  // The engine hands the page over as GL buffers unless told otherwise, and asks EGL for the
  // render node its page processes draw with; either loads the GL driver here. It only compares
  // the given node with the machine's DRM nodes, and there are none to match.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "none", FALSE);
}

void restore_toolkit_gl() {
  if (toolkit_gl_switched_off) g_unsetenv("GDK_GL");
  toolkit_gl_switched_off = false;
}

}  // namespace tolvy::shell::gtk
