// Self-update: the signed download, its verification, the staged program and the swap that puts
// it in place of the running one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tolvy::winupdate {

// ---- HTTPS download ----

struct FetchOptions {
  // Bounds on a dead or trickling server: the connection with its TLS handshake, a transfer
  // slower than `min_rate` bytes a second for `stall_timeout` (rounded up to whole seconds), and
  // the whole exchange.
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds stall_timeout{60000};
  uint64_t min_rate = 1024;
  std::chrono::milliseconds deadline{30 * 60 * 1000};
  // Bound on the body held in memory; no program comes near it.
  uint64_t max_bytes = 512ull * 1024 * 1024;
  // The roots trusted for the server's certificate; empty: the system's. Tests trust their own
  // throw-away certificate here.
  std::filesystem::path ca_file;
};

// Reports of a download as it goes, on the downloading thread.
struct FetchProgress {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(size_t chunk_length)> chunk;
};

// GET over https only (redirects included, at most 10), certificates verified, "Accept: */*".
// The body of any status but 400–599. Errors: "builder error"; "error sending request",
// "error following redirect" or "error decoding response body", then " for url ({url})" and the
// client's detail; "HTTP status client error ({code} {reason}) for url ({url})" and the server
// form. Thread: any; blocks until the transfer ends.
Result<std::string> fetch_https(std::string_view url, const FetchOptions& options,
                                const FetchProgress* progress = nullptr);

// ---- Verification and the program inside ----

// The update key this program was built with (the build setting TOLVY_UPDATE_PUBKEY), for the
// application configuration's `plugins.updater.pubkey`; empty when the build has none.
std::string_view build_update_key();

// What a download must hold to be a program of a platform.
struct ProgramKind {
  std::string_view member;  // its name in a zip archive
  std::string_view magic;   // its first bytes
  uint64_t min_size;
  std::string_view not_program;  // the refusal when it is too small or lacks the magic
  std::string_view missing;      // the refusal when the archive has no such member
};

inline constexpr ProgramKind kWindowsProgram{"Tolvy.exe", "MZ", 1000000,
                                             "The downloaded file isn't a Windows program.",
                                             "Tolvy.exe is missing from the update."};
inline constexpr ProgramKind kLinuxProgram{"tolvy",
                                           "\x7f"
                                           "ELF",
                                           1000000, "The downloaded file isn't a Linux program.",
                                           "tolvy is missing from the update."};
// The kind this build runs as: an update for another platform is never staged over it.
inline constexpr const ProgramKind& kOwnProgram = kLinuxProgram;

// Trims white space at both ends, then strict Base64 and strict UTF-8, with their texts.
Result<std::string> decode_base64_text(std::string_view text);

// Checks `body` against the Base64 signature text and the update key of the configuration's
// component settings `plugins` (`updater.pubkey`), then takes the program out of it (a zip archive,
// or the body itself). Errors in the order checked: the decoder's texts, "Bad signature: {}", "No
// update key in this build.", the decoder's texts, "Bad update key: {}", "The update's signature is
// invalid; it was not installed.", the archive's texts, `kind.not_program`.
Result<std::string> verified_program(std::string_view body, std::string_view signature,
                                     const Json& plugins, const ProgramKind& kind);

// The program of a zip archive: "Bad update archive: {}", `kind.missing`, or the reader's text.
Result<std::string> extract_update_exe(std::string_view archive, const ProgramKind& kind);

// ---- Staging ----

// "update/Tolvy-new.exe" in the folder of the application identifier under the local
// application-data folder; the folder is created (private to the user) when missing.
Result<std::filesystem::path> update_exe_path(std::string_view identifier);

// Writes the verified program as the staged update, replacing an earlier one only whole.
Result<void> stage_update(std::string_view identifier, std::string_view program);

struct DownloadSettings {
  std::string identifier;  // the application identifier
  Json plugins;            // the configuration's component settings, for the update key
  FetchOptions fetch;
  const ProgramKind* kind = &kOwnProgram;
};

// The whole download: the https check, the fetch, verification, extraction and the staged file,
// which is replaced only by a complete, verified program. The program's size.
// Thread: any but the event loop; blocks for the download.
Result<uint64_t> win_update_download(std::string_view url, std::string_view signature,
                                     const DownloadSettings& settings);

// ---- The swap ----

// The path with the extension of its final name replaced by "exe.old" ("a/Tolvy.exe" →
// "a/Tolvy.exe.old"); a leading dot does not start an extension, and a name without one gets
// ".exe.old".
std::filesystem::path old_exe_path(const std::filesystem::path& path);

// What apply needs of the rest of the program.
struct ApplyHooks {
  // Called just before the new program starts: the single-instance lock must be free by then,
  // or the new program hands over to this ending one and nothing is left running.
  std::function<void()> release_instance_lock;
  // Called when the new program could not be started and this process goes on.
  std::function<void()> retake_instance_lock;
  // Asks the shell to end the application with exit code 0 (the tray's "quit"); when the shell
  // cannot take the request, the hook ends the process at once with that code.
  std::function<void()> request_exit;
};

// Moves `program` aside to its old_exe_path, copies the staged update into its place and deletes
// the staged file; a failure leaves the old program under its own name. Errors: "No downloaded
// update.", "Couldn't replace Tolvy in {folder} ({}). ...", "Couldn't install the update ({}).".
Result<void> swap_in_update(std::string_view identifier, const std::filesystem::path& program);

// swap_in_update, then starts the new program and asks the process to end. A program that
// cannot be started leaves the swap in place and this process running. Thread: the event loop.
Result<void> win_update_apply(std::string_view identifier, const std::filesystem::path& program,
                              const ApplyHooks& hooks);

// ---- The program file's stamp ----

// The last-write time of the file at `program` in the Windows file-time form; none when unknown.
std::optional<uint64_t> program_file_stamp(const std::filesystem::path& program);
// The same for the running program's own path.
std::optional<uint64_t> program_file_stamp();

// The program file's stamp as it was at start: computed once, at the first get() (the setup hook
// forces it), and never changed afterwards. Thread: any.
class ExeStamp {
 public:
  std::optional<uint64_t> get();

 private:
  std::once_flag once_;
  std::optional<uint64_t> value_;
};
extern ExeStamp EXE_STAMP;

// Whether the program file now has another stamp than at start; false when either is unknown.
bool app_replaced();

}  // namespace tolvy::winupdate
