// The Google sign-ins and connections under way, in the database, so that the start, Google's
// landing and the polls may reach different servers. Only hashes of their poll ids and states are
// kept. Thread-safe; keeps nothing in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/storage/database.h"

namespace tolvy::server {

// A sign-in as its poll finds it.
struct GoogleSignIn {
  std::string status;   // "pending", "working", "error", "done" or "used"
  std::string error;    // the failure's key, for "error"
  int64_t user_id = 0;  // for "done"
};

// A connection of Google services waiting for Google's landing.
struct GoogleConsent {
  int64_t user_id = 0;
  std::string services;  // their ids, joined by commas
  std::string lang;
  int64_t created_at = 0;
};

class GoogleSignIns {
 public:
  explicit GoogleSignIns(Database& db) : db_(db) {}

  // A pending sign-in; those started before `forget_before` go.
  Result<void> start(std::string_view poll_id, std::string_view state, std::string_view lang,
                     int64_t now, int64_t forget_before);
  // The language of the sign-in of `state` started since `since`, or none.
  Result<std::optional<std::string>> lang_of(std::string_view state, int64_t since);
  // Marks the pending sign-in as being worked; false when another landing took it.
  Result<bool> claim(std::string_view state);
  Result<void> mark_failed(std::string_view state, std::string_view key);
  Result<void> finish(std::string_view state, int64_t user_id);
  // The sign-in of the poll id started since `since`, or none.
  Result<std::optional<GoogleSignIn>> poll(std::string_view poll_id, int64_t since);
  // Marks a done sign-in used; false when another poll took it.
  Result<bool> take(std::string_view poll_id);

  // A waiting connection of the user's; those started before `since` go first. False, and
  // nothing kept, when the user already has `most` waiting.
  Result<bool> start_consent(std::string_view state, int64_t user_id, std::string_view services,
                             std::string_view lang, int64_t now, int64_t since, int64_t most);
  // The connection of `state`, taken so that no later landing finds it; none when there is none.
  Result<std::optional<GoogleConsent>> take_consent(std::string_view state);

 private:
  Database& db_;
};

}  // namespace tolvy::server
