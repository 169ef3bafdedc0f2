// The opener: addresses and files in the user's default programs, through GIO (never a shell
// command line), and the page-wide click handler for links meant for a new window.
#include <gio/gio.h>

#include <string>

#include "platform/gobject_linux.h"
#include "shell/scope.h"
#include "shell/shell.h"

namespace tolvy::shell::gtk {
namespace embedded {
extern const std::string_view opener_click;
}  // namespace embedded
namespace {

std::optional<std::string> text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Launches the default program for `uri` and answers when it has started (or could not).
void launch(const std::string& uri, PageReply reply) {
  auto* pending = new PageReply(std::move(reply));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PageReply> reply(static_cast<PageReply*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          reply->answer(Json());
        } else {
          reply->answer(fail(std::string(error->message)));
          g_error_free(error);
        }
      },
      pending);
}

class Opener final : public Component {
 public:
  std::string_view name() const override { return "opener"; }

  Result<void> init(AppHandle& app) override {
    app_ = &app;
    return {};
  }

  std::vector<std::string> page_scripts() const override {
    return {std::string(embedded::opener_click)};
  }

  bool call(ComponentCall& call) override {
    if (call.operation == "open_url") {
      std::optional<std::string> text = text_arg(call.args, "url");
      if (!text) {
        call.reply.answer(fail("an address is needed"));
        return true;
      }
      Result<Url> url = parse_url(*text);
      std::string window = call.window ? call.window->label() : "";
      if (!url || !url_in_scope(*url, capability_scope(app_->config(), window, "opener"))) {
        call.reply.answer(fail("the address " + *text + " is not allowed to be opened"));
        return true;
      }
      launch(url->href(), call.reply);
      return true;
    }
    if (call.operation == "reveal_item_in_dir") {
      std::optional<std::string> path = text_arg(call.args, "path");
      if (!path || path->empty() || (*path)[0] != '/') {
        call.reply.answer(fail("an absolute path is needed"));
        return true;
      }
      reveal(*path, call.reply);
      return true;
    }
    return false;
  }

 private:
  // The file manager selects the item where it can; otherwise its folder opens.
  static void reveal(const std::string& path, PageReply reply) {
    platform::GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    char* uri = g_file_get_uri(file.get());
    platform::GObjectPtr<GFile> parent(g_file_get_parent(file.get()));
    std::string folder_uri;
    if (parent != nullptr) {
      char* text = g_file_get_uri(parent.get());
      folder_uri = text;
      g_free(text);
    }
    struct Pending {
      PageReply reply;
      std::string folder;
    };
    platform::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (bus == nullptr) {
      g_free(uri);
      launch(folder_uri, std::move(reply));
      return;
    }
    const char* uris[] = {uri, nullptr};
    g_dbus_connection_call(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* answer =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (answer != nullptr) {
            g_variant_unref(answer);
            pending->reply.answer(Json());
          } else {
            g_error_free(error);
            launch(pending->folder, std::move(pending->reply));
          }
        },
        new Pending{std::move(reply), folder_uri});
    g_free(uri);
  }

  AppHandle* app_ = nullptr;
};

}  // namespace
}  // namespace tolvy::shell::gtk

namespace tolvy::shell {
std::unique_ptr<Component> opener_component() { return std::make_unique<gtk::Opener>(); }
}  // namespace tolvy::shell
