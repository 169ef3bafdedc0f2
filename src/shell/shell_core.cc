#include "shell/shell_core.h"

#include <cstdio>
#include <exception>

namespace tolvy::shell {
namespace {

// Components built into the shell, named "core:{name}" in the permissions.
const std::set<std::string, std::less<>> kCoreComponents = {
    "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};

// Comparing the whole length whatever the first difference, so the key leaks nothing by timing.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

Failure not_available(const std::string& operation, std::string_view component) {
  return fail("operation " + operation + " of " + std::string(component) + " is not available");
}

Json size_json(const PhysicalSize& size) {
  return Json{{"width", size.width}, {"height", size.height}};
}

Json position_json(const PhysicalPosition& position) {
  return Json{{"x", position.x}, {"y", position.y}};
}

}  // namespace

std::string page_answer_text(const Result<Json>& result) {
  Json answer = Json::object();
  if (result) {
    answer["value"] = *result;
  } else {
    answer["error"] = result.error();
  }
  return dump_json(answer);
}

Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"position", position_json(m.position)},
              {"size", size_json(m.size)},
              {"workArea",
               {{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
              {"scaleFactor", m.scale_factor}};
}

ShellCore::ShellCore(ShellOptions options, Context context, std::string key)
    : options_(std::move(options)),
      context_(std::move(context)),
      key_(std::move(key)),
      main_thread_(std::this_thread::get_id()) {}

Result<void> ShellCore::init_components() {
  if (options_.manage) options_.manage(managed_);
  for (const std::unique_ptr<Component>& component : options_.components) {
    Result<void> ready = component->init(*this);
    if (!ready) return fail(std::string(component->name()) + ": " + ready.error());
  }
  return {};
}

void ShellCore::run_posted(std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "posted work failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "posted work failed\n");
  }
}

void ShellCore::emit(std::string_view event, const Json& payload) {
  post([self = weak_from_this(), event = std::string(event), text = dump_json(payload)] {
    if (auto shell = self.lock()) {
      for (auto& [label, window] : shell->windows_) {
        if (window->listening.count(event) != 0) window->deliver_event(event, text);
      }
    }
  });
}

void ShellCore::emit_to(std::string_view target, std::string_view event, const Json& payload) {
  post([self = weak_from_this(), target = std::string(target), event = std::string(event),
        text = dump_json(payload)] {
    auto shell = self.lock();
    if (!shell) return;
    auto it = shell->windows_.find(target);
    if (it != shell->windows_.end() && it->second->listening.count(event) != 0) {
      it->second->deliver_event(event, text);
    }
  });
}

std::shared_ptr<Window> ShellCore::get_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> ShellCore::windows() {
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, window] : windows_) out.push_back(window);
  return out;
}

Json ShellCore::labels() const {
  Json out = Json::array();
  for (const auto& [label, window] : windows_) out.push_back(label);
  return out;
}

std::shared_ptr<PageWindow> ShellCore::window_of(const PageWindow& window) {
  auto it = windows_.find(window.label());
  if (it == windows_.end() || it->second.get() != &window) return nullptr;
  return it->second;
}

Result<void> ShellCore::check_new_label(const std::string& label) const {
  if (label.empty()) return fail("a window needs a label");
  if (windows_.count(label) != 0) return fail("a window labelled `" + label + "` already exists");
  return {};
}

std::shared_ptr<Tray> ShellCore::tray_by_id(std::string_view id) {
  for (auto& tray : trays_) {
    if (tray->id() == id) return tray;
  }
  return nullptr;
}

void ShellCore::prepare_restart() {
  for (auto it = options_.components.rbegin(); it != options_.components.rend(); ++it) {
    (*it)->before_restart();
  }
}

void ShellCore::cancel_restart() {
  for (const std::unique_ptr<Component>& component : options_.components) {
    component->after_failed_restart();
  }
}

Component* ShellCore::component(std::string_view name) const {
  for (const std::unique_ptr<Component>& component : options_.components) {
    if (component->name() == name) return component.get();
  }
  return nullptr;
}

void ShellCore::notify(const std::string& title, const std::string& body) {
  Component* notifications = component("notification");
  if (notifications == nullptr) return;
  ComponentCall call{"notify", Json{{"options", {{"title", title}, {"body", body}}}}, nullptr,
                     shared_from_this(), PageReply([](Result<Json>) {})};
  notifications->call(call);
}

void ShellCore::page_call(PageWindow& window, std::string_view key, const std::string& name,
                          std::string args, PageReply answer) {
  // Only the program's own pages may call: the navigation guard lets local servers load in the
  // web views too, and those must never reach the program's commands.
  if (!window.on_own_page() || !same_key(key, key_)) {
    answer.answer(fail("call refused: not a page of the program"));
    return;
  }
  if (args.empty()) args = "{}";

  if (name.rfind("plugin:", 0) == 0) {
    size_t bar = name.find('|');
    std::string component = name.substr(7, bar == std::string::npos ? bar : bar - 7);
    std::string operation = bar == std::string::npos ? "" : name.substr(bar + 1);
    bool core = kCoreComponents.count(component) != 0;
    Component* own = core ? nullptr : this->component(component);
    if (!core && own == nullptr) {
      answer.answer(fail("Command " + name + " not found"));
      return;
    }
    std::string permission = core ? "core:" + component : component;
    if (!capability_allows(context_.config, window.label(), permission, operation)) {
      answer.answer(fail(component + "." + operation + " not allowed in window " + window.label()));
      return;
    }
    Result<Json> parsed = parse_json_bounded(args, "the arguments");
    if (!parsed) {
      answer.answer(parsed.failure());
      return;
    }
    if (!parsed->is_object()) {
      answer.answer(fail("the arguments are not a JSON object"));
      return;
    }
    ComponentCall call{operation, std::move(*parsed), window_of(window), shared_from_this(),
                       answer};
    if (core) {
      core_call(component, call);
    } else if (!own->call(call)) {
      answer.answer(not_available(operation, component));
    }
    return;
  }

  if (!options_.on_command ||
      !options_.on_command(PageCommand{name, args, window.label(), shared_from_this(), answer})) {
    answer.answer(fail("Command " + name + " not found"));
  }
}

bool ShellCore::allow_navigation(PageWindow& window, const std::string& uri) {
  Result<Url> url = parse_url(uri);
  if (!url) return false;
  for (const std::unique_ptr<Component>& component : options_.components) {
    if (!component->on_navigation(window, *url)) return false;
  }
  return true;
}

void ShellCore::window_event(PageWindow& window, WindowEvent& event) {
  if (!options_.on_window_event) return;
  try {
    options_.on_window_event(window, event);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "window event handler failed: %s\n", error.what());
  }
}

void ShellCore::window_destroyed(PageWindow& window) {
  auto it = windows_.find(window.label());
  if (it == windows_.end() || it->second.get() != &window) return;
  std::shared_ptr<PageWindow> keep = it->second;  // outlives its removal
  windows_.erase(it);
  WindowEvent destroyed{WindowEvent::Kind::kDestroyed};
  window_event(window, destroyed);
}

// ---- The shell's own components: app, event, window, webview ----

void ShellCore::core_call(const std::string& component, ComponentCall& call) {
  const std::string& op = call.operation;
  const AppConfig& config = context_.config;
  if (component == "app") {
    if (op == "version") return call.reply.answer(Json(config.version));
    if (op == "name") return call.reply.answer(Json(config.product_name));
    if (op == "identifier") return call.reply.answer(Json(config.identifier));
    if (op == "shell_version") return call.reply.answer(Json("1.0.0"));
    if (op == "bundle_type") return call.reply.answer(Json());
    if (op == "supports_multiple_windows") return call.reply.answer(Json(true));
  } else if (component == "event") {
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = call.args.find(key);
      if (it == call.args.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    std::optional<std::string> event = text("event");
    if (!event || event->empty()) return call.reply.answer(fail("an event name is needed"));
    auto* window = dynamic_cast<PageWindow*>(call.window.get());
    if (op == "listen" || op == "unlisten") {
      if (window != nullptr) {
        if (op == "listen") {
          window->listening.insert(*event);
        } else {
          window->listening.erase(*event);
        }
      }
      return call.reply.answer(Json());
    }
    Json payload = call.args.contains("payload") ? call.args["payload"] : Json();
    if (op == "emit") {
      emit(*event, payload);
      return call.reply.answer(Json());
    }
    if (op == "emit_to") {
      std::optional<std::string> target = text("target");
      if (!target) return call.reply.answer(fail("a target window is needed"));
      emit_to(*target, *event, payload);
      return call.reply.answer(Json());
    }
  } else if (component == "window") {
    return window_call(call);
  } else if (component == "webview") {
    return webview_call(call);
  }
  call.reply.answer(not_available(op, component));
}

void ShellCore::webview_call(ComponentCall& call) {
  const std::string& op = call.operation;
  if (op == "get_all_webviews") return call.reply.answer(labels());
  auto* window = dynamic_cast<PageWindow*>(call.window.get());
  if (window == nullptr || !window->alive()) return call.reply.answer(fail("the window is closed"));
  if (op == "webview_position") return call.reply.answer(Json{{"x", 0}, {"y", 0}});
  if (op == "webview_size") {
    Result<PhysicalSize> size = window->inner_size();
    if (!size) return call.reply.answer(size.failure());
    return call.reply.answer(size_json(*size));
  }
  if (window->toolkit_call("webview", call)) return;
  call.reply.answer(not_available(op, "webview"));
}

void ShellCore::window_call(ComponentCall& call) {
  const std::string& op = call.operation;
  if (op == "get_all_windows") return call.reply.answer(labels());
  if (op == "primary_monitor") {
    Result<std::optional<Monitor>> monitor = primary_monitor();
    if (!monitor) return call.reply.answer(monitor.failure());
    return call.reply.answer(*monitor ? monitor_json(**monitor) : Json());
  }
  if (op == "available_monitors") {
    Result<std::vector<Monitor>> monitors = available_monitors();
    if (!monitors) return call.reply.answer(monitors.failure());
    Json out = Json::array();
    for (const Monitor& m : *monitors) out.push_back(monitor_json(m));
    return call.reply.answer(out);
  }
  if (op == "activity_name" || op == "scene_identifier") {
    return call.reply.answer(fail(op + " is not available on this platform"));
  }
  if (toolkit_call("window", call)) return;

  // Every other operation is on one window: the caller's own, or the one named by `label`.
  std::shared_ptr<Window> target = call.window;
  if (auto it = call.args.find("label"); it != call.args.end() && it->is_string()) {
    target = get_window(it->get<std::string>());
  }
  auto* window = dynamic_cast<PageWindow*>(target.get());
  if (window == nullptr || !window->alive()) {
    return call.reply.answer(fail("the window is closed"));
  }
  auto answer = [&](Result<void> done) {
    call.reply.answer(done ? Result<Json>(Json()) : Result<Json>(done.failure()));
  };
  auto flag = [&](bool value) { call.reply.answer(Json(value)); };

  if (op == "show") return answer(window->show());
  if (op == "set_focus") return answer(window->set_focus());
  if (op == "unminimize") return answer(window->unminimize());
  if (op == "scale_factor") {
    Result<double> scale = window->scale_factor();
    if (!scale) return call.reply.answer(scale.failure());
    return call.reply.answer(Json(*scale));
  }
  if (op == "inner_size" || op == "outer_size") {
    Result<PhysicalSize> size = op == "inner_size" ? window->inner_size() : window->outer_size();
    if (!size) return call.reply.answer(size.failure());
    return call.reply.answer(size_json(*size));
  }
  if (op == "inner_position" || op == "outer_position") {
    Result<PhysicalPosition> position =
        op == "inner_position" ? window->inner_position() : window->outer_position();
    if (!position) return call.reply.answer(position.failure());
    return call.reply.answer(position_json(*position));
  }
  if (op == "current_monitor") {
    Result<std::optional<Monitor>> monitor = window->current_monitor();
    if (!monitor) return call.reply.answer(monitor.failure());
    return call.reply.answer(*monitor ? monitor_json(**monitor) : Json());
  }
  if (op == "is_minimizable" || op == "is_closable" || op == "is_enabled") return flag(true);
  if (op == "is_always_on_top") return flag(window->settings().always_on_top);
  if (op == "theme") {
    return call.reply.answer(Json(window->settings().dark_theme ? "dark" : "light"));
  }
  if (window->toolkit_call("window", call)) return;
  call.reply.answer(not_available(op, "window"));
}

}  // namespace tolvy::shell
