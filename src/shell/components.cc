// The program's own navigation guard, a component so that the shell asks it before every
// navigation of every web view.
#include "shell/shell.h"

namespace tolvy::shell {
namespace {

class NavGuard final : public Component {
 public:
  explicit NavGuard(NavigationCheck check) : check_(std::move(check)) {}
  std::string_view name() const override { return "nav-guard"; }
  Result<void> init(AppHandle& app) override {
    app_ = &app;
    return {};
  }
  bool on_navigation(Window& window, const Url& url) override {
    return !check_ || check_(*app_, window, url);
  }

 private:
  NavigationCheck check_;
  AppHandle* app_ = nullptr;
};

}  // namespace

std::unique_ptr<Component> nav_guard_component(NavigationCheck check) {
  return std::make_unique<NavGuard>(std::move(check));
}

}  // namespace tolvy::shell
