// Verification, extraction and the path rules, without a network.
#include "winupdate/winupdate.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/folders.h"
#include "winupdate/internal/minisign.h"
#include "winupdate/test_support.h"

namespace tolvy::winupdate {
namespace {
using namespace testing;  // NOLINT
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kInvalid = "The update's signature is invalid; it was not installed.";
constexpr std::string_view kNoKey = "No update key in this build.";
constexpr std::string_view kNotProgram = "The downloaded file isn't a Windows program.";
constexpr std::string_view kMissing = "Tolvy.exe is missing from the update.";

TEST(OldExePath, ReplacesTheExtensionOfTheFinalName) {
  struct Case {
    const char* path;
    const char* old;
  } cases[] = {
      {"C:/Users/a/Tolvy/Tolvy.exe", "C:/Users/a/Tolvy/Tolvy.exe.old"},
      {"/opt/tolvy/tolvy", "/opt/tolvy/tolvy.exe.old"},
      {"/opt/tolvy/tolvy.bin", "/opt/tolvy/tolvy.exe.old"},
      {"/a.b/Tolvy", "/a.b/Tolvy.exe.old"},          // a dot in a folder name is no extension
      {"/home/u/.tolvy", "/home/u/.tolvy.exe.old"},  // nor is a leading dot
      {"/x/archive.tar.gz", "/x/archive.tar.exe.old"},
      {"Tolvy.exe", "Tolvy.exe.old"},
  };
  for (const Case& c : cases) EXPECT_EQ(old_exe_path(c.path), fs::path(c.old)) << c.path;
}

TEST(DecodeBase64Text, TrimsTheEndsOnlyAndReportsTheDecodersTexts) {
  struct Case {
    std::string input;
    std::string expected;  // the text, or the error
    bool ok;
  } cases[] = {
      {"aGVsbG8=", "hello", true},
      {"\naGVsbG8=\r\n", "hello", true},
      {"\u00a0 aGVsbG8=\u3000", "hello", true},
      {"aGVs\nbG8=", "Invalid symbol 10, offset 4.", false},
      {"aGVsbG8", "Invalid padding", false},
      {"aGVsb", "Invalid input length: 5", false},
      {"aGVsbG9=", "Invalid last symbol 57, offset 6.", false},
      {"aGVsbA==a", "Invalid symbol 61, offset 6.", false},
      {"/w==", "invalid utf-8 sequence of 1 bytes from index 0", false},
      {"aMM=", "incomplete utf-8 byte sequence from index 1", false},
  };
  for (const Case& c : cases) {
    Result<std::string> decoded = decode_base64_text(c.input);
    ASSERT_EQ(decoded.ok(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *decoded : decoded.error(), c.expected) << c.input;
  }
}

// Keys and signatures made by the minisign tool for each test.
class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = SigningKey::make(dir_.path(), "right");
    config_ = config_with_key(key_.pubkey());
  }

  Result<std::string> check(std::string_view body, const std::string& signature) {
    return verified_program(body, signature, config_, kWindowsProgram);
  }
  Result<std::string> check(std::string_view body, const std::string& signature,
                            const Json& config) {
    return verified_program(body, signature, config, kWindowsProgram);
  }

  // The signature text with its decoded signature line changed by `edit`.
  static std::string edit_signature_line(const std::string& signature,
                                         const std::function<void(std::string&)>& edit) {
    std::string text = *decode_base64_text(signature);
    size_t start = text.find('\n') + 1;
    size_t end = text.find('\n', start);
    std::string line = *decode_base64(text.substr(start, end - start));
    edit(line);
    return encode_base64(text.substr(0, start) + encode_base64(line) + text.substr(end));
  }

  TempFolder dir_;
  SigningKey key_;
  Json config_;
};

TEST_F(Verification, ChecksInOrderWithTheirTexts) {
  const std::string program = fake_program(1000000);
  const std::string good = key_.sign(program);
  SigningKey other = SigningKey::make(dir_.path(), "other");
  const std::string signature_text = *decode_base64_text(good);

  std::string tampered = program;
  tampered[500000] ^= 1;
  std::string comment_changed = signature_text;
  comment_changed.replace(comment_changed.find("timestamp:1"), 11, "timestamp:2");
  std::string three_lines =
      signature_text.substr(0, signature_text.rfind('\n', signature_text.size() - 2));

  struct Case {
    const char* name;
    std::string body, signature;
    Json config;
    std::string error;
  } cases[] = {
      {"signature not Base64", program, "not base64!", config_, "Invalid symbol 32, offset 3."},
      {"signature line missing", program, encode_base64(three_lines), config_,
       "Bad signature: Invalid encoding in minisign data"},
      {"unknown algorithm", program, edit_signature_line(good, [](std::string& l) { l[1] = 'X'; }),
       config_, "Bad signature: This signature algorithm is not supported by this implementation"},
      {"signature line too short", program,
       edit_signature_line(good, [](std::string& l) { l.pop_back(); }), config_,
       "Bad signature: Invalid encoding in minisign data"},
      // The signature's form is checked before the key is looked at.
      {"bad signature and no key", program, "x===", Json::object(), "Invalid input length: 1"},
      {"no updater entry", program, good, Json::object(), std::string(kNoKey)},
      {"updater not an object", program, good, Json{{"updater", "x"}}, std::string(kNoKey)},
      {"pubkey a number", program, good, Json{{"updater", {{"pubkey", 7}}}}, std::string(kNoKey)},
      {"pubkey not Base64", program, good, config_with_key("RWQ@"), "Invalid symbol 64, offset 3."},
      {"pubkey of one line", program, good, config_with_key(encode_base64("comment only\n")),
       "Bad update key: Invalid encoding in minisign data"},
      // The key is read before the body is verified.
      {"no key and tampered body", tampered, good, Json::object(), std::string(kNoKey)},
      {"another key", program, other.sign(program), config_, std::string(kInvalid)},
      {"legacy signature of the right key", program, key_.sign(program, true), config_,
       std::string(kInvalid)},
      {"tampered body", tampered, good, config_, std::string(kInvalid)},
      {"truncated body", program.substr(0, 999999), good, config_, std::string(kInvalid)},
      {"changed trusted comment", program, encode_base64(comment_changed), config_,
       std::string(kInvalid)},
      {"key id changed", program, edit_signature_line(good, [](std::string& l) { l[2] ^= 1; }),
       config_, std::string(kInvalid)},
  };
  for (const Case& c : cases) {
    Result<std::string> result = check(c.body, c.signature, c.config);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST_F(Verification, TakesTheProgramOutOfAZipOrTheBodyItself) {
  const std::string program = fake_program(1000000);
  const std::string zip = make_zip(dir_.path(), {{"README.txt", "hello"}, {"Tolvy.exe", program}});
  Result<std::string> from_zip = check(zip, key_.sign(zip));
  ASSERT_TRUE(from_zip.ok()) << from_zip.error();
  EXPECT_EQ(*from_zip, program);

  Result<std::string> bare = check(program, key_.sign(program));
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare->size(), 1000000u);

  // Line ends written as CR LF, and white space around the Base64, are read.
  std::string crlf = *decode_base64_text(key_.sign(program));
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.insert(at, "\r");
  }
  EXPECT_TRUE(check(program, "\n" + encode_base64(crlf) + "\n").ok());
}

TEST_F(Verification, RefusesWhatIsNoWindowsProgram) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"999,999 bytes", fake_program(999999), std::string(kNotProgram)},
      {"no MZ", fake_program(1000000, "ZM"), std::string(kNotProgram)},
      {"empty", "", std::string(kNotProgram)},
      {"zip member starting PK",
       make_zip(dir_.path(), {{"Tolvy.exe", fake_program(1000000, "PK")}}),
       std::string(kNotProgram)},
      {"zip without the member", make_zip(dir_.path(), {{"other.exe", fake_program(1000000)}}),
       std::string(kMissing)},
      {"member only in a folder", make_zip(dir_.path(), {{"bin/Tolvy.exe", fake_program(1000000)}}),
       std::string(kMissing)},
      {"member name in other case", make_zip(dir_.path(), {{"tolvy.exe", fake_program(1000000)}}),
       std::string(kMissing)},
      {"PK but no archive", "PK\x03\x04 not really", "Bad update archive: Not a zip archive"},
  };
  for (const Case& c : cases) {
    Result<std::string> result = check(c.body, key_.sign(c.body));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

// Offset of the first central-directory entry of a one-member archive.
size_t central_entry(const std::string& zip) { return zip.find("PK\x01\x02"); }

TEST(ExtractUpdateExe, ChecksTheDataAndBoundsTheRecordedSize) {
  TempFolder dir;
  const std::string program = fake_program(200000);
  std::string zip = make_zip(dir.path(), {{"Tolvy.exe", program}});

  std::string corrupt = zip;
  corrupt[60] ^= 0x55;  // inside the member's compressed data
  Result<std::string> damaged = extract_update_exe(corrupt, kWindowsProgram);
  ASSERT_FALSE(damaged.ok());
  EXPECT_THAT(damaged.error(), Not(StartsWith("Bad update archive")));

  // Stored without compression, only the CRC-32 shows the damage.
  std::string stored = make_zip(dir.path(), {{"Tolvy.exe", program}}, /*stored=*/true);
  stored[central_entry(stored) - 10] ^= 0x55;
  Result<std::string> crc = extract_update_exe(stored, kWindowsProgram);
  ASSERT_FALSE(crc.ok());
  EXPECT_EQ(crc.error(), "CRC error");

  // A member that claims 4 GiB is refused before anything is inflated.
  std::string bomb = zip;
  uint32_t claimed = 0xFFFFFF00u;
  std::memcpy(&bomb[central_entry(bomb) + 24], &claimed, 4);
  Result<std::string> refused = extract_update_exe(bomb, kWindowsProgram);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), StartsWith("Bad update archive: Tolvy.exe is larger than"));

  // Data that inflates to more than the recorded size is not taken whole-but-short.
  std::string understated = zip;
  uint32_t smaller = 1000;
  std::memcpy(&understated[central_entry(understated) + 24], &smaller, 4);
  EXPECT_FALSE(extract_update_exe(understated, kWindowsProgram).ok());
}

TEST(ProgramFileStamp, IsTheWriteTimeInWindowsFileTimeUnits) {
  TempFolder dir;
  fs::path file = dir.path() / "Tolvy.exe";
  write_file(file, "MZ");
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(program_file_stamp(file), (1700000000ull + 11644473600ull) * 10000000ull + 1234567ull);
  EXPECT_EQ(program_file_stamp(dir.path() / "absent"), std::nullopt);

  // The running program is untouched: its stamp is the one taken at start.
  platform::capture_own_path();
  EXPECT_TRUE(EXE_STAMP.get().has_value());
  EXPECT_FALSE(app_replaced());
}

}  // namespace
}  // namespace tolvy::winupdate
