// Small services of the system: the computer's name, the clipboard, the credential store, opening
// applications, permissions, power requests, the session's lock state and the recorder's settings.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "awake/awake.h"
#include "base/text.h"
#include "base/utf8.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "lib/setup.h"
#include "lib/system_services.h"
#include "platform/host.h"

namespace tolvy {
namespace {

constexpr const char* kService = "app.tolvy.desktop";
// The Windows credential store's limits, kept everywhere so a secret that one platform stores
// every other stores too.
constexpr size_t kMaxAccountBytes = 513;
constexpr size_t kMaxSecretUnits = 1280;  // UTF-16 code units

constexpr int kClipboardAttempts = 6;
constexpr auto kClipboardPause = std::chrono::milliseconds(5);

size_t utf16_units(std::string_view text) {
  size_t units = 0;
  for (char32_t c : to_utf32(text)) units += c > 0xFFFF ? 2 : 1;
  return units;
}

// The store's items are named by C strings, and the account by at most kMaxAccountBytes.
Result<void> check_account(std::string_view account) {
  if (account.find('\0') != std::string_view::npos) {
    return fail("The account name holds a NUL character.");
  }
  if (account.size() > kMaxAccountBytes) {
    return fail("The account name is longer than " + std::to_string(kMaxAccountBytes) + " bytes.");
  }
  return {};
}

// A name that could change what the launch does, or that reads as an option, is refused.
bool launchable_name(std::string_view name) {
  if (!name.empty() && name[0] == '-') return false;
  for (char c : name) {
    if (c == '"' || c == '%' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace

Result<Json> computer_name(CommandContext&) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && is_valid_utf8(value)) return Json(value);
  }
  // Shells rarely export HOSTNAME: the system's own host name is this computer's name.
  if (auto host = platform::host_name(); host && is_valid_utf8(*host)) return Json(*host);
  return Json("Computer");
}

Result<Json> screen_locked(CommandContext&) {
  return Json(system_services().power->screen_locked());
}

Result<Json> set_clipboard(CommandContext& ctx) {
  std::string text = ctx.args.text("text");
  platform::Clipboard& clipboard = *system_services().clipboard;
  for (int attempt = 1;; ++attempt) {
    switch (clipboard.set_text(text)) {
      case platform::ClipboardResult::kPlaced:
        return Json(nullptr);
      case platform::ClipboardResult::kFailed:
        return fail(std::string(
            "Unknown error while interacting with the clipboard: Could not place the specified "
            "text to the clipboard"));
      case platform::ClipboardResult::kBusy:
        break;
    }
    if (attempt == kClipboardAttempts) {
      return fail(std::string(
          "The native clipboard is not accessible due to being held by another party."));
    }
    std::this_thread::sleep_for(kClipboardPause);
  }
}

Result<Json> secret_get(CommandContext& ctx) {
  std::string account = ctx.args.text("account");
  if (Result<void> checked = check_account(account); !checked) return checked.failure();
  auto secret = system_services().credentials->read(kService, account);
  if (!secret) return secret.failure();
  if (!*secret || (*secret)->empty() || !is_valid_utf8(**secret)) {
    if (*secret) platform::wipe(**secret);
    return Json(nullptr);
  }
  Json answer(**secret);
  platform::wipe(**secret);
  return answer;
}

Result<Json> secret_set(CommandContext& ctx) {
  std::string account = ctx.args.text("account");
  std::string value = ctx.args.text("value");
  Result<void> done = check_account(account);
  std::string_view trimmed = trim_white_space(value);
  if (done && trimmed.find('\0') != std::string_view::npos) {
    done = fail("The secret holds a NUL character; it was not stored.");
  }
  if (done && utf16_units(trimmed) > kMaxSecretUnits) {
    done = fail("The secret is longer than " + std::to_string(kMaxSecretUnits) +
                " UTF-16 code units; it was not stored.");
  }
  if (done) {
    platform::CredentialStore& store = *system_services().credentials;
    done =
        trimmed.empty() ? store.remove(kService, account) : store.write(kService, account, trimmed);
  }
  platform::wipe(value);
  if (!done) return done.failure();
  return Json(nullptr);
}

Result<Json> open_app(CommandContext& ctx) {
  std::string name = ctx.args.text("name");
  if (!launchable_name(name)) return fail("app not found: " + name);
  auto launched = system_services().launcher->open(name);
  if (!launched) return launched.failure();
  if (*launched == platform::LaunchResult::kNotFound) return fail("app not found: " + name);
  return Json(nullptr);
}

Result<Json> permissions(CommandContext&) {
  // The X session lets every program of the user read the screen and its windows and use the
  // microphone: nothing is ever to be granted.
  return Json{{"screen", true}, {"accessibility", true}, {"microphone", true}};
}

Result<Json> permission_request(CommandContext& ctx) {
  std::string kind = ctx.args.text("kind");
  if (kind == "microphone") system_services().launcher->open_microphone_settings();
  return Json(nullptr);
}

Result<Json> keep_awake(CommandContext& ctx) {
  shell::AppHandle& handle = ctx.handle();
  bool on = ctx.args.boolean("on");
  std::shared_ptr<platform::Power> power = system_services().power;
  handle.post([power, on] { awake::set_keep_awake(*power, on); });
  return Json(nullptr);
}

Result<Json> wake_display(CommandContext&) {
  system_services().power->wake_display();
  return Json(nullptr);
}

Result<Json> recorder_set(CommandContext& ctx) {
  auto app = ctx.app();
  std::optional<bool> running = ctx.args.boolean_or_null("running");
  std::optional<double> interval = ctx.args.number_or_null("interval");
  std::optional<std::vector<std::string>> excluded = ctx.args.texts_or_null("excluded");
  std::optional<double> text_days = ctx.args.number_or_null("textDays");
  RecorderState& recorder = *app->recorder;
  if (running) {
    recorder.running = *running;
    show_recording_state(ctx.handle(), *running);
  }
  // Stored unchanged: the recorder applies its own lower bound when it waits.
  if (interval) recorder.interval.set(*interval);
  if (excluded) recorder.excluded.set(std::move(*excluded));
  if (text_days) keep_text_for(app->memory, *text_days);
  return Json(nullptr);
}

}  // namespace tolvy
