#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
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

TEST_F(FileCommandsTest, NotesNeverReplaceOneAnotherAndKeepTheTextUnchanged) {
  std::string text = "\xEF\xBB\xBFno BOM added\r\n\ttabs\n";
  // The same title twice, and two titles that clean alike, within one minute: a pair that
  // straddles a minute change is made again.
  for (auto [a, b] : {std::pair{"x", "x"}, std::pair{"a/b", "a:b"}}) {
    Json first, second, third;
    for (int attempt = 0; attempt < 3; ++attempt) {
      first = value("save_note", {{"title", a}, {"text", "the first"}});
      second = value("save_note", {{"title", b}, {"text", text}});
      third = value("save_note", {{"title", b}, {"text", "the third"}});
      std::string f = first.get<std::string>(), t = third.get<std::string>();
      if (f.substr(0, f.size() - 3) + " (3).md" == t) break;
    }
    std::string base = first.get<std::string>();
    base.resize(base.size() - 3);
    EXPECT_EQ(second, base + " (2).md");
    EXPECT_EQ(third, base + " (3).md");
    EXPECT_EQ(read_file(first.get<std::string>()), "the first");
    EXPECT_EQ(read_file(second.get<std::string>()), text);
    EXPECT_EQ(read_file(third.get<std::string>()), "the third");
    for (const auto& entry : fs::directory_iterator(notes())) fs::remove(entry.path());
  }
}

// Links planted in the program's own folders are never followed: their targets are neither
// written nor read, and neither is a folder of the program's that is a link.
TEST_F(FileCommandsTest, LinksInTheProgramsOwnFoldersAreNotFollowed) {
  const fs::path outside = home_.path() / "outside.txt";
  std::ofstream(outside) << "theirs";

  fs::create_directories(chats());
  fs::create_symlink(outside, chats() / "bot.json");
  EXPECT_THAT(rejection("chat_load", {{"id", "bot"}}), MatchesRegex(".*\\(os error 40\\)"));
  EXPECT_EQ(value("chat_save", {{"id", "bot"}, {"json", "ours"}}), nullptr);
  EXPECT_FALSE(fs::is_symlink(chats() / "bot.json"));  // the link itself was replaced
  EXPECT_EQ(read_file(chats() / "bot.json"), "ours");

  fs::create_directories(log().parent_path());
  fs::create_symlink(outside, log());
  EXPECT_THAT(rejection("log_ui", {{"message", "m"}}), MatchesRegex(".*\\(os error 40\\)"));

  Json free = value("save_note", {{"title", "planted"}, {"text", "note"}});
  std::string taken = free.get<std::string>();
  fs::remove(taken);
  fs::create_symlink(outside, taken);
  Json beside = value("save_note", {{"title", "planted"}, {"text", "note"}});
  EXPECT_NE(beside, free);
  EXPECT_EQ(read_file(outside), "theirs");

  // A program folder that is a link: refused, where it would lead somewhere else.
  fs::remove_all(chats());
  fs::create_directories(home_.path() / "elsewhere");
  fs::create_directory_symlink(home_.path() / "elsewhere", chats());
  EXPECT_THAT(rejection("chat_save", {{"id", "bot"}, {"json", "x"}}),
              MatchesRegex(".*\\(os error [0-9]+\\)"));
  EXPECT_TRUE(fs::is_empty(home_.path() / "elsewhere"));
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
  for (std::string id : std::vector<std::string>{"bot_1", "bot.1", "../x", "b\xC3\xB8t", "a b",
                                                 "a/b", "x\n", "\xEF\xBC\x91", "",
                                                 std::string("a\0b", 3), std::string(201, 'a')}) {
    EXPECT_EQ(rejection("chat_save", {{"id", id}, {"json", "{}"}}), "bad id") << id;
    EXPECT_EQ(value("chat_load", {{"id", id}}), nullptr) << id;
  }
  EXPECT_FALSE(fs::exists(chats()));
  EXPECT_FALSE(fs::exists(data_.path() / "x.json"));
}

TEST_F(FileCommandsTest, ChatRoundTripIsByteForByte) {
  const std::string docs[] = {"{\"messages\": [ ]}\n\n  ", "", "\xC3\xA1 \t\r\n\xF0\x9F\x98\x80"};
  for (std::string id : std::vector<std::string>{"bot-1", "ABC-xyz-09", std::string(200, 'a')}) {
    for (const std::string& doc : docs) {
      EXPECT_EQ(value("chat_save", {{"id", id}, {"json", doc}}), nullptr);
      EXPECT_EQ(value("chat_load", {{"id", id}}), doc) << id;
      EXPECT_EQ(read_file(chats() / (id + ".json")), doc);
      for (const auto& entry : fs::directory_iterator(chats())) {
        // No temporary file is left beside the chats.
        EXPECT_TRUE(entry.path().filename().string().ends_with(".json")) << entry.path();
      }
    }
  }
}

TEST_F(FileCommandsTest, ChatLoadAnswersNullForNoChatAndFailsWhereOneCannotBeRead) {
  EXPECT_EQ(value("chat_load", {{"id", "never"}}), nullptr);
  EXPECT_TRUE(fs::is_directory(chats()));  // a load makes the folder
  std::ofstream(chats() / "bad.json", std::ios::binary) << "ok \xFF\xFE";
  EXPECT_EQ(value("chat_load", {{"id", "bad"}}), nullptr);
  // A chat there that cannot be read is not taken for a missing one, which the page would start
  // afresh and save over.
  fs::create_directory(chats() / "folder.json");
  EXPECT_EQ(rejection("chat_load", {{"id", "folder"}}), "Is a directory (os error 21)");
}

TEST_F(FileCommandsTest, TemporariesOfAnInterruptedSaveGoAtTheNextSave) {
  fs::create_directories(chats());
  for (const char* name : {".a.json.Xy12Zq", ".b.json.000000"}) {
    std::ofstream(chats() / name) << std::string(1000, 'x');
  }
  std::ofstream(chats() / ".keep.json.x") << "not one of ours";
  ASSERT_EQ(value("chat_save", {{"id", "c"}, {"json", "{}"}}), nullptr);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(chats())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".keep.json.x", "c.json"}));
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

TEST_F(FileCommandsTest, LogAppendsOneLinePerCallAndReportsFailures) {
  value("log_ui", {{"message", "first\nsecond"}});
  value("log_ui", {{"message", "third"}});
  std::string text = read_file(log());
  EXPECT_THAT(text, MatchesRegex("[^\n]{20}first\nsecond\n[^\n]{20}third\n"));

  fs::remove(log());
  fs::create_directory(log());  // cannot be opened for appending
  EXPECT_EQ(rejection("log_ui", {{"message", "lost"}}), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tolvy
