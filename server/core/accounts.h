// Users, their sessions, credits and failed sign-ins, in the database. Thread-safe; keeps nothing
// in memory, so any number of servers can share one database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/storage/database.h"

namespace tolvy::server {

struct User {
  int64_t id = 0;
  std::string email;
  std::optional<std::string> password_hash;  // none for an account that signs in with Google only
  std::optional<std::string> google_sub;
  std::string role = "user";
  int64_t credits = 0;
  bool unlimited = false;
  std::string terms_version;  // the version of the terms this user accepted
  std::optional<std::string> billing_customer;
  int64_t created_at = 0;
  std::string plan;  // the plan of the user's subscription, empty without one

  bool is_admin() const { return role == "admin"; }
};

// A session's user, and the version of the stored configuration read in the same statement, so
// that a request which needs both makes one trip to the database (ConfigStore::load).
struct SignedIn {
  User user;
  int64_t config_version = -1;  // -1: none stored
};

// The user as the page receives it.
Json user_json(const User& user);

// The address trimmed, in Unicode lower case and NFC (NFKC when `compatible`: how a new address
// is kept), or none when it is not an e-mail address.
std::optional<std::string> normalise_email(std::string_view text, bool compatible = false);

// The form in which addresses are compared: NFKC with case folding, so that two addresses that
// read alike are one.
std::string email_key(std::string_view normalised);

// Whether the address holds characters that show as nothing or change how the others show
// (format, default-ignorable, private or unassigned ones); a new address may not.
bool hides_characters(std::string_view text);

struct NewUser {
  std::string email;  // normalised
  std::optional<std::string> password_hash;
  std::optional<std::string> google_sub;
  std::string role = "user";
  int64_t credits = 0;  // starter credit, recorded as a credit change
  std::string terms_version;
};

// A new account and its first session's token.
struct NewAccount {
  User user;
  std::string token;
};

// Recorded events under one key (failed sign-ins, sign-ups) since a time.
struct Failures {
  int64_t count = 0;
  int64_t last = 0;  // the time of the newest, 0 without any
};

// Events under keys (failed sign-ins, sign-ups), counted and noted inside one transaction that
// holds a lock on each of its keys, so that callers on any server never pass a limit together.
class KeyedEvents {
 public:
  KeyedEvents(SqlConnection& c, int64_t now) : c_(c), now_(now) {}
  // Events under `key` since `since`; `key` is one of the transaction's.
  Result<Failures> since(std::string_view key, int64_t since);
  // Notes one under `key` now: its id.
  Result<int64_t> note(std::string_view key);

 private:
  SqlConnection& c_;
  const int64_t now_;
};

class Accounts {
 public:
  // A session unused for `idle_seconds` ends.
  Accounts(Database& db, int64_t idle_seconds) : db_(db), idle_seconds_(idle_seconds) {}

  Result<std::optional<User>> by_id(int64_t id);
  // The account of the address (normalised): the one stored under it as it stands, else the one
  // whose address reads alike.
  Result<std::optional<User>> by_email(std::string_view email);
  Result<std::optional<User>> by_google(std::string_view sub);
  Result<std::optional<User>> by_billing_customer(std::string_view customer);

  // The new user, with a first session when `with_session`, committed together; none when the
  // address, or one that reads alike, is taken.
  Result<std::optional<NewAccount>> create(const NewUser& user, int64_t now,
                                           bool with_session = true);

  // A new session: its token, of which only the hash is stored.
  Result<std::string> start_session(int64_t user_id, int64_t now);
  // The user whose session the token is, or none; a session idle too long ends here.
  Result<std::optional<SignedIn>> user_for_token(std::string_view token, int64_t now);
  // Ends the session of the token.
  Result<void> end_session(std::string_view token);
  // Ends every session of the user except the one of `keep_token`.
  Result<void> end_other_sessions(int64_t user_id, std::string_view keep_token);

  Result<void> set_password(int64_t user_id, std::string_view hash);
  // False when another account has the address or one that reads alike.
  Result<bool> set_email(int64_t user_id, std::string_view email);
  Result<void> set_terms_version(int64_t user_id, std::string_view version);
  Result<void> set_google_sub(int64_t user_id, std::string_view sub);
  Result<void> set_role(int64_t user_id, std::string_view role);
  Result<void> set_billing_customer(int64_t user_id, std::string_view customer);

  // Adds `delta` (negative takes away) and records the change with its reason. A change with a
  // `ref` that was recorded before changes nothing and answers none; else the new balance.
  static Result<std::optional<int64_t>> change_credits(SqlConnection& c, int64_t user_id,
                                                       int64_t delta, std::string_view reason,
                                                       std::optional<std::string> ref, int64_t now);

  // The user's balance now; fails when there is no such user.
  Result<int64_t> balance(int64_t user_id);
  // Takes `credits` in full (below zero when fewer are left), recorded with `reason`, in a
  // transaction of its own: the new balance.
  Result<std::optional<int64_t>> take_credits(int64_t user_id, int64_t credits,
                                              std::string_view reason, int64_t now);

  // Runs `body` in one transaction holding a lock on each key (events older than `expired` are
  // dropped first). A `body` that fails changes nothing.
  Result<void> under_keys(std::vector<std::string> keys, int64_t now, int64_t expired,
                          const std::function<Result<void>(KeyedEvents&)>& body);
  // Drops the events of these ids (noted for a try that turned out not to count).
  Result<void> forget_events(const std::vector<int64_t>& ids);
  Result<void> clear_failures(std::string_view key);

  // Gives the accounts stored before addresses were compared alike their compared form; one whose
  // form another has already, or whose address hides characters, keeps none and is found by its
  // address as it stands.
  Result<void> fill_email_keys();

 private:
  Result<std::optional<User>> one(std::string_view where, const SqlParams& params);
  Result<std::optional<User>> one(SqlConnection* c, std::string_view where,
                                  const SqlParams& params);
  Database& db_;
  const int64_t idle_seconds_;
};

}  // namespace tolvy::server
