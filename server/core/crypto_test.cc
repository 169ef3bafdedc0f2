#include "server/core/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/testing/temp_folder.h"
#include "server/core/accounts.h"
#include "server/core/server_key.h"
#include "server/storage/database.h"
#include "server/upstream/google_grants.h"
#include "server/upstream/payments.h"

namespace tolvy::server {
namespace {

TEST(Crypto, PasswordsAndTokens) {
  Result<std::string> hash = hash_password("pá'ss wörð", PasswordCost::kMinimal);
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(*verify_password(*hash, "pá'ss wörð"));
  EXPECT_FALSE(*verify_password(*hash, "pá'ss wörð "));
  EXPECT_FALSE(*verify_password("", "x"));
  EXPECT_FALSE(*verify_password("$argon2id$broken", "x"));
  EXPECT_NE(*hash, *hash_password("pá'ss wörð", PasswordCost::kMinimal));

  std::string token = random_token();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_NE(token, random_token());
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Stored hashes stay readable both ways: libsodium reads ours, we read libsodium's (Argon2i too),
// and a changed or cut hash is a mismatch, never an error.
TEST(Crypto, PasswordHashesShareLibsodiumsForm) {
  ASSERT_GE(sodium_init(), 0);
  const std::string password = "pá'ss wörð";
  for (PasswordCost cost : {PasswordCost::kMinimal, PasswordCost::kInteractive}) {
    Result<std::string> ours = hash_password(password, cost);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(crypto_pwhash_str_verify(ours->c_str(), password.data(), password.size()), 0);
  }
  for (int algorithm : {crypto_pwhash_ALG_ARGON2ID13, crypto_pwhash_ALG_ARGON2I13}) {
    char theirs[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_str_alg(theirs, password.data(), password.size(), 3,
                                    crypto_pwhash_MEMLIMIT_MIN, algorithm),
              0);
    EXPECT_TRUE(*verify_password(theirs, password)) << theirs;
    EXPECT_FALSE(*verify_password(theirs, "pass")) << theirs;
  }

  const std::string good = *hash_password(password, PasswordCost::kMinimal);
  const size_t hash_at = good.rfind('$') + 1;
  std::string flipped = good;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      flipped,
      good.substr(0, good.size() - 4),
      good.substr(0, hash_at - 1),
      good.substr(0, hash_at) + "*" + good.substr(hash_at + 1),
      std::string(good).replace(good.find("m="), 2, "m=0"),
      std::string(good).replace(good.find("p=1"), 3, "p=2"),
      std::string(good).replace(good.find("m="), 2, "m=99999999999"),
      good + "$",
  };
  for (const std::string& changed : cases) {
    Result<bool> matched = verify_password(changed, password);
    ASSERT_TRUE(matched.ok()) << changed;
    EXPECT_FALSE(*matched) << changed;
  }
}

// Two turns shared by many threads, with small and large hashes: each turn's kept memory grows to
// the larger hash and every result is still right.
TEST(Crypto, PasswordHashesOnSharedTurns) {
  set_password_turns(2, kPasswordHashesWaiting);
  std::vector<std::thread> threads;
  std::vector<int> right(6, 0);
  for (size_t i = 0; i < right.size(); ++i) {
    threads.emplace_back([&right, i] {
      const std::string password = "password " + std::to_string(i);
      const PasswordCost cost = i % 3 == 0 ? PasswordCost::kInteractive : PasswordCost::kMinimal;
      Result<std::string> hash = hash_password(password, cost);
      right[i] = hash.ok() && *verify_password(*hash, password) &&
                 !*verify_password(*hash, password + "!");
    });
  }
  for (std::thread& thread : threads) thread.join();
  set_password_turns(kPasswordHashesAtOnce, kPasswordHashesWaiting);
  EXPECT_EQ(right, std::vector<int>(right.size(), 1));
}

TEST(Crypto, WebhookSignaturesAreReadAsTheProvidersLibraryReadsThem) {
  const std::string body = R"({"id":"evt_1"})";
  const std::string secret = "whsec_1";
  const int64_t now = 1700000000;
  std::string good = sign_webhook(body, secret, now);
  std::string mac = good.substr(good.find("v1=") + 3);
  std::string upper = mac;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, WebhookCheck> cases[] = {
      {good, WebhookCheck::kValid},
      {"t=1700000000,v0=abc,v1=" + std::string(64, '0') + ",v1=" + mac, WebhookCheck::kValid},
      {"v1=" + mac + ",t=1700000000", WebhookCheck::kValid},
      // A blank after a comma is part of the next entry's name.
      {"v1=" + mac + ", t=1700000000", WebhookCheck::kBadSignature},
      {"t=1700000000, v1=" + mac, WebhookCheck::kBadSignature},
      {sign_webhook(body, secret, now - 300), WebhookCheck::kValid},
      {sign_webhook(body, secret, now - 301), WebhookCheck::kStale},
      // A sender's clock ahead of ours is no replay.
      {sign_webhook(body, secret, now + 301), WebhookCheck::kValid},
      {sign_webhook(body, secret, now + 3600), WebhookCheck::kValid},
      {sign_webhook(body, "whsec_2", now), WebhookCheck::kBadSignature},
      {sign_webhook(body + " ", secret, now), WebhookCheck::kBadSignature},
      {"t=1700000001,v1=" + mac, WebhookCheck::kBadSignature},
      {"t=1,t=1700000000,v1=" + mac, WebhookCheck::kValid},          // the last time wins
      {"t=01700000000x,v1=" + mac + "=more", WebhookCheck::kValid},  // read as a number is
      {"t=1700000000,v1=" + upper, WebhookCheck::kBadSignature},
      {"t=,v1=" + mac, WebhookCheck::kBadSignature},
      {"t=1700000000", WebhookCheck::kBadSignature},
      {"", WebhookCheck::kBadSignature},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(check_webhook(header, body, secret, now), expected) << header;
  }
  EXPECT_EQ(check_webhook(good, body, "", now), WebhookCheck::kBadSignature);
}

TEST(Accounts, EmailNormalisation) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  Ada@Example.COM\t", "ada@example.com"},
      {"JÓN@DÆMI.IS", "jón@dæmi.is"},
      {"jo\xcc\x81n@x.is", "j\xc3\xb3n@x.is"},  // decomposed ó becomes one character
      {"o'brien+tag@x.is", "o'brien+tag@x.is"},
      {"\xc2\xa0"
       "a@b.c\xe3\x80\x80",
       "a@b.c"},
      {"", std::nullopt},
      {"ada", std::nullopt},
      {"@x.is", std::nullopt},
      {"ada@", std::nullopt},
      {"a@b@c", std::nullopt},
      {"a b@c.is", std::nullopt},
      {"a@c..is", std::nullopt},
      {"a@.is", std::nullopt},
      {"\"a\"@c.is", std::nullopt},
      {"a@c.is\xff", std::nullopt},
      {std::string(250, 'a') + "@x.is", std::nullopt},
  };
  for (const auto& [typed, normal] : cases) {
    EXPECT_EQ(normalise_email(typed), normal) << typed;
  }
}

TEST(Database, SqliteParameters) {
  EXPECT_EQ(sqlite_parameters("SELECT $1, $12 WHERE a = '$1' AND b = $2"),
            "SELECT ?1, ?12 WHERE a = '$1' AND b = ?2");
}

TEST(Crypto, SealedTexts) {
  SealKey key = random_seal_key();
  std::string sealed = seal(key, "1//refresh");
  EXPECT_EQ(sealed.find("refresh"), std::string::npos);
  EXPECT_NE(sealed, seal(key, "1//refresh"));
  EXPECT_EQ(*unseal(key, sealed), "1//refresh");
  EXPECT_FALSE(unseal(random_seal_key(), sealed).ok());
  std::string changed = sealed;
  changed[30] = changed[30] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unseal(key, changed).ok());
  EXPECT_FALSE(unseal(key, sealed.substr(0, 20)).ok());
  EXPECT_EQ(seal_key_from_hex(seal_key_hex(key)), key);
  EXPECT_FALSE(seal_key_from_hex(std::string(63, 'a')).has_value());
  EXPECT_FALSE(seal_key_from_hex(std::string(64, 'g')).has_value());
}

TEST(Crypto, ServerKeyMadeOnceAndPrivate) {
  tolvy::testing::TempFolder temp("tolvy-key");
  std::filesystem::path folder = temp / "data";
  Settings settings;
  settings.data_folder = folder;
  Result<SealKey> made = load_or_make_server_key(settings);
  ASSERT_TRUE(made.ok()) << made.error();
  struct stat info {};
  ASSERT_EQ(stat((folder / "google-token.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  EXPECT_EQ(*load_or_make_server_key(settings), *made);

  settings.google_token_key = std::string(64, 'b');
  EXPECT_EQ(seal_key_hex(*load_or_make_server_key(settings)), std::string(64, 'b'));
  settings.google_token_key.clear();
  std::ofstream(folder / "google-token.key") << "not a key\n";
  EXPECT_FALSE(load_or_make_server_key(settings).ok());
}

TEST(OwnFiles, MadeOwnerOnlyAndSharedFoldersLeftAsTheyAre) {
  tolvy::testing::TempFolder temp("tolvy-own");
  const std::filesystem::path& root = temp.path();
  auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };

  // A fresh folder and database: owner-only, journals too.
  std::filesystem::path made = root / "parent" / "data";
  {
    auto db = open_sqlite(made / "server.sqlite");
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE((*db)->run("CREATE TABLE t (x INTEGER)").ok());
    ASSERT_TRUE((*db)->run("INSERT INTO t VALUES (1)").ok());
    EXPECT_EQ(mode(made), 0700u);
    EXPECT_EQ(mode(made / "server.sqlite"), 0600u);
    EXPECT_EQ(mode(made / "server.sqlite-wal"), 0600u);
  }
  // An existing database file of another mode is the server's own: made owner-only.
  ASSERT_EQ(chmod((made / "server.sqlite").c_str(), 0644), 0);
  EXPECT_TRUE(open_sqlite(made / "server.sqlite").ok());
  EXPECT_EQ(mode(made / "server.sqlite"), 0600u);

  // A folder of the user's that others may read is used as it is.
  std::filesystem::path readable = root / "readable";
  ASSERT_EQ(mkdir(readable.c_str(), 0755), 0);
  ASSERT_EQ(chmod(readable.c_str(), 0755), 0);
  EXPECT_TRUE(open_sqlite(readable / "server.sqlite").ok());
  EXPECT_EQ(mode(readable), 0755u);

  // A folder others may write (as /tmp) is refused, for the database and the key alike, and
  // left as it was.
  std::filesystem::path shared = root / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  auto refused = open_sqlite(shared / "x.sqlite");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("other users can write"), std::string::npos) << refused.error();
  Settings settings;
  settings.data_folder = shared;
  EXPECT_FALSE(load_or_make_server_key(settings).ok());
  EXPECT_EQ(mode(shared), 01777u);
  EXPECT_FALSE(std::filesystem::exists(shared / "x.sqlite"));
}

}  // namespace
}  // namespace tolvy::server
