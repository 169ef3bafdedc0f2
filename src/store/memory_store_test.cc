#include "store/memory_store.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "base/testing/temp_folder.h"
#include "store/internal/query.h"
#include "store/internal/ranked_search.h"
#include "store/internal/statement_search.h"

namespace tolvy::store {
namespace {
namespace fs = std::filesystem;

using tolvy::testing::TempFolder;

std::shared_ptr<MemoryStore> open_store(const fs::path& folder) {
  Result<std::shared_ptr<MemoryStore>> store = MemoryStore::open(folder);
  EXPECT_TRUE(store.ok()) << store.error();
  return store.ok() ? *store : nullptr;
}

// A second connection to the store's file, as another program would have.
sqlite::Database outside(const fs::path& folder) {
  auto db = sqlite::Database::open((folder / MemoryStore::kFileName).string(),
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.ok()) << db.error();
  return std::move(*db);
}

int64_t add_local(MemoryStore& store, double ts, const std::string& app, const std::string& title,
                  const std::string& text) {
  Result<int64_t> id = store.insert_frame(NewFrame{ts, app, "screen-0", title, text});
  EXPECT_TRUE(id.ok()) << id.error();
  return id.ok() ? *id : -1;
}

void exec(MemoryStore& store, const std::string& sql) {
  Result<void> done = outside(store.data_folder()).exec(sql);
  ASSERT_TRUE(done.ok()) << done.error();
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  TempFolder folder;
  std::shared_ptr<MemoryStore> opened = open_store(folder.path());
  MemoryStore& store = *opened;
};

TEST(MemorySchema, PreparesANewFileAndReopensAnExistingOne) {
  TempFolder folder;
  ASSERT_NE(open_store(folder.path()), nullptr);
  // Second start: both migrations fail harmlessly, the indexes already exist.
  ASSERT_NE(open_store(folder.path()), nullptr);
  sqlite::Database db = outside(folder.path());
  auto columns = db.prepare("SELECT group_concat(name, ',') FROM pragma_table_info('frames')");
  ASSERT_TRUE(columns->step().ok());
  EXPECT_EQ(columns->column_bytes(0), "id,ts,last_seen,app,bundle,title,ztext,remote,synced");
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode->step().ok());
  EXPECT_EQ(mode->column_bytes(0), "wal");
}

TEST(MemorySchema, UpgradesADatabaseOfTheFirstSchema) {
  TempFolder folder;
  {
    ASSERT_TRUE(outside(folder.path())
                    .exec("CREATE TABLE frames(id INTEGER PRIMARY KEY, ts REAL NOT NULL, last_seen "
                          "REAL NOT NULL, app TEXT, bundle TEXT, title TEXT, ztext BLOB);"
                          "INSERT INTO frames(ts,last_seen,app,ztext) VALUES (1,1,'a',x'00')")
                    .ok());
  }
  std::shared_ptr<MemoryStore> store = open_store(folder.path());
  auto unsynced = store->unsynced(10);
  ASSERT_TRUE(unsynced.ok()) << unsynced.error();
  EXPECT_EQ(unsynced->size(), 1u);
}

TEST_F(MemoryStoreTest, GetReadsAFrameAndNullForAMissingId) {
  int64_t id = add_local(store, 1700000000.123, "Firefox", "Inbox", "Hello world");
  auto row = store.get(id);
  ASSERT_TRUE(row.ok()) << row.error();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ(frame_row_json(**row).dump(),
            R"({"id":1,"ts":1700000000.123,"last_seen":1700000000.123,"app":"Firefox",)"
            R"("title":"Inbox","text":"Hello world","snippet":null})");
  auto missing = store.get(999);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(MemoryStoreTest, StoredTextFallsBackToItsOwnBytes) {
  // Plain UTF-8 instead of a zlib stream, invalid bytes, NULL columns, an integer time.
  exec(store,
       "INSERT INTO frames(id,ts,last_seen,app,title,ztext) VALUES "
       "(1,5,5,NULL,NULL,CAST('plain text' AS BLOB)),(2,6,6,'a','t',x'61ff62'),"
       "(3,7,7,'a','t',NULL),(4,8,8,'a','t','text not blob')");
  auto plain = store.get(1);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->text, "plain text");
  EXPECT_EQ((*plain)->app, "");
  EXPECT_EQ((*plain)->ts, 5.0);
  EXPECT_EQ((*store.get(2))->text, "a\uFFFDb");
  EXPECT_FALSE(store.get(3).ok());
  EXPECT_EQ(store.get(4).error(), "Invalid column type Text at index: 5, name: ztext");
  // Lists leave out the rows that cannot be read.
  auto range = store.frames_in_range(0, 100, -1);
  ASSERT_TRUE(range.ok());
  ASSERT_EQ(range->size(), 2u);
  EXPECT_EQ((*range)[0].id, 1);
  EXPECT_EQ((*range)[1].id, 2);
}

TEST_F(MemoryStoreTest, EmptyTextIsStoredAsABlob) {
  EXPECT_FALSE(compress_text("").empty());
  // The reused encoder writes the bytes a fresh level-6 stream writes, one text after another.
  for (std::string text : {std::string(3000, 'a'), std::string(""), std::string("Hæ þú\nhér")}) {
    uLongf size = compressBound(uLong(text.size()));
    std::string fresh(size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(fresh.data()), &size,
                        reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()), 6),
              Z_OK);
    fresh.resize(size);
    EXPECT_EQ(compress_text(text), fresh);
  }
  int64_t id = add_local(store, 1, "app", "title", "");
  EXPECT_EQ((*store.get(id))->text, "");
}

TEST_F(MemoryStoreTest, RangeIsOrderedByTimeWithinBoundsAndLimit) {
  add_local(store, 30, "a", "", "three");
  add_local(store, 10, "a", "", "one");
  add_local(store, 20, "a", "", "two");
  add_local(store, 40, "a", "", "four");
  auto rows = store.frames_in_range(10, 30, 2);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text, "one");
  EXPECT_EQ((*rows)[1].text, "two");
  EXPECT_EQ(store.frames_in_range(0, 100, -1)->size(), 4u);  // a negative limit is no limit
}

TEST_F(MemoryStoreTest, SearchMatchesPrefixesAcrossTextTitleAndApp) {
  add_local(store, 10, "Slack", "general", "the quarterly report is due");
  add_local(store, 20, "Firefox", "Reporting dashboard", "nothing here");
  add_local(store, 30, "Terminal", "bash", "KAFFIHÚSIÐ opnar klukkan átta");
  add_local(store, 40, "Mail", "inbox", "unrelated words");

  auto report = store.search_frames("repo", 0, 100, std::nullopt, 10);
  ASSERT_TRUE(report.ok()) << report.error();
  ASSERT_EQ(report->size(), 2u);
  for (const FrameRow& row : *report) {
    if (row.app == "Slack") EXPECT_EQ(row.snippet, "the quarterly report is due");
    // Matched through its title only: the head of its text.
    if (row.app == "Firefox") EXPECT_EQ(row.snippet, "nothing here");
  }
  // Accents and case are ignored by the index and by the snippet.
  auto coffee = store.search_frames("kaffihusi", 0, 100, std::nullopt, 10);
  ASSERT_EQ(coffee->size(), 1u);
  EXPECT_EQ((*coffee)[0].snippet, "KAFFIHÚSIÐ opnar klukkan átta");
  // Time bounds and the application filter (a contained, ASCII-case-insensitive piece).
  EXPECT_EQ(store.search_frames("repo", 15, 100, std::nullopt, 10)->size(), 1u);
  EXPECT_EQ(store.search_frames("repo", 0, 100, std::string("LAC"), 10)->size(), 1u);
  EXPECT_EQ(store.search_frames("repo", 0, 100, std::string(""), 10)->size(), 2u);
  EXPECT_EQ(store.search_frames("repo", 0, 100, std::nullopt, 1)->size(), 1u);
  // Operator words and quotes cannot change the query; a term-less query finds nothing.
  EXPECT_TRUE(store.search_frames("NOT OR AND \"", 0, 100, std::nullopt, 10).ok());
  EXPECT_EQ(store.search_frames("repo\" OR \"x", 0, 100, std::nullopt, 10)->size(), 2u);
  EXPECT_TRUE(store.search_frames("? ! a", 0, 100, std::nullopt, 10)->empty());
}

TEST_F(MemoryStoreTest, TermlessQueryDoesNotTouchTheDatabase) {
  // Even a broken database answers a query of punctuation with the empty list.
  exec(store, "DROP TABLE frames_fts");
  auto rows = store.search_frames(" - , . x ", 0, 100, std::nullopt, 10);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(store.search_frames("word", 0, 100, std::nullopt, 10).ok());
}

TEST_F(MemoryStoreTest, StatsCountFramesAndTheFilesOfTheFolderOnly) {
  add_local(store, 1, "a", "", "x");
  fs::create_directory(folder.path() / "chats");
  std::ofstream(folder.path() / "chats" / "big.json") << std::string(100000, 'x');
  std::ofstream(folder.path() / "note.txt") << "12345";
  auto [count, bytes] = store.stats();
  EXPECT_EQ(count, 1);
  // The files the test knows of: the database's own and the note, not the chat in the subfolder.
  uint64_t expected = 5;
  for (const char* name : {"memory.sqlite", "memory.sqlite-wal", "memory.sqlite-shm"}) {
    if (fs::exists(folder.path() / name)) expected += fs::file_size(folder.path() / name);
  }
  EXPECT_GT(fs::file_size(folder.path() / "memory.sqlite"), 0u);
  EXPECT_EQ(bytes, expected);
}

TEST_F(MemoryStoreTest, EraseEmptiesBothTables) {
  add_local(store, 1, "a", "", "hello");
  ASSERT_EQ(store.import({{"k1", 0, 2, 2, "b", "t", "hello again"}}).value(), 1);
  ASSERT_TRUE(store.erase());
  EXPECT_EQ(store.stats().first, 0);
  EXPECT_TRUE(store.search_frames("hello", 0, 100, std::nullopt, 10)->empty());
  // The index can take new rows with the old ids.
  add_local(store, 3, "a", "", "hello");
  EXPECT_EQ(store.search_frames("hello", 0, 100, std::nullopt, 10)->size(), 1u);
}

// The words of erased frames are in none of the database's files afterwards: not in the file's
// free pages, not in the log's copies of them.
TEST_F(MemoryStoreTest, EraseLeavesNoneOfTheTextInTheFiles) {
  const std::string secret = "Zorblaxpassword IS140159260076545510730339";
  for (int i = 0; i < 2000; ++i) {
    std::string text = secret + " frame " + std::to_string(i);
    if (i % 2 == 0) {
      add_local(store, i, "Bank", secret, text);
    } else {
      ASSERT_TRUE(
          store.import({{"k" + std::to_string(i), 0, double(i), double(i), "Bank", secret, text}}));
    }
  }
  auto holds = [&](const std::string& word) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string lower = bytes;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find(word) != std::string::npos) found.push_back(entry.path().filename());
    }
    return found;
  };
  ASSERT_FALSE(holds("zorblaxpassword").empty());  // the test sees the words where they are
  // Searches read on the store's other connections too: none of them holds the log afterwards.
  ASSERT_EQ(store.search_frames("zorblaxpassword frame bank", 0, 1e9, std::nullopt, 5)->size(), 5u);
  ASSERT_TRUE(store.erase());
  EXPECT_EQ(holds("zorblaxpassword"), std::vector<std::string>{});
  EXPECT_EQ(holds("is140159260076545510730339"), std::vector<std::string>{});
  EXPECT_EQ(fs::file_size(folder.path() / "memory.sqlite-wal"), 0u);
  add_local(store, 3, "a", "", "hello");
  EXPECT_EQ(store.search_frames("hello", 0, 100, std::nullopt, 10)->size(), 1u);
}

TEST_F(MemoryStoreTest, EraseFailsWhileAnotherWriterHoldsTheFile) {
  add_local(store, 1, "a", "", "hello");
  sqlite::Database other = outside(folder.path());
  ASSERT_TRUE(other.set_busy_timeout(0));
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; INSERT INTO frames(ts,last_seen) VALUES (5,5)"));
  Result<void> erased = store.erase();
  ASSERT_FALSE(erased);
  EXPECT_NE(erased.error().find("locked"), std::string::npos) << erased.error();
  ASSERT_TRUE(other.exec("ROLLBACK"));
  // Nothing of it was done: the frame is still found.
  EXPECT_EQ(store.search_frames("hello", 0, 100, std::nullopt, 10)->size(), 1u);
}

TEST_F(MemoryStoreTest, SearchMergesRepeatedTermsAndRefusesTooManyDifferentOnes) {
  add_local(store, 1, "a", "", "hello world");
  std::string hellos;
  for (int i = 0; i < 200000; ++i) hellos += i % 2 ? "hello " : "HELLO ";
  Result<std::vector<FrameRow>> found = store.search_frames(hellos, 0, 100, std::nullopt, 10);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 1u);
  std::string many;
  for (size_t i = 1; i < kMaxQueryTerms; ++i) many += "w" + std::to_string(i) + " ";
  EXPECT_TRUE(store.search_frames(many + "hello", 0, 100, std::nullopt, 10));
  Result<std::vector<FrameRow>> refused =
      store.search_frames(many + "hello world", 0, 100, std::nullopt, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), too_many_terms_text());
  EXPECT_NE(refused.error().find("at most 16 different words"), std::string::npos);
  EXPECT_NE(refused.error().find("má í mesta lagi hafa 16 ólík orð"), std::string::npos);
}

TEST_F(MemoryStoreTest, DeletesFramesLastSeenBeforeACutoffWithTheirIndexRows) {
  add_local(store, 10, "Mail", "old", "quarterly report");
  int64_t seen_again = add_local(store, 20, "Mail", "seen again", "quarterly report");
  ASSERT_TRUE(store.touch_frame(seen_again, 200).ok());
  ASSERT_EQ(store.import({{"pc-1", 0, 30, 30, "Mail", "imported", "quarterly report"}}).value(), 1);
  int64_t recent = add_local(store, 150, "Mail", "recent", "quarterly report");
  ASSERT_EQ(store.search_frames("report", 0, 1e9, std::nullopt, -1)->size(), 4u);  // copies made

  EXPECT_EQ(store.delete_older_than(100).value(), 2);
  EXPECT_EQ(store.stats().first, 2);
  for (bool ranked : {true, false}) {
    auto found = ranked ? store.search_frames("report", 0, 1e9, std::nullopt, -1)
                        : StatementSearch::search(store, "report", 0, 1e9, std::nullopt, -1);
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].id + (*found)[1].id, seen_again + recent);
  }
  // The index agrees with the table: FTS5's own check, and no row left for a deleted id.
  sqlite::Database db = outside(folder.path());
  EXPECT_TRUE(
      db.exec("INSERT INTO frames_fts(frames_fts, rank) VALUES('integrity-check', 1)").ok());
  auto orphans = db.prepare(
      "SELECT count(*) FROM frames_fts WHERE frames_fts MATCH 'report' AND rowid NOT IN "
      "(SELECT id FROM frames)");
  ASSERT_TRUE(orphans->step().ok());
  EXPECT_EQ(orphans->column_int64(0), 0);
  EXPECT_EQ(store.delete_older_than(100).value(), 0);
}

TEST_F(MemoryStoreTest, SyncRoundTripBetweenTwoStores) {
  TempFolder other_folder;
  std::shared_ptr<MemoryStore> opened_other = open_store(other_folder.path());
  MemoryStore& other = *opened_other;
  int64_t first = add_local(store, 10, "Word", "Draft", "budget for next year");
  int64_t second = add_local(store, 20, "Excel", "Sheet", "numbers");

  auto unsynced = store.unsynced(10);
  ASSERT_TRUE(unsynced.ok());
  ASSERT_EQ(unsynced->size(), 2u);
  EXPECT_EQ(sync_frame_json((*unsynced)[0]).dump(),
            R"({"key":"","id":1,"ts":10.0,"lastSeen":10.0,"app":"Word","title":"Draft",)"
            R"("text":"budget for next year"})");

  std::vector<SyncFrame> upload = *unsynced;
  for (SyncFrame& frame : upload) frame.key = "pc1-" + std::to_string(frame.id);
  // The same key twice in one call: one insert, then an update that sees it.
  upload.push_back(upload[0]);
  upload.back().last_seen = 15;
  EXPECT_EQ(other.import(upload).value(), 2);
  EXPECT_EQ((*other.search_frames("budget", 0, 100, std::nullopt, 10))[0].last_seen, 15);
  EXPECT_TRUE(other.unsynced(10)->empty());  // imported frames are never uploaded again

  // Importing again only raises last_seen, never lowers it.
  upload[0].last_seen = 12;
  upload[1].last_seen = 25;
  EXPECT_EQ(other.import(upload).value(), 0);
  EXPECT_EQ((*other.search_frames("budget", 0, 100, std::nullopt, 10))[0].last_seen, 15);
  EXPECT_EQ((*other.search_frames("numbers", 0, 100, std::nullopt, 10))[0].last_seen, 25);

  // Marking: a frame seen again after it was read stays unsynced; unknown ids are no error.
  exec(store, "UPDATE frames SET last_seen=30 WHERE id=" + std::to_string(second));
  ASSERT_TRUE(store.mark_synced({{first, 10}, {second, 20}, {12345, 1}}));
  auto left = store.unsynced(10);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, second);
  ASSERT_TRUE(store.reset_sync());
  EXPECT_EQ(store.unsynced(10)->size(), 2u);
  EXPECT_EQ(store.unsynced(1)->size(), 1u);
}

TEST_F(MemoryStoreTest, ImportIsAllOrNothing) {
  EXPECT_EQ(store.import({}).value(), 0);
  ASSERT_EQ(store.import({{"a", 0, 1, 1, "x", "y", "first"}}).value(), 1);
  // A failing statement in the middle rolls the whole call back.
  exec(store,
       "CREATE TRIGGER refuse BEFORE INSERT ON frames WHEN NEW.remote = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = store.import({{"b", 0, 2, 2, "x", "y", "second"}, {"bad", 0, 3, 3, "x", "y", "z"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "refused");
  EXPECT_EQ(store.stats().first, 1);
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_EQ(store.import({{"c", 0, 4, 4, "x", "y", "third"}}).value(), 1);
}

}  // namespace
}  // namespace tolvy::store

namespace tolvy::store {
namespace {

// Random corpora of a small alphabet, so that words share prefixes, rows tie on rank and terms
// match in text, title and application alike.
class RandomCorpus {
 public:
  explicit RandomCorpus(uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 60; ++i) {
      std::string word;
      for (size_t n = 2 + rng_() % 4; n > 0; --n) word += letter();
      words_.push_back(word);
    }
  }

  std::string words(size_t most) {
    std::string out;
    for (size_t n = rng_() % (most + 1); n > 0; --n) {
      // The first words far more often than the rest, as on screens.
      size_t i = std::min<size_t>(rng_() % words_.size(), rng_() % words_.size());
      out += words_[i];
      out += rng_() % 7 == 0 ? "\n" : " ";
    }
    return out;
  }

  std::string query() {
    std::string out;
    for (size_t n = 1 + rng_() % 3; n > 0; --n) {
      const std::string& word = words_[rng_() % words_.size()];
      switch (rng_() % 4) {
        case 0:
          out += word.substr(0, 2);  // a prefix of many words
          break;
        case 1:
          out += "zq";  // no word has it
          break;
        default:
          out += word;
      }
      out += rng_() % 2 ? " " : ", ";
    }
    return out;
  }

  uint64_t next() { return rng_(); }

 private:
  std::string letter() {
    static const char* const letters[] = {"a", "b", "e", "k", "o", "s", "t", "á", "ö"};
    return letters[rng_() % 9];
  }
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

std::string dump_rows(const Result<std::vector<FrameRow>>& rows) {
  if (!rows) return "error: " + rows.error();
  Json out = Json::array();
  for (const FrameRow& row : *rows) out.push_back(frame_row_json(row));
  return out.dump();
}

// Why a ranked search gave no ids of its own.
std::string why(const Outcome<std::vector<int64_t>>& ids) {
  return ids.ok() ? "" : ids.by_statement() ? "left to the statement" : ids.error();
}

// The ids the statement gives, to compare with a ranked search of another connection.
std::vector<int64_t> ids_of(const Result<std::vector<FrameRow>>& rows) {
  std::vector<int64_t> ids;
  if (rows) {
    for (const FrameRow& row : *rows) ids.push_back(row.id);
  }
  return ids;
}

TEST(RankedSearch, GivesTheStatementsRowsAndOrder) {
  static const char* const apps[] = {"Slack", "Firefox", "Terminal", "Mail"};
  // Blocks of 8 rows, so that the term index puts rows in blocks and groups of blocks (128 rows)
  // all through the test.
  TempFolder folder;
  std::shared_ptr<MemoryStore> opened = MemoryStore::open(folder.path(), 8).value();
  MemoryStore& store = *opened;
  // A second connection whose search keeps almost nothing: its matches are read, extended and
  // forgotten all the time.
  sqlite::Database other = outside(folder.path());
  RankedSearch tiny(600);
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    ASSERT_TRUE(store.erase());
    RandomCorpus corpus(seed);
    size_t stored = 0;
    auto add = [&] {
      add_local(store, double(stored++), apps[corpus.next() % 4], corpus.words(3),
                corpus.words(40));
    };
    int64_t reads_before_last_round = 0;
    for (int round = 0; round < 6; ++round) {
      if (round == 5) reads_before_last_round = tiny.term_reads();
      // New frames between searches: the ranked path must see them. Some have no application,
      // set by another connection.
      const size_t before = stored;
      for (size_t n = 20 + corpus.next() % 150; n > 0; --n) add();
      if (round % 2 == 1) {
        exec(store,
             "UPDATE frames SET app=NULL WHERE id % 5 = 0 AND id > " + std::to_string(before));
      }
      if (seed == 2 && round == 3) {  // a burst, as a sync brings
        std::vector<SyncFrame> burst;
        for (int n = 0; n < 1100; ++n, ++stored) {
          burst.push_back({"s" + std::to_string(n), 0, double(stored), double(stored),
                           apps[corpus.next() % 4], corpus.words(3), corpus.words(40)});
        }
        ASSERT_TRUE(store.import(burst).ok());
      }
      if (round == 4) {  // the oldest frames go
        ASSERT_TRUE(store.delete_older_than(double(stored / 3)).ok());
      }
      if (seed == 3 && round == 5) {  // all of them: new frames take the ids of old ones again
        ASSERT_TRUE(store.delete_older_than(1e12).ok());
        for (int n = 0; n < 150; ++n) add();
      }
      for (int q = 0; q < 40; ++q) {
        if (q % 8 == 7) add();  // as the recorder adds frames while the user searches
        std::string query = corpus.query();
        double since = corpus.next() % 3 == 0 ? double(corpus.next() % stored) : -1;
        double until = corpus.next() % 3 == 0 ? since + double(corpus.next() % 200) : 1e12;
        std::optional<std::string> app;
        switch (corpus.next() % 5) {
          case 0:
            app = "";
            break;
          case 1:
            app = "A";
            break;
          case 2:
            app = "_i%";
            break;
        }
        const int64_t limits[] = {-1, 0, 1, 3, 15};
        int64_t limit = limits[corpus.next() % 5];
        const auto expected = StatementSearch::search(store, query, since, until, app, limit);
        ASSERT_EQ(dump_rows(store.search_frames(query, since, until, app, limit)),
                  dump_rows(expected))
            << "seed " << seed << ", query '" << query << "', since " << since << ", until "
            << until << ", app " << app.value_or("(none)") << ", limit " << limit;

        std::vector<std::string> phrases;
        for (const std::string& term : query_terms(query)) phrases.push_back(match_text({term}));
        if (phrases.empty()) continue;
        std::optional<std::string> pattern;
        if (app && !app->empty()) pattern = "%" + *app + "%";
        auto ids = tiny.best_ids(other, phrases, since, until, pattern, limit);
        ASSERT_TRUE(ids.ok()) << why(ids);
        ASSERT_EQ(*ids, ids_of(expected)) << "seed " << seed << ", query '" << query << "'";
        EXPECT_LE(tiny.cache_bytes_used(), 600u);
      }
    }
    // The term index still answers after the deletions: its totals stayed FTS5's own.
    EXPECT_GT(tiny.term_reads(), reads_before_last_round) << "seed " << seed;
  }
}

// A file whose frames came before the term index, or before its present list format: the store
// fills it in, step by step, and its searches give the statement's rows all along.
TEST(RankedSearch, FillsInTheTermIndexOfAnOlderFile) {
  static const char* const apps[] = {"Slack", "Firefox", "Terminal", "Mail"};
  struct Older {
    const char* file;
    const char* sql;  // what makes a file of this program one of that kind
  };
  const Older olders[] = {
      {"before the term index",
       "DROP TABLE frames_terms; DROP TABLE frames_term_rows; DROP TABLE frames_postings; "
       "DROP TABLE frames_terms_state;"},
      // Lists the present format cannot read.
      {"of the first list format",
       "ALTER TABLE frames_terms_state DROP COLUMN format; UPDATE frames_postings SET rows = "
       "x'ff'; UPDATE frames_term_rows SET terms = x'ff';"},
  };
  for (const Older& older : olders) {
    TempFolder folder;
    RandomCorpus corpus(5);
    std::vector<std::string> queries;
    for (int n = 0; n < 20; ++n) queries.push_back(corpus.query());
    {
      std::shared_ptr<MemoryStore> store = MemoryStore::open(folder.path(), 8).value();
      for (int n = 0; n < 300; ++n) {
        add_local(*store, double(n), apps[corpus.next() % 4], corpus.words(3), corpus.words(30));
      }
    }
    ASSERT_TRUE(outside(folder.path()).exec(older.sql).ok()) << older.file;
    std::shared_ptr<MemoryStore> opened = MemoryStore::open(folder.path(), 8).value();
    MemoryStore& store = *opened;
    sqlite::Database other = outside(folder.path());
    RankedSearch ranked;
    auto check = [&](const char* when) {
      for (const std::string& query : queries) {
        const auto expected = StatementSearch::search(store, query, -1, 1e12, std::nullopt, 10);
        ASSERT_EQ(dump_rows(store.search_frames(query, -1, 1e12, std::nullopt, 10)),
                  dump_rows(expected))
            << older.file << ", " << when << ", query '" << query << "'";
        std::vector<std::string> phrases;
        for (const std::string& term : query_terms(query)) phrases.push_back(match_text({term}));
        auto ids = ranked.best_ids(other, phrases, -1, 1e12, std::nullopt, 10);
        ASSERT_TRUE(ids.ok()) << older.file << ", " << when << ": " << why(ids);
        ASSERT_EQ(*ids, ids_of(expected))
            << older.file << ", " << when << ", query '" << query << "'";
      }
    };
    // The store's own thread fills it in meanwhile; these steps race it for the store.
    for (int step = 0; step < 1000; ++step) {
      check("while filling in");
      add_local(store, 1000.0 + step, "Mail", "new", corpus.words(30));
      Result<bool> more = store.fill_term_index(40);
      ASSERT_TRUE(more.ok()) << more.error();
      if (!*more) break;
    }
    ASSERT_FALSE(store.fill_term_index(40).value());
    {  // (a statement left open would hold its snapshot)
      auto unread = other.prepare(
          "SELECT (SELECT count(*) FROM frames_postings WHERE rows = x'ff') + (SELECT count(*) "
          "FROM frames_term_rows WHERE terms = x'ff') + (SELECT count(*) FROM sqlite_schema "
          "WHERE name LIKE '%earlier%')");
      ASSERT_TRUE(unread->step().ok());
      EXPECT_EQ(unread->column_int64(0), 0) << older.file;
    }
    const int64_t reads = ranked.term_reads();
    check("filled in");
    EXPECT_GT(ranked.term_reads(), reads) << older.file;
    // Deleting some of the filled-in frames keeps it whole.
    ASSERT_TRUE(store.delete_older_than(100).ok());
    check("after deleting");
    EXPECT_GT(ranked.term_reads(), reads + 20) << older.file;
  }
}

// A burst's texts are compressed ahead of the writer on helper threads and its index rows are
// gathered in a larger memory: what it stores must be what one frame a call stores.
TEST(MemoryImport, ABurstStoresWhatOneFrameACallStores) {
  TempFolder burst_folder, single_folder;
  std::shared_ptr<MemoryStore> burst = open_store(burst_folder.path());
  std::shared_ptr<MemoryStore> single = open_store(single_folder.path());
  static const char* const apps[] = {"Slack", "Firefox", "Terminal", "Mail"};
  RandomCorpus corpus(9);
  std::vector<SyncFrame> items;
  const int64_t frames = 1300;  // several chunks of texts, more than the helpers run ahead
  for (int64_t i = 0; i < frames; ++i) {
    items.push_back({"pc-" + std::to_string(i), 0, double(i), double(i), apps[corpus.next() % 4],
                     corpus.words(3), corpus.words(80)});
  }
  items.push_back(items[5]);  // the same frame again, seen later
  items.back().last_seen = 5000;
  ASSERT_EQ(burst->import(items).value(), frames);
  for (const SyncFrame& item : items) ASSERT_TRUE(single->import({item}).ok());

  for (int64_t id = 1; id <= frames; ++id) {
    auto a = burst->get(id);
    auto b = single->get(id);
    ASSERT_TRUE(a.ok() && b.ok() && a->has_value() && b->has_value()) << id;
    ASSERT_EQ(frame_row_json(**a).dump(), frame_row_json(**b).dump()) << id;
  }
  for (int q = 0; q < 30; ++q) {
    std::string query = corpus.query();
    EXPECT_EQ(dump_rows(StatementSearch::search(*burst, query, -1, 1e12, std::nullopt, -1)),
              dump_rows(StatementSearch::search(*single, query, -1, 1e12, std::nullopt, -1)))
        << query;
  }
  // A sound index, and no setting left in the file.
  for (const fs::path& folder : {burst_folder.path(), single_folder.path()}) {
    sqlite::Database db = outside(folder);
    EXPECT_TRUE(
        db.exec("INSERT INTO frames_fts(frames_fts, rank) VALUES('integrity-check', 1)").ok());
    auto settings = db.prepare("SELECT group_concat(k, ',') FROM frames_fts_config");
    ASSERT_TRUE(settings->step().ok());
    EXPECT_EQ(settings->column_bytes(0), "version");
  }
}

// Once the file has a thousand frames, texts are compressed with a dictionary of its own words:
// each reads back whole, on the store that made it and on one opened before it existed, and the
// dictionaries go when the memory is erased.
TEST(MemoryTexts, LaterTextsAreCompressedWithTheFilesOwnDictionary) {
  TempFolder folder;
  std::shared_ptr<MemoryStore> store = open_store(folder.path());
  std::shared_ptr<MemoryStore> earlier = open_store(folder.path());
  RandomCorpus corpus(12);
  std::vector<SyncFrame> items;
  for (int i = 0; i < 1200; ++i) {
    items.push_back({"pc-" + std::to_string(i), 0, double(i), double(i), "Mail", corpus.words(3),
                     corpus.words(200)});
  }
  // The first frames alone (too few to make one of), then the rest in a burst, then frames one
  // at a time.
  std::vector<SyncFrame> first(items.begin(), items.begin() + 10);
  ASSERT_EQ(store->import(first).value(), 10);
  ASSERT_EQ(store->import(std::vector<SyncFrame>(items.begin() + 10, items.end())).value(), 1190);
  std::vector<std::string> texts;
  for (const SyncFrame& item : items) texts.push_back(item.text);
  for (int i = 0; i < 5; ++i) {
    texts.push_back(corpus.words(200));
    add_local(*store, 2000.0 + i, "Mail", "", texts.back());
  }

  sqlite::Database db = outside(folder.path());
  auto dictionaries = db.prepare("SELECT count(*) FROM frames_dictionaries");
  ASSERT_TRUE(dictionaries->run().ok());
  EXPECT_EQ(dictionaries->column_int64(0), 1);
  auto stored = db.prepare("SELECT id, ztext FROM frames ORDER BY id");
  size_t with_dictionary = 0, bytes = 0, plain_bytes = 0;
  ASSERT_TRUE(stored
                  ->each_row([&] {
                    const int64_t id = stored->column_int64(0);
                    const std::string_view ztext = stored->column_bytes(1);
                    const bool named = ztext.size() > 1 && (uint8_t(ztext[1]) & 0x20) != 0;
                    EXPECT_EQ(named, id > 10) << id;
                    with_dictionary += named ? 1 : 0;
                    bytes += ztext.size();
                    plain_bytes += compress_text(texts[size_t(id - 1)]).size();
                  })
                  .ok());
  EXPECT_EQ(with_dictionary, texts.size() - 10);
  EXPECT_LT(bytes, plain_bytes * 9 / 10);
  for (MemoryStore* reader : {store.get(), earlier.get()}) {
    for (int64_t id : {1, 11, 600, 1200, 1205}) {
      auto frame = reader->get(id);
      ASSERT_TRUE(frame.ok() && frame->has_value()) << id;
      EXPECT_EQ((*frame)->text, texts[size_t(id - 1)]) << id;
    }
  }
  const std::string word = texts[1204].substr(0, texts[1204].find(' '));
  auto found = earlier->search_frames(word, 1999, 3000, std::nullopt, 10);
  ASSERT_TRUE(found.ok());
  ASSERT_FALSE(found->empty());
  EXPECT_EQ(found->back().text, texts[size_t(found->back().id - 1)]);

  ASSERT_TRUE(dictionaries->reset());  // its read of the file would keep the log from emptying
  ASSERT_TRUE(store->erase());
  ASSERT_TRUE(dictionaries->run().ok());
  EXPECT_EQ(dictionaries->column_int64(0), 0);
  const int64_t id = add_local(*store, 1, "Mail", "", texts[0]);
  EXPECT_EQ((*store->get(id))->text, texts[0]);
}

// The search's copies go to the file with the frames that follow a search, once enough came
// since it last kept them, and never with a search.
TEST_F(MemoryStoreTest, TheFramesAfterASearchKeepItsCopies) {
  std::vector<SyncFrame> burst;
  for (int64_t n = 0; n < RankedSearch::kDefaultSaveRows; ++n) {
    burst.push_back({"k" + std::to_string(n), 0, double(n), double(n), "Mail", "",
                     "report " + std::to_string(n % 50)});
  }
  ASSERT_TRUE(store.import(burst).ok());
  sqlite::Database db = outside(folder.path());
  auto parts = [&] {
    Result<sqlite::Statement> count = db.prepare("SELECT count(*) FROM frames_copy");
    EXPECT_TRUE(count.ok() && count->step().ok());
    return count->column_int64(0);
  };
  EXPECT_EQ(parts(), 0);  // nothing searched yet: nothing to keep
  for (const char* query : {"report", "report 7"}) {
    ASSERT_TRUE(store.search_frames(query, 0, 1e9, std::nullopt, 5).ok());
  }
  EXPECT_EQ(parts(), 0);
  add_local(store, 1e6, "Mail", "", "report late");
  EXPECT_EQ(parts(), 2);  // what they hold, and one part of ids
  // A new opening takes them and answers as the statement.
  opened.reset();
  std::shared_ptr<MemoryStore> again = open_store(folder.path());
  EXPECT_EQ(dump_rows(again->search_frames("report 7", 0, 1e9, std::nullopt, 5)),
            dump_rows(StatementSearch::search(*again, "report 7", 0, 1e9, std::nullopt, 5)));
}

// Searches read their words without the store lock while the recorder adds frames and another
// command asks for the totals: every search answers, and once the frames stop the answers are the
// statement's.
TEST(RankedSearch, SearchesWhileFramesAreAddedAnswerAsTheStatement) {
  TempFolder folder;
  std::shared_ptr<MemoryStore> opened = MemoryStore::open(folder.path(), 8).value();
  MemoryStore& store = *opened;
  RandomCorpus corpus(5);
  for (int i = 0; i < 400; ++i) add_local(store, i, "Mail", corpus.words(3), corpus.words(40));
  std::atomic<bool> stop{false};
  std::thread recorder([&] {
    RandomCorpus more(6);
    for (int i = 1000; !stop; ++i) {
      add_local(store, i, "Mail", more.words(3), more.words(40));
      (void)store.stats();
    }
  });
  for (int q = 0; q < 200; ++q) {
    auto found = store.search_frames(corpus.query(), -1, 1e12, std::nullopt, 10);
    ASSERT_TRUE(found.ok()) << found.error();
  }
  stop = true;
  recorder.join();
  for (int q = 0; q < 40; ++q) {
    const std::string query = corpus.query();
    EXPECT_EQ(dump_rows(store.search_frames(query, -1, 1e12, std::nullopt, 10)),
              dump_rows(StatementSearch::search(store, query, -1, 1e12, std::nullopt, 10)))
        << query;
  }
}

// The same connection adding and searching: the rows added since a phrase's last search are read
// from the recent rows' own index.
TEST_F(MemoryStoreTest, RankedSearchFollowsRowsAddedOnItsOwnConnection) {
  sqlite::Database db = outside(folder.path());
  RankedSearch ranked;
  RandomCorpus corpus(9);
  int64_t next_id = 1;
  auto add = [&](const std::string& text) {
    const int64_t id = next_id++;
    const std::string ztext = compress_text(text);
    const std::string title = corpus.words(2);
    Result<sqlite::Statement> frame = db.prepare(
        "INSERT INTO frames(id,ts,last_seen,app,bundle,title,ztext) VALUES (?1,?1,?1,'Mail','',"
        "?2,?3)");
    ASSERT_TRUE(frame.ok());
    ASSERT_TRUE(frame->run(id, title, sqlite::Blob{ztext}).ok());
    Result<sqlite::Statement> index =
        db.prepare("INSERT INTO frames_fts(rowid,text,title,app) VALUES (?1,?2,?3,'Mail')");
    ASSERT_TRUE(index.ok());
    ASSERT_TRUE(index->run(id, text, title).ok());
  };
  auto check = [&](const std::string& query, const char* when) {
    std::vector<std::string> phrases;
    for (const std::string& term : query_terms(query)) phrases.push_back(match_text({term}));
    auto ids = ranked.best_ids(db, phrases, -1, 1e12, std::nullopt, -1);
    ASSERT_TRUE(ids.ok()) << when << ": " << why(ids);
    EXPECT_EQ(*ids, ids_of(StatementSearch::search(store, query, -1, 1e12, std::nullopt, -1)))
        << when << ", query '" << query << "'";
  };
  for (int n = 0; n < 300; ++n) add(corpus.words(30));
  std::vector<std::string> queries;
  for (int n = 0; n < 12; ++n) queries.push_back(corpus.query());
  for (const std::string& query : queries) check(query, "first");
  for (int round = 0; round < 4; ++round) {
    for (int n = 0; n < 5; ++n) add(corpus.words(30));
    for (const std::string& query : queries) check(query, "after adding");
  }
}

}  // namespace
}  // namespace tolvy::store

namespace tolvy::store {
namespace {

TEST_F(MemoryStoreTest, SearchOverABrokenIndexIsAnError) {
  for (int i = 0; i < 50; ++i)
    add_local(store, i, "Mail", "inbox", "quarterly report " + std::to_string(i));
  const char* const breakages[] = {
      "UPDATE frames_fts_data SET block = x'0102030405' WHERE id > 1",  // corrupt segments
      "UPDATE frames_fts_docsize SET sz = x'ff' WHERE id = 3",          // a row's size unreadable
      "DELETE FROM frames_fts_data",                                    // the index is gone
  };
  for (const char* breakage : breakages) {
    exec(store, breakage);
    for (bool ranked : {true, false}) {
      auto found = ranked ? store.search_frames("report", 0, 100, std::nullopt, 10)
                          : StatementSearch::search(store, "report", 0, 100, std::nullopt, 10);
      EXPECT_FALSE(found.ok()) << breakage << (ranked ? ", ranked" : ", statement");
    }
  }
}

// The term index is the search's own copy: damaged, it leaves the answer to FTS5's index.
TEST(RankedSearch, ADamagedTermIndexLeavesTheAnswerToTheStatement) {
  const char* const breakages[] = {
      "UPDATE frames_postings SET rows = x'ff'",    // each run's lists
      "UPDATE frames_terms SET blocks = x'80'",     // the words' blocks
      "UPDATE frames_term_rows SET terms = x'ff'",  // the words of the rows outside runs
  };
  for (const char* breakage : breakages) {
    TempFolder folder;
    std::shared_ptr<MemoryStore> store = MemoryStore::open(folder.path(), 8).value();
    for (int i = 0; i < 60; ++i) {
      add_local(*store, i, "Mail", "inbox", "quarterly report " + std::to_string(i % 7));
    }
    ASSERT_TRUE(store->search_frames("report", 0, 100, std::nullopt, 10).ok());
    ASSERT_TRUE(outside(folder.path()).exec(breakage).ok());
    const auto expected = StatementSearch::search(*store, "report 3", 0, 100, std::nullopt, 10);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(dump_rows(store->search_frames("report 3", 0, 100, std::nullopt, 10)),
              dump_rows(expected))
        << breakage;
  }
}

}  // namespace
}  // namespace tolvy::store
