#include "winupdate/winupdate.h"

#include <cerrno>
#include <system_error>

#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/program_files.h"
#include "winupdate/internal/archive.h"
#include "winupdate/internal/minisign.h"

namespace tolvy::winupdate {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kInvalidSignature =
    "The update's signature is invalid; it was not installed.";
constexpr std::string_view kNoKey = "No update key in this build.";

// `updater.pubkey` of the configuration's component settings, parsed.
Result<PublicKey> updater_pubkey(const Json& plugins) {
  const Json* key = nullptr;
  if (plugins.is_object()) {
    auto updater = plugins.find("updater");
    if (updater != plugins.end() && updater->is_object()) {
      auto pubkey = updater->find("pubkey");
      if (pubkey != updater->end() && pubkey->is_string()) key = &*pubkey;
    }
  }
  if (key == nullptr) return fail(std::string(kNoKey));
  Result<std::string> text = decode_base64_text(key->get_ref<const std::string&>());
  if (!text) return text.failure();
  Result<PublicKey> parsed = parse_public_key(*text);
  if (!parsed) return fail("Bad update key: " + parsed.error());
  return parsed;
}

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

}  // namespace

Result<std::string> decode_base64_text(std::string_view text) {
  Result<std::string> bytes = decode_base64(trim_white_space(text));
  if (!bytes) return bytes;
  return decode_utf8(*bytes);
}

Result<std::string> extract_update_exe(std::string_view archive, const ProgramKind& kind) {
  // Bounded like a download: a member that claims more is never inflated.
  ArchiveMember member = read_archive_member(archive, kind.member, FetchOptions{}.max_bytes);
  if (!member.failure) return std::move(member.bytes);
  switch (*member.failure) {
    case ArchiveMember::Failure::kNotAnArchive:
      return fail("Bad update archive: " + member.reason);
    case ArchiveMember::Failure::kMissing:
      return fail(std::string(kind.missing));
    case ArchiveMember::Failure::kTooLarge:
      return fail("Bad update archive: " + std::string(kind.member) + " is larger than " +
                  std::to_string(FetchOptions{}.max_bytes / (1024 * 1024)) + " MiB");
    case ArchiveMember::Failure::kUnreadable:
      return fail(member.reason);
  }
  return fail(std::string(kind.missing));
}

Result<std::string> verified_program(std::string_view body, std::string_view signature_text,
                                     const Json& plugins, const ProgramKind& kind) {
  Result<std::string> text = decode_base64_text(signature_text);
  if (!text) return text.failure();
  Result<Signature> signature = parse_signature(*text);
  if (!signature) return fail("Bad signature: " + signature.error());
  Result<PublicKey> key = updater_pubkey(plugins);
  if (!key) return key.failure();
  // The archive as downloaded is what was signed, not the program inside it.
  if (!verify_prehashed(*key, *signature, body)) return fail(std::string(kInvalidSignature));

  std::string program;
  if (starts_with(body, "PK")) {
    Result<std::string> extracted = extract_update_exe(body, kind);
    if (!extracted) return extracted;
    program = std::move(*extracted);
  } else {
    program = std::string(body);
  }
  if (program.size() < kind.min_size || !starts_with(program, kind.magic)) {
    return fail(std::string(kind.not_program));
  }
  return program;
}

Result<fs::path> update_exe_path(std::string_view identifier) {
  Result<fs::path> local = platform::known_folder(platform::KnownFolder::kLocalAppData);
  if (!local) return local;
  fs::path folder = *local / std::string(identifier) / "update";
  // Private: whoever can write this folder chooses the program that the next apply installs.
  if (auto made = platform::create_private_folder(folder); !made) return made.failure();
  return folder / "Tolvy-new.exe";
}

Result<uint64_t> win_update_download(std::string_view url, std::string_view signature,
                                     const DownloadSettings& settings) {
  if (url.size() < 8 || url.substr(0, 8) != "https://") {
    return fail("Updates must come over HTTPS.");
  }
  Result<std::string> body = fetch_https(url, settings.fetch);
  if (!body) return body.failure();
  Result<std::string> program =
      verified_program(*body, signature, settings.plugins, *settings.kind);
  if (!program) return program.failure();
  body->clear();
  body->shrink_to_fit();
  if (auto staged = stage_update(settings.identifier, *program); !staged) return staged.failure();
  return static_cast<uint64_t>(program->size());
}

Result<void> stage_update(std::string_view identifier, std::string_view program) {
  Result<fs::path> staged = update_exe_path(identifier);
  if (!staged) return staged.failure();
  return platform::write_file_replacing(*staged, program);
}

fs::path old_exe_path(const fs::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return path.parent_path() / (stem + ".exe.old");
}

Result<void> swap_in_update(std::string_view identifier, const fs::path& program) {
  Result<fs::path> staged = update_exe_path(identifier);
  if (!staged) return staged.failure();
  std::error_code error;
  fs::file_status status = fs::symlink_status(*staged, error);
  if (error || !fs::exists(status)) return fail("No downloaded update.");
  if (program.empty()) return fail(os_error_text(ENOENT));

  fs::path old = old_exe_path(program);
  (void)platform::delete_file(old);
  if (auto moved = platform::replace_file(program, old); !moved) {
    return fail("Couldn't replace Tolvy in " + program.parent_path().string() + " (" +
                moved.error() + "). Move " + program.filename().string() +
                " to a folder you can write to, e.g. Documents.");
  }
  if (auto copied = platform::copy_program_file(*staged, program); !copied) {
    (void)platform::replace_file(old, program);
    return fail("Couldn't install the update (" + copied.error() + ").");
  }
  (void)platform::delete_file(*staged);
  return {};
}

Result<void> win_update_apply(std::string_view identifier, const fs::path& program,
                              const ApplyHooks& hooks) {
  if (auto swapped = swap_in_update(identifier, program); !swapped) return swapped;
  if (hooks.release_instance_lock) hooks.release_instance_lock();
  if (auto started = platform::start_program(program); !started) {
    if (hooks.retake_instance_lock) hooks.retake_instance_lock();
    return started;
  }
  if (hooks.request_exit) hooks.request_exit();
  return {};
}

std::optional<uint64_t> program_file_stamp(const fs::path& program) {
  return platform::file_write_time(program);
}

std::optional<uint64_t> program_file_stamp() { return program_file_stamp(platform::own_path()); }

std::optional<uint64_t> ExeStamp::get() {
  std::call_once(once_, [this] { value_ = program_file_stamp(); });
  return value_;
}

ExeStamp EXE_STAMP;

bool app_replaced() {
  std::optional<uint64_t> now = program_file_stamp();
  std::optional<uint64_t> at_start = EXE_STAMP.get();
  return now && at_start && *now != *at_start;
}

}  // namespace tolvy::winupdate
