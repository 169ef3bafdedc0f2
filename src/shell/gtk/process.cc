// Exit and restart of the process for the page.
#include <glib.h>

#include <string>

#include "platform/folders.h"
#include "shell/shell.h"

namespace tolvy::shell::gtk {
namespace {

class Process final : public Component {
 public:
  std::string_view name() const override { return "process"; }

  bool call(ComponentCall& call) override {
    AppHandle& app = *call.app;
    if (call.operation == "exit") {
      auto it = call.args.find("code");
      int code = it != call.args.end() && it->is_number_integer() ? it->get<int>() : 0;
      call.reply.answer(Json());
      (void)app.request_exit(code);
      return true;
    }
    if (call.operation == "restart") {
      // The new instance must find the single-instance lock free, or it would hand over to
      // this ending one and nothing would be left running.
      app.prepare_restart();
      std::string program = platform::own_path().string();
      char* argv[] = {program.data(), nullptr};
      GError* error = nullptr;
      // GLib closes every other descriptor in the child: it inherits no socket or lock of ours.
      if (program.empty() || !g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr,
                                            nullptr, nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "the program's path is unknown";
        g_clear_error(&error);
        app.cancel_restart();
        call.reply.answer(fail(text));
        return true;
      }
      call.reply.answer(Json());
      (void)app.request_exit(0);
      return true;
    }
    return false;
  }
};

}  // namespace
}  // namespace tolvy::shell::gtk

namespace tolvy::shell {
std::unique_ptr<Component> process_component() { return std::make_unique<gtk::Process>(); }
}  // namespace tolvy::shell
