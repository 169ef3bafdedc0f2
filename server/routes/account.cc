// Accounts and password sign-in.
#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "base/utf8.h"
#include "server/core/crypto.h"
#include "server/http/body.h"
#include "server/routes/routes.h"
#include "server/routes/services.h"

namespace tolvy::server {
namespace {

// Failed sign-ins counted over this window. Per account, after the third each further try waits,
// twice as long each time up to a short ceiling, so that nobody can keep the owner out for long;
// per client address they stop that address after many.
constexpr int64_t kFailureWindow = 15 * 60;
constexpr int64_t kFreeFailures = 3;
constexpr int64_t kLongestDelay = 60;
constexpr int64_t kFailuresPerClient = 50;
// Sign-ups one client address may make in an hour.
constexpr int64_t kSignupWindow = 3600;
constexpr int64_t kSignupsPerClient = 20;
constexpr size_t kMinPasswordChars = 8;

const Text kInvalidEmail{"Enter a valid email address.", "Sláðu inn gilt netfang."};
const Text kHiddenCharacters{
    "This email address holds invisible or formatting characters. Type it again without them.",
    "Í netfanginu eru ósýnilegir stafir eða sniðstafir. Sláðu það inn aftur án þeirra."};
const Text kWeakPassword{"Passwords need at least 8 characters.",
                         "Lykilorð þarf að vera minnst 8 stafir."};
const Text kTermsRequired{"Accept the terms of use first.", "Samþykktu notkunarskilmálana fyrst."};
const Text kEmailTaken{"An account with this email already exists. Sign in instead.",
                       "Aðgangur með þessu netfangi er þegar til. Skráðu þig inn í staðinn."};
const Text kBadCredentials{"Wrong email or password.", "Rangt netfang eða lykilorð."};
const Text kRateLimited{
    "Too many sign-in attempts. Wait a few minutes and try again.",
    "Of margar innskráningartilraunir. Bíddu í nokkrar mínútur og reyndu aftur."};
const Text kSlowedDown{
    "Too many wrong passwords for this account. Wait {} seconds and try again.",
    "Of oft rangt lykilorð fyrir þennan aðgang. Bíddu í {} sekúndur og reyndu aftur."};
const Text kSlowedDownOne{
    "Too many wrong passwords for this account. Wait {} second and try again.",
    "Of oft rangt lykilorð fyrir þennan aðgang. Bíddu í {} sekúndu og reyndu aftur."};

// The wait in words, the noun as each language wants it: English takes the singular for 1 alone,
// Icelandic for every count ending in 1 but not in 11.
Text slowed_down(int64_t wait) {
  std::string count = std::to_string(wait);
  Text one = kSlowedDownOne.format({count});
  Text many = kSlowedDown.format({count});
  return {wait == 1 ? one.en : many.en, wait % 10 == 1 && wait % 100 != 11 ? one.is : many.is};
}
const Text kTooManySignups{
    "Too many accounts were made from this network. Try again in an hour.",
    "Of margir aðgangar voru stofnaðir frá þessu neti. Reyndu aftur eftir klukkustund."};
const Text kWrongPassword{"Your current password is wrong.", "Núverandi lykilorð er rangt."};
const Text kNoPassword{"This account signs in with Google and has no password.",
                       "Þessi aðgangur skráir sig inn með Google og er ekki með lykilorð."};

}  // namespace

const Text kSignupsClosed{
    "Sign-ups are closed right now. Ask for an invite, or sign in if you already have an account.",
    "Nýskráning er lokuð eins og er. Biddu um boð, eða skráðu þig inn ef þú ert með aðgang."};

Reply passwords_busy() {
  return Reply::error(503, "busy", texts::kBusy, kPasswordsBusy).header("Retry-After", "5");
}

namespace {

// Addresses that read alike share their failures.
std::string address_key(std::string_view email) { return "email:" + sha256_hex(email_key(email)); }

// The address for a new account or a change of address, or the answer refusing it.
std::variant<std::string, Reply> new_address(std::string_view typed) {
  if (hides_characters(typed)) return Reply::error(400, "invalid_email", kHiddenCharacters);
  std::optional<std::string> email = normalise_email(typed, true);
  if (!email) return Reply::error(400, "invalid_email", kInvalidEmail);
  if (hides_characters(*email)) return Reply::error(400, "invalid_email", kHiddenCharacters);
  return std::move(*email);
}
// One party's addresses: an IPv6 address by its /64, which one line or host is handed whole.
std::string address_group(const std::string& address) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    return inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text) ? text : address;
  }
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  return inet_ntop(AF_INET6, &v6, text, sizeof text) ? std::string(text) + "/64" : address;
}

std::string client_key(const Call& call) { return "client:" + address_group(call.request.client); }
std::string signup_key(const Call& call) { return "signup:" + address_group(call.request.client); }

// Takes room for one check of a password under the client's limit and the account's delay: a
// failure under each is noted before the check, in the transaction that counts them, so that
// tries at once on any server never check more than the limits allow. The 429 answer while the
// client is over its limit or the account's delay has not passed; else the failures noted, which
// a right password (or a check that never ran) forgets.
std::optional<Reply> begin_check(Call& call, std::string_view email, std::vector<int64_t>& noted) {
  Services& s = call.services;
  int64_t now = s.now();
  const std::string by_client_key = client_key(call), by_account_key = address_key(email);
  std::optional<Reply> refused;
  Result<void> done = s.accounts.under_keys(
      {by_client_key, by_account_key}, now, now - kSignupWindow,
      [&](KeyedEvents& events) -> Result<void> {
        refused.reset();
        noted.clear();
        Result<Failures> by_client = events.since(by_client_key, now - kFailureWindow);
        if (!by_client) return by_client.failure();
        if (by_client->count >= kFailuresPerClient) {
          refused = Reply::error(429, "rate_limited", kRateLimited)
                        .header("Retry-After", std::to_string(kFailureWindow));
          return {};
        }
        Result<Failures> by_account = events.since(by_account_key, now - kFailureWindow);
        if (!by_account) return by_account.failure();
        if (by_account->count >= kFreeFailures) {
          int64_t delay = std::min<int64_t>(
              int64_t{1} << std::min<int64_t>(by_account->count - kFreeFailures + 1, 10),
              kLongestDelay);
          int64_t wait = by_account->last + delay - now;
          if (wait > 0) {
            refused = Reply::error(429, "rate_limited", slowed_down(wait))
                          .header("Retry-After", std::to_string(wait));
            return {};
          }
        }
        for (const std::string& key : {by_client_key, by_account_key}) {
          Result<int64_t> id = events.note(key);
          if (!id) return id.failure();
          noted.push_back(*id);
        }
        return {};
      });
  if (!done) {
    noted.clear();
    return Reply::internal("failures: " + done.error());
  }
  return refused;
}

// Checks `password` against the user's hash, spending the same time when there is no user.
Result<bool> password_matches(const Services& s, const std::optional<User>& user,
                              std::string_view password) {
  if (user && user->password_hash) return verify_password(*user->password_hash, password);
  Result<bool> decoy = verify_password(s.decoy_password_hash, password);
  if (!decoy) return decoy.failure();
  return false;
}

Reply signed_in(Call& call, User user) {
  Result<std::string> token = call.services.accounts.start_session(user.id, call.services.now());
  if (!token) return Reply::internal("session: " + token.error());
  Json answer = {{"token", *token}, {"user", user_json(user)}};
  call.user = std::move(user);
  return Reply::json(answer);
}

Reply register_account(Call& call) {
  Body body(call, {"email", "password", "acceptTerms"});
  std::string typed = body.text("email");
  std::string password = body.text("password");
  std::optional<bool> accepted = body.optional_boolean("acceptTerms");
  if (!body.ok()) return body.reply();
  std::variant<std::string, Reply> address = new_address(typed);
  if (Reply* refused = std::get_if<Reply>(&address)) return *refused;
  const std::string* email = &std::get<std::string>(address);

  Services& s = call.services;
  Result<ServerConfig> config = s.config.load();
  if (!config) return Reply::internal("config: " + config.error());
  if (!config->registration_open()) return Reply::error(403, "signups_closed", kSignupsClosed);
  if (accepted != true) return Reply::error(400, "terms_required", kTermsRequired);
  if (count_chars(password) < kMinPasswordChars) {
    return Reply::error(400, "weak_password", kWeakPassword);
  }
  int64_t now = s.now();
  // Counted and noted under one lock, so that sign-ups at once on any server never pass the
  // limit together.
  const std::string key = signup_key(call);
  std::vector<int64_t> noted;
  bool full = false;
  Result<void> counted = s.accounts.under_keys(
      {key}, now, now - kSignupWindow, [&](KeyedEvents& events) -> Result<void> {
        Result<Failures> made = events.since(key, now - kSignupWindow);
        if (!made) return made.failure();
        full = made->count >= kSignupsPerClient;
        if (full) return {};
        Result<int64_t> id = events.note(key);
        if (!id) return id.failure();
        noted = {*id};
        return {};
      });
  if (!counted) return Reply::internal("sign-ups: " + counted.error());
  if (full) {
    return Reply::error(429, "too_many_signups", kTooManySignups)
        .header("Retry-After", std::to_string(kSignupWindow));
  }
  Result<std::string> hash = hash_password(password, s.settings.password_cost);
  if (!hash) {
    // No account was tried: the place under the limit goes back.
    (void)s.accounts.forget_events(noted);
    return hash.kind() == ErrorKind::kBusy ? passwords_busy() : Reply::internal(hash.error());
  }
  NewUser user{
      *email, *hash, std::nullopt, "user", config->signup_credits(), config->terms_version()};
  // The account and its first session commit together: a failure leaves neither behind.
  Result<std::optional<NewAccount>> created = s.accounts.create(user, now);
  if (!created) {
    (void)s.accounts.forget_events(noted);
    return Reply::internal("create user: " + created.error());
  }
  if (!*created) return Reply::error(409, "email_taken", kEmailTaken);
  Json answer = {{"token", (*created)->token}, {"user", user_json((*created)->user)}};
  call.user = std::move((*created)->user);
  return Reply::json(answer);
}

Reply login(Call& call) {
  Body body(call, {"email", "password"});
  std::string typed = body.text("email");
  std::string password = body.text("password");
  if (!body.ok()) return body.reply();
  std::optional<std::string> email = normalise_email(typed);
  if (!email) return Reply::error(400, "invalid_email", kInvalidEmail);
  std::vector<int64_t> noted;
  if (auto limited = begin_check(call, *email, noted)) return *limited;

  Services& s = call.services;
  Result<std::optional<User>> user = s.accounts.by_email(*email);
  if (!user) {
    (void)s.accounts.forget_events(noted);
    return Reply::internal("find user: " + user.error());
  }
  Result<bool> matches = password_matches(s, *user, password);
  if (!matches) {
    (void)s.accounts.forget_events(noted);
    return passwords_busy();
  }
  if (!*matches) return Reply::error(400, "invalid_credentials", kBadCredentials);
  (void)s.accounts.forget_events(noted);
  (void)s.accounts.clear_failures(address_key(*email));
  return signed_in(call, std::move(**user));
}

Reply me(Call& call) {
  Result<ServerConfig> config = call.services.config.load(call.config_version);
  if (!config) return Reply::internal("config: " + config.error());
  return Reply::json({{"user", user_json(call.me())}, {"termsVersion", config->terms_version()}});
}

Reply providers(Call& call) {
  return Reply::json({{"google", google_configured(call.services.secrets)}});
}

// The user's current password, checked under the same limits as a sign-in.
std::optional<Reply> check_current_password(Call& call, std::string_view current) {
  const User& user = call.me();
  if (!user.password_hash) return Reply::error(400, "no_password", kNoPassword);
  std::vector<int64_t> noted;
  if (auto limited = begin_check(call, user.email, noted)) return *limited;
  Result<bool> matches = verify_password(*user.password_hash, current);
  if (!matches || *matches) (void)call.services.accounts.forget_events(noted);
  if (!matches) return passwords_busy();
  if (!*matches) return Reply::error(400, "wrong_password", kWrongPassword);
  return std::nullopt;
}

Reply change_email(Call& call) {
  Body body(call, {"email", "current"});
  std::string typed = body.text("email");
  std::string current = body.text("current");
  if (!body.ok()) return body.reply();
  std::variant<std::string, Reply> address = new_address(typed);
  if (Reply* refused = std::get_if<Reply>(&address)) return *refused;
  const std::string* email = &std::get<std::string>(address);
  if (auto refused = check_current_password(call, current)) return *refused;

  Services& s = call.services;
  Result<bool> changed = s.accounts.set_email(call.me().id, *email);
  if (!changed) return Reply::internal("email: " + changed.error());
  if (!*changed) return Reply::error(409, "email_taken", kEmailTaken);
  call.user->email = *email;
  return Reply::json({{"user", user_json(call.me())}});
}

Reply change_password(Call& call) {
  Body body(call, {"current", "password"});
  std::string current = body.text("current");
  std::string password = body.text("password");
  if (!body.ok()) return body.reply();
  if (count_chars(password) < kMinPasswordChars) {
    return Reply::error(400, "weak_password", kWeakPassword);
  }
  if (auto refused = check_current_password(call, current)) return *refused;

  Services& s = call.services;
  Result<std::string> hash = hash_password(password, s.settings.password_cost);
  if (!hash) {
    return hash.kind() == ErrorKind::kBusy ? passwords_busy() : Reply::internal(hash.error());
  }
  if (Result<void> set = s.accounts.set_password(call.me().id, *hash); !set) {
    return Reply::internal("password: " + set.error());
  }
  // Whoever knew the old password may hold a session: all but this one end here.
  if (Result<void> ended = s.accounts.end_other_sessions(call.me().id, call.token); !ended) {
    return Reply::internal("sessions: " + ended.error());
  }
  return Reply::json(Json::object());
}

}  // namespace

void add_account_routes(Router& router) {
  auto hashing = [](Route route) {
    route.hashes_password = true;
    return route;
  };
  router.add(hashing({"POST", "/v1/auth/register", Access::kPublic, register_account}));
  router.add(hashing({"POST", "/v1/auth/login", Access::kPublic, login}));
  router.add({"GET", "/v1/me", Access::kSignedIn, me});
  router.add({"GET", "/v1/auth/providers", Access::kPublic, providers});
  router.add(hashing({"POST", "/v1/account/email", Access::kSignedIn, change_email}));
  router.add(hashing({"POST", "/v1/account/password", Access::kSignedIn, change_password}));
}

}  // namespace tolvy::server
