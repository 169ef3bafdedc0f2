// Desktop notifications through the notification server of the session (libnotify). The pages
// of the program may always notify: the permission operations answer "granted".
#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "shell/shell.h"

namespace tolvy::shell::gtk {
namespace {

std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class Notifications final : public Component {
 public:
  ~Notifications() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  std::string_view name() const override { return "notification"; }

  Result<void> init(AppHandle& app) override {
    // Without a notification server the program runs on; each notification then fails alone.
    notify_init(app.config().product_name.empty() ? "Tolvy" : app.config().product_name.c_str());
    worker_ = std::thread([this] { work(); });
    return {};
  }

  bool call(ComponentCall& call) override {
    const std::string& op = call.operation;
    if (op == "is_permission_granted") {
      call.reply.answer(Json(true));
    } else if (op == "request_permission" || op == "permission_state") {
      call.reply.answer(Json("granted"));
    } else if (op == "notify" || op == "show") {
      const Json& options = call.args.contains("options") && call.args["options"].is_object()
                                ? call.args["options"]
                                : call.args;
      std::string title = text_of(options, "title");
      if (title.empty()) {
        call.reply.answer(fail("a notification needs a title"));
        return true;
      }
      {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(title), text_of(options, "body"), call.reply});
      }
      wake_.notify_all();
    } else {
      return false;
    }
    return true;
  }

 private:
  struct Pending {
    std::string title;
    std::string body;
    PageReply reply;
  };

  // Showing waits for the notification server over D-Bus: never on the event loop.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Pending next = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      NotifyNotification* notification = notify_notification_new(
          next.title.c_str(), next.body.empty() ? nullptr : next.body.c_str(), nullptr);
      GError* error = nullptr;
      if (notify_notification_show(notification, &error)) {
        next.reply.answer(Json());
      } else {
        next.reply.answer(fail(std::string(error->message)));
        g_error_free(error);
      }
      g_object_unref(notification);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace
}  // namespace tolvy::shell::gtk

namespace tolvy::shell {
std::unique_ptr<Component> notification_component() {
  return std::make_unique<gtk::Notifications>();
}
}  // namespace tolvy::shell
