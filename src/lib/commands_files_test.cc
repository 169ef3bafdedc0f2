#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "lib/command_testing.h"
#include "platform/folders.h"

namespace tolvy {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class FileCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", std::nullopt);
  }

  fs::path notes() const { return home_.path() / "Documents" / "Tolvy"; }
  fs::path chats() const { return data_.path() / "chats"; }
  fs::path log() const { return data_.path() / "logs" / "ui.log"; }

  testing::TempFolder home_;
  testing::ScopedEnv env_;
};

TEST_F(FileCommandsTest, NoteFileNameKeepsTheTitleButItsTenReplacedCharacters) {
  struct Case {
    std::string title;
    std::string cleaned;
  };
  const Case cases[] = {
      {"Q1: plan/budget", "Q1- plan-budget"},   {"a/b\\c", "a-b-c"},
      {"/\\:?%*|\"<>", "----------"},           {"", ""},
      {"../../etc/passwd", "..-..-etc-passwd"}, {"Fundur í dag — ½ ☕", "Fundur í dag — ½ ☕"},
      {"  spaces kept  ", "  spaces kept  "},
  };
  for (const Case& c : cases) {
    Json path = value("save_note", {{"title", c.title}, {"text", "body of " + c.title}});
    ASSERT_TRUE(path.is_string()) << c.title;
    fs::path file = path.get<std::string>();
    EXPECT_EQ(file.parent_path(), notes()) << c.title;
    std::string name = file.filename().string();
    EXPECT_THAT(name, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{4} .*")) << c.title;
    EXPECT_EQ(name.substr(16), c.cleaned + ".md") << c.title;
    EXPECT_EQ(read_file(file), "body of " + c.title);
  }
}

TEST_F(FileCommandsTest, NoteReplacesASameNamedNoteAndWritesTheTextUnchanged) {
  std::string text = "\xEF\xBB\xBFno BOM added\r\n\ttabs\n";
  // Within one minute both calls name the same file, which the second truncates; a pair that
  // straddles a minute change is made again.
  Json first, second;
  for (int attempt = 0; attempt < 3 && (attempt == 0 || first != second); ++attempt) {
    first = value("save_note", {{"title", "x"}, {"text", "old text that is longer"}});
    second = value("save_note", {{"title", "x"}, {"text", text}});
  }
  ASSERT_EQ(first, second);
  EXPECT_EQ(read_file(second.get<std::string>()), text);
}

TEST_F(FileCommandsTest, NoteTitleWithAControlCharacterIsRefusedAndWritesNothing) {
  for (std::string title :
       {std::string("a\nb"), std::string("a\0b", 3), std::string("\t"), std::string("del\x7f")}) {
    EXPECT_EQ(rejection("save_note", {{"title", title}, {"text", "t"}}),
              "Invalid argument (os error 22)");
  }
  EXPECT_TRUE(fs::is_empty(notes()));
}

TEST_F(FileCommandsTest, NoteGoesToTheTemporaryFolderWithoutDocuments) {
  env_.set("HOME", std::nullopt);
  env_.set("TMPDIR", home_.path().string());
  env_.set("XDG_CACHE_HOME", std::nullopt);
  Json path = value("save_note", {{"title", "t"}, {"text", "x"}});
  EXPECT_EQ(fs::path(path.get<std::string>()).parent_path(),
            platform::temp_folder().value() / "Tolvy");
}

TEST_F(FileCommandsTest, NoteFolderThatCannotBeMadeRejects) {
  std::ofstream(home_.path() / "Documents") << "a file in the folder's place";
  EXPECT_THAT(rejection("save_note", {{"title", "t"}, {"text", "x"}}),
              MatchesRegex(".*\\(os error [0-9]+\\)"));
}

TEST_F(FileCommandsTest, ChatIdsOutsideTheRuleAreRefusedBeforeAnythingIsTouched) {
  for (const char* id :
       {"bot_1", "bot.1", "../x", "b\xC3\xB8t", "a b", "a/b", "x\n", "\xEF\xBC\x91"}) {
    EXPECT_EQ(rejection("chat_save", {{"id", id}, {"json", "{}"}}), "bad id") << id;
    EXPECT_EQ(value("chat_load", {{"id", id}}), nullptr) << id;
  }
  EXPECT_FALSE(fs::exists(chats()));
  EXPECT_FALSE(fs::exists(data_.path() / "x.json"));
}

TEST_F(FileCommandsTest, ChatRoundTripIsByteForByte) {
  const std::string docs[] = {"{\"messages\": [ ]}\n\n  ", "", "\xC3\xA1 \t\r\n\xF0\x9F\x98\x80"};
  for (const char* id : {"bot-1", "ABC-xyz-09", ""}) {
    for (const std::string& doc : docs) {
      EXPECT_EQ(value("chat_save", {{"id", id}, {"json", doc}}), nullptr);
      EXPECT_EQ(value("chat_load", {{"id", id}}), doc) << id;
      EXPECT_EQ(read_file(chats() / (std::string(id) + ".json")), doc);
      for (const auto& entry : fs::directory_iterator(chats())) {
        // No temporary file is left beside the chats.
        EXPECT_TRUE(entry.path().filename().string().ends_with(".json")) << entry.path();
      }
    }
  }
}

TEST_F(FileCommandsTest, ChatLoadAnswersNullForWhatIsNoReadableChat) {
  EXPECT_EQ(value("chat_load", {{"id", "never"}}), nullptr);
  EXPECT_TRUE(fs::is_directory(chats()));  // a load makes the folder
  std::ofstream(chats() / "bad.json", std::ios::binary) << "ok \xFF\xFE";
  EXPECT_EQ(value("chat_load", {{"id", "bad"}}), nullptr);
  fs::create_directory(chats() / "folder.json");  // reading it fails
  EXPECT_EQ(value("chat_load", {{"id", "folder"}}), nullptr);
}

TEST_F(FileCommandsTest, FailedChatSaveLeavesThePreviousDocument) {
  ASSERT_EQ(value("chat_save", {{"id", "c"}, {"json", "old"}}), nullptr);
  // The new document cannot be written whole: files may grow to 8 bytes only.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 8;
  setrlimit(RLIMIT_FSIZE, &small);
  std::string rejected = rejection("chat_save", {{"id", "c"}, {"json", "a new, longer document"}});
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(rejected, "File too large (os error 27)");
  EXPECT_EQ(value("chat_load", {{"id", "c"}}), "old");
  for (const auto& entry : fs::directory_iterator(chats())) {
    EXPECT_EQ(entry.path().filename(), "c.json");
  }
}

TEST_F(FileCommandsTest, LogLinesAreCutAtFourThousandCharacters) {
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {repeat("a", 5000), repeat("a", 4000)},
      {repeat("\xC3\xA9", 4000), repeat("\xC3\xA9", 4000)},  // 8,000 bytes, written whole
      {repeat("\xF0\x9F\x98\x80", 4001), repeat("\xF0\x9F\x98\x80", 4000)},
      {repeat("a", 3999) + "\xE2\x82\xAC\xE2\x82\xAC", repeat("a", 3999) + "\xE2\x82\xAC"},
      {"", ""},
  };
  for (const Case& c : cases) {
    fs::remove(log());
    EXPECT_EQ(value("log_ui", {{"message", c.message}}), nullptr);
    std::string line = read_file(log());
    ASSERT_GE(line.size(), 20u);
    EXPECT_THAT(line.substr(0, 20),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "));
    EXPECT_EQ(line.substr(20), c.written + "\n");
  }
}

TEST_F(FileCommandsTest, LogAppendsOneLinePerCallAndIgnoresFailures) {
  value("log_ui", {{"message", "first\nsecond"}});
  value("log_ui", {{"message", "third"}});
  std::string text = read_file(log());
  EXPECT_THAT(text, MatchesRegex("[^\n]{20}first\nsecond\n[^\n]{20}third\n"));

  fs::remove(log());
  fs::create_directory(log());  // cannot be opened for appending
  EXPECT_EQ(value("log_ui", {{"message", "lost"}}), nullptr);
}

}  // namespace
}  // namespace tolvy
