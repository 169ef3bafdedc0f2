// Telling a machine with a GPU from one that draws in software, and the switches that keep GL
// out of the program's own process.
#include "shell/gtk/gpu.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_folder.h"

namespace tolvy::shell::gtk {
namespace {

TEST(RenderNode, OnlyARenderNodeCounts) {
  struct Case {
    std::vector<const char*> nodes;
    bool gpu;
  };
  // A display-only device (card0 alone, as a firmware frame buffer gives) draws in software.
  const Case cases[] = {{{}, false},
                        {{"card0"}, false},
                        {{"by-path", "card0"}, false},
                        {{"card0", "renderD128"}, true},
                        {{"card1", "renderD129"}, true}};
  for (const Case& c : cases) {
    tolvy::testing::TempFolder dri("tolvy-dri");
    for (const char* node : c.nodes) std::ofstream{dri / node};
    EXPECT_EQ(has_render_node(dri.path()), c.gpu) << c.nodes.size() << " nodes";
  }
  EXPECT_FALSE(has_render_node("/nonexistent/dri"));
}

TEST(RenderNode, TheUsersOwnSwitchesStayAndTheToolkitsIsNotPassedOn) {
  auto value = [](const char* name) {
    const char* set = getenv(name);
    return std::string(set != nullptr ? set : "(unset)");
  };
  {
    tolvy::testing::ScopedEnv env;
    for (const char* name :
         {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}) {
      env.set(name, std::nullopt);
    }
    draw_without_gl();
    EXPECT_EQ(value("GDK_GL"), "disable");
    EXPECT_EQ(value("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    EXPECT_EQ(value("WEBKIT_WEB_RENDER_DEVICE_FILE"), "none");
    restore_toolkit_gl();  // the programs started from here draw with GL as they would
    EXPECT_EQ(value("GDK_GL"), "(unset)");
  }
  {
    tolvy::testing::ScopedEnv env;
    env.set("GDK_GL", "gles");
    env.set("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128");
    draw_without_gl();
    restore_toolkit_gl();
    EXPECT_EQ(value("GDK_GL"), "gles");
    EXPECT_EQ(value("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/dri/renderD128");
  }
}

}  // namespace
}  // namespace tolvy::shell::gtk
