// The program end to end on a private desktop (Xvfb, openbox, a session bus, a tray host): the
// real start-up, shell and dispatcher, with the test page in place of the real one (the
// tolvy_e2e build) so that the page can say what it saw; and the real program with the real
// page for what needs no page's word. The page reports by handing https://report.invalid/{kind}
// addresses to the default program, a stand-in that writes them down.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "shell/gtk/gpu.h"
#include "shell/gtk/testing/desktop.h"

namespace tolvy {
namespace {
namespace fs = std::filesystem;
using testing::Child;
using testing::ClientWindow;
using testing::TestDesktop;
using testing::XServer;
using namespace std::chrono_literals;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = TestDesktop::start({.tray_host = true});
    opened_ = desktop_->install_url_recorder();
    x_ = std::make_unique<XServer>(desktop_->display());
  }

  std::unique_ptr<Child> launch(const char* program) {
    return std::make_unique<Child>(std::vector<std::string>{program}, desktop_->environment(),
                                   desktop_->home() / "program-output.txt");
  }

  // The page's reports of one kind, in order.
  std::vector<Json> reports(const std::string& kind) {
    std::ifstream in(opened_);
    std::vector<Json> out;
    std::string prefix = "https://report.invalid/" + kind + "?";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      out.push_back(Json::parse(percent_decode(line.substr(prefix.size())), nullptr, false));
    }
    return out;
  }
  Json report(const std::string& kind, size_t index = 0) {
    std::vector<Json> found;
    EXPECT_TRUE(testing::wait_until([&] { return (found = reports(kind)).size() > index; }, 60s))
        << "no " << kind << " report; the program said: " << output();
    return found.size() > index ? found[index] : Json();
  }

  std::optional<ClientWindow> window(const std::string& role, int pid) {
    std::optional<ClientWindow> found;
    testing::wait_until([&] { return (found = x_->find(role, pid)) && found->viewable; }, 60s);
    return found;
  }

  std::string output() {
    std::ifstream in(desktop_->home() / "program-output.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Chooses the tray menu's last item ("Quit Tolvy") as a user does: a click on the icon, then
  // the keyboard in the open menu.
  void quit_from_tray(int pid) {
    std::optional<std::pair<int, int>> icon;
    ASSERT_TRUE(testing::wait_until([&] { return (icon = x_->tray_icon(pid)).has_value(); }, 60s));
    x_->click(icon->first, icon->second, 1);
    ASSERT_TRUE(testing::wait_until([&] { return x_->menu_shown(); }, 30s));
    x_->tap({"Up"});
    x_->tap({"Return"});
  }

  std::unique_ptr<TestDesktop> desktop_;
  fs::path opened_;
  std::unique_ptr<XServer> x_;
};

TEST_F(ProgramTest, StartsAnswersThePageAndEndsFromTheTray) {
  std::unique_ptr<Child> program = launch(TOLVY_E2E);

  // The main window, fitted into the work area and centred there.
  std::optional<ClientWindow> main = window("main", program->pid());
  ASSERT_TRUE(main.has_value()) << output();
  testing::WorkArea work = x_->work_area();
  unsigned frame_width = main->width - main->inner_width;
  unsigned frame_height = main->height - main->inner_height;
  unsigned target_width = std::min(work.width - 24, 1080 + frame_width);
  unsigned target_height = std::min(work.height - 24, 760 + frame_height);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        main = x_->find("main", program->pid());
        return main && main->x == work.x + static_cast<int>(work.width - target_width) / 2 &&
               main->y == work.y + static_cast<int>(work.height - target_height) / 2 &&
               main->inner_width == target_width - frame_width &&
               main->inner_height == target_height - frame_height;
      },
      30s))
      << main->x << "," << main->y << " " << main->inner_width << "x" << main->inner_height
      << " in a frame of " << main->width << "x" << main->height;
  EXPECT_EQ(main->title, "Tolvy");

  // The page's first calls, and what it learnt of its own page.
  Json ready = report("ready");
  EXPECT_EQ(ready["status"],
            (Json{{"ok", true}, {"value", {{"running", false}, {"text", ""}, {"saved", 0}}}}));
  EXPECT_EQ(ready["version"], (Json{{"ok", true}, {"value", TOLVY_VERSION}}));
  EXPECT_EQ(
      ready["unknown"],
      (Json{{"ok", false}, {"error", "Command no_such_command not found"}, {"type", "string"}}));
  EXPECT_EQ(ready["badArgs"],
            (Json{{"ok", false},
                  {"error",
                   "invalid args `x` for command `pointer`: invalid type: string \"left\", "
                   "expected f64"},
                  {"type", "string"}}));
  EXPECT_EQ(ready["registered"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(ready["inlineRan"], false);
  EXPECT_EQ(ready["starts"], 1);
  unsigned long main_id = main->id;
  EXPECT_TRUE(testing::wait_until([&] { return x_->active_window() == main_id; }, 30s));

  // A hot key reaches the page as an event; the page then opens the banner and the pointer.
  x_->tap({"Alt_L", "space"});
  EXPECT_EQ(report("shortcut", 0), (Json{{"shortcut", "Alt+Space"}, {"state", "Pressed"}}));
  EXPECT_EQ(report("shortcut", 1), (Json{{"shortcut", "Alt+Space"}, {"state", "Released"}}));
  EXPECT_EQ(report("windows"), (Json{{"overlay", {{"ok", true}, {"value", nullptr}}},
                                     {"pointer", {{"ok", true}, {"value", nullptr}}}}));
  std::optional<ClientWindow> banner;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        banner = x_->find("overlay", program->pid());
        return banner && banner->viewable && banner->x == 400 && banner->y == 34;
      },
      30s));
  EXPECT_EQ(std::make_pair(banner->width, banner->height), std::make_pair(480u, 46u));
  EXPECT_TRUE(banner->above);
  EXPECT_FALSE(banner->focusable);
  EXPECT_EQ(report("overlay"), (Json{{"hash", "#overlay=%41%20%62%20%C3%A9"}, {"text", "A b é"}}));
  std::optional<ClientWindow> pointer;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        pointer = x_->find("pointer", program->pid());
        return pointer && pointer->viewable && pointer->x == 460 && pointer->y == 360;
      },
      30s));
  EXPECT_EQ(std::make_pair(pointer->width, pointer->height), std::make_pair(120u, 120u));
  EXPECT_EQ(x_->input_rectangles(pointer->id), 0);
  // The pointer's page is in no capability: the shell's operations are refused, the program's
  // commands answer.
  Json from_pointer = report("pointer");
  EXPECT_EQ(from_pointer["version"]["error"], "app.version not allowed in window pointer");
  EXPECT_EQ(from_pointer["status"]["ok"], true);
  // Neither small window took the keyboard from the main window.
  EXPECT_EQ(x_->active_window(), main_id);
  x_->screenshot(fs::path(TOLVY_ARTIFACTS) / "tolvy-desktop.png");

  // Closing the main window only hides it.
  x_->request_close(main_id);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::optional<ClientWindow> now = x_->find("main", program->pid());
        return !now || !now->viewable;
      },
      30s));
  EXPECT_FALSE(program->wait(500ms).has_value());

  // A second launch hands over and ends; the first shows its window again.
  std::unique_ptr<Child> second = launch(TOLVY_E2E);
  EXPECT_EQ(second->wait(60s), 0);
  main = window("main", program->pid());
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(testing::wait_until([&] { return x_->active_window() == main->id; }, 30s));
  EXPECT_EQ(reports("ready").size(), 1u);  // the second launch showed no page of its own

  // A restart from the page: this process lets go of the single instance first, so the new one
  // starts as the first instance rather than handing over to the ending one.
  x_->tap({"Alt_L", "Shift_L", "space"});
  EXPECT_EQ(program->wait(60s), 0) << output();
  Json after = report("ready", 1);
  EXPECT_EQ(after["starts"], 2);  // and the page's local storage outlived the process
  std::optional<ClientWindow> restarted;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (const ClientWindow& w : x_->clients()) {
          if (w.role == "main" && w.viewable && w.pid != program->pid()) restarted = w;
        }
        return restarted.has_value();
      },
      60s));
  int pid = restarted->pid;
  quit_from_tray(pid);
  // Not a child of this test: it is gone when no signal can reach it.
  EXPECT_TRUE(testing::wait_until([&] { return kill(pid, 0) != 0; }, 60s));
  if (kill(pid, 0) == 0) kill(pid, SIGKILL);
}

TEST_F(ProgramTest, TheRealProgramRunsAsATrayProgram) {
  std::unique_ptr<Child> program = launch(TOLVY_PROGRAM);
  std::optional<ClientWindow> main = window("main", program->pid());
  ASSERT_TRUE(main.has_value()) << output();
  EXPECT_EQ(main->title, "Tolvy");
  EXPECT_GE(main->inner_width, 720u);
  // A picture of the running program for the build's artefacts, once its page has had a moment
  // to draw.
  std::this_thread::sleep_for(2s);
  x_->screenshot(fs::path(TOLVY_ARTIFACTS) / "tolvy.png");
  // Without a GPU its own process loads no GL driver: the software one alone is some 50 MB
  // (the page's web processes are apart).
  if (!shell::gtk::has_render_node()) {
    std::ifstream maps("/proc/" + std::to_string(program->pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
    for (const char* library : {"/dri/", "libLLVM", "libGLX_mesa", "libEGL_mesa"}) {
      EXPECT_EQ(mapped.find(library), std::string::npos) << library;
    }
  }
  quit_from_tray(program->pid());
  EXPECT_EQ(program->wait(60s), 0) << output();
  // A start with a tray host says nothing a user would read as a crash.
  EXPECT_EQ(output().find("-CRITICAL"), std::string::npos) << output();
}

}  // namespace
}  // namespace tolvy
