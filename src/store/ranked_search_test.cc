#include "store/internal/ranked_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "base/testing/temp_folder.h"
#include "store/internal/query.h"
#include "store/internal/statement_search.h"
#include "store/memory_store.h"

namespace tolvy::store {
namespace {

using tolvy::testing::TempFolder;

TEST(Postings, KeepRowsInAscendingOrderAcrossParts) {
  RankedSearch::Postings postings;
  EXPECT_TRUE(postings.add(0, 1));
  EXPECT_TRUE(postings.add(200, 300));  // two-byte steps and counts
  EXPECT_FALSE(postings.add(200, 1));
  EXPECT_FALSE(postings.add(7, 1));
  RankedSearch::Postings later;
  EXPECT_TRUE(later.add(150, 1));
  EXPECT_FALSE(RankedSearch::Postings(postings).append(std::move(later)));
  RankedSearch::Postings after;
  EXPECT_TRUE(after.add(201, 2));
  after.elsewhere = 3;
  EXPECT_TRUE(postings.append(std::move(after)));
  EXPECT_EQ(postings.count, 3);
  EXPECT_EQ(postings.last_rowid, 201u);
  EXPECT_EQ(postings.elsewhere, 3);
  EXPECT_FALSE(postings.add(201, 1));
  EXPECT_TRUE(postings.add(202, 1));  // into the last part
  EXPECT_EQ(postings.more.size(), 1u);
}

// A store's file searched on a connection of the test's own, beside the statement.
class RankedSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = MemoryStore::open(folder.path(), 8);
    ASSERT_TRUE(opened.ok()) << opened.error();
    store = *opened;
    auto connection =
        sqlite::Database::open((folder / MemoryStore::kFileName).string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(connection.ok());
    db.emplace(std::move(*connection));
  }

  void add(double ts, const std::string& app, const std::string& text) {
    ASSERT_TRUE(store->insert_frame(NewFrame{ts, app, "screen-0", "", text}).ok());
  }

  Outcome<std::vector<int64_t>> best(const std::string& query, double since = -1,
                                     double until = 1e12,
                                     const std::optional<std::string>& app = std::nullopt,
                                     int64_t limit = -1) {
    std::vector<std::string> phrases;
    for (const std::string& term : query_terms(query)) phrases.push_back(match_text({term}));
    return ranked->best_ids(*db, phrases, since, until, app, limit);
  }

  std::vector<int64_t> statement(const std::string& query, double since = -1, double until = 1e12,
                                 const std::optional<std::string>& app = std::nullopt,
                                 int64_t limit = -1) {
    std::vector<int64_t> ids;
    auto rows = StatementSearch::search(*store, query, since, until, app, limit);
    EXPECT_TRUE(rows.ok());
    for (const FrameRow& row : *rows) ids.push_back(row.id);
    return ids;
  }

  // Read-only connections to the file, as the store has them (in `readers`).
  void open_readers(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      opened.push_back(
          sqlite::Database::open((folder / MemoryStore::kFileName).string(), SQLITE_OPEN_READONLY)
              .value());
    }
    for (sqlite::Database& reader : opened) readers.push_back(&reader);
  }

  TempFolder folder;
  std::shared_ptr<MemoryStore> store;
  std::optional<sqlite::Database> db;
  std::unique_ptr<RankedSearch> ranked = std::make_unique<RankedSearch>();
  std::vector<sqlite::Database> opened;
  std::vector<sqlite::Database*> readers;
};

TEST_F(RankedSearchTest, RanksAsTheStatementWithTiesByIdAndTheFilters) {
  // Equal rows tie on rank and come in ascending id; a row holding the word twice, or a shorter
  // row, ranks higher.
  add(10, "Mail", "quarterly report draft");
  add(20, "Slack", "quarterly report draft");
  add(30, "Mail", "report report quarterly draft");
  add(40, "Terminal", "report");
  add(50, "Mail", "quarterly report draft");
  add(60, "Mail", "nothing of it");
  struct Case {
    const char* query;
    double since, until;
    std::optional<std::string> app;
    int64_t limit;
  };
  const Case cases[] = {
      {"report", -1, 1e12, std::nullopt, -1},
      {"report", -1, 1e12, std::nullopt, 2},
      {"report", -1, 1e12, std::nullopt, 0},
      {"rep qua", 15, 45, std::nullopt, -1},
      {"report", -1, 1e12, "%ai%", -1},
      {"report", -1, 1e12, "%_LACK%", -1},  // LIKE's wildcards and ASCII case
      {"quarterly report", -1, 1e12, std::nullopt, 3},
      {"zzz", -1, 1e12, std::nullopt, -1},
  };
  for (const Case& c : cases) {
    Outcome<std::vector<int64_t>> ids = best(c.query, c.since, c.until, c.app, c.limit);
    ASSERT_TRUE(ids.ok()) << c.query;
    const std::optional<std::string> filter =
        c.app ? std::optional<std::string>(c.app->substr(1, c.app->size() - 2)) : std::nullopt;
    EXPECT_EQ(*ids, statement(c.query, c.since, c.until, filter, c.limit))
        << c.query << " limit " << c.limit;
  }
  // The three equal rows in ascending id.
  std::vector<int64_t> order = *best("report");
  std::erase_if(order, [](int64_t id) { return id != 1 && id != 2 && id != 5; });
  EXPECT_EQ(order, (std::vector<int64_t>{1, 2, 5}));
  EXPECT_GT(ranked->term_reads(), 0);  // the term index answered
}

// A time filter leaves out the spans of ids none of whose times can pass it, and only those: a
// frame whose time lies far from its neighbours' keeps its span in.
TEST_F(RankedSearchTest, TimeFiltersLeaveOutOnlySpansNoFrameOfWhichCanPass) {
  std::vector<SyncFrame> frames;
  for (int id = 1; id <= 9000; ++id) {
    const double ts = id == 5000 ? 1e9 : id * 10.0;  // a late time in the middle span
    std::string text = "common";
    if (id % 97 == 0) text += " rare";
    frames.push_back({"k" + std::to_string(id), 0, ts, ts, "Mail", "", text});
  }
  ASSERT_TRUE(store->import(frames).ok());
  open_readers(2);
  RankedSearch beside;
  struct Case {
    double since, until;
  };
  const Case cases[] = {{1e8, 2e9}, {-1, 20000}, {45000, 46000}, {85000, 1e12}, {91000, 95000}};
  for (const char* query : {"common", "rare", "common rare"}) {
    for (const Case& c : cases) {
      for (int64_t limit : {int64_t(-1), int64_t(3)}) {
        // Alone (the rows it touched listed), and beside readers (a common word read in parts,
        // scored side by side, every row looked at).
        const std::vector<int64_t> expected =
            statement(query, c.since, c.until, std::nullopt, limit);
        EXPECT_EQ(*best(query, c.since, c.until, std::nullopt, limit), expected)
            << query << " since " << c.since << " until " << c.until << " limit " << limit;
        std::vector<std::string> phrases;
        for (const std::string& term : query_terms(query)) phrases.push_back(match_text({term}));
        EXPECT_EQ(*beside.best_ids(*db, phrases, c.since, c.until, std::nullopt, limit, readers),
                  expected)
            << query << " beside readers";
      }
    }
  }
  EXPECT_EQ(*best("common", 1e8, 2e9), std::vector<int64_t>{5000});
}

TEST_F(RankedSearchTest, LeavesToTheStatementWhatItCannotBeSureOf) {
  for (int i = 0; i < 20; ++i) add(i, "Mail", "report " + std::to_string(i));
  ASSERT_TRUE(best("report").ok());
  EXPECT_TRUE(best("report", std::nan(""), 1e12).by_statement());
  EXPECT_TRUE(best("report", 0, std::nan("")).by_statement());
  struct Case {
    const char* what;
    const char* sql;
  };
  const Case cases[] = {
      // Ids far beyond any real memory: the copies by id would be too large.
      {"a frame id beyond the copies",
       "INSERT INTO frames(id,ts,last_seen,app,ztext) VALUES (40000000,1,1,'a',x'00')"},
      // FTS5 reads its averages record for bm25 and reports a missing one as it sees fit.
      {"no averages record", "DELETE FROM frames_fts_data WHERE id = 1"},
      // A matching row whose size cannot be read: bm25 would need it.
      {"an unreadable row size", "UPDATE frames_fts_docsize SET sz = x'ff' WHERE id = 5"},
  };
  for (const Case& c : cases) {
    ranked = std::make_unique<RankedSearch>();  // nothing copied before the change
    ASSERT_TRUE(db->exec("SAVEPOINT changed").ok());
    ASSERT_TRUE(db->exec(c.sql).ok()) << c.what;
    EXPECT_TRUE(best("report").by_statement()) << c.what;
    ASSERT_TRUE(db->exec("ROLLBACK TO changed; RELEASE changed").ok());
  }
  // Without a term index (a file of an earlier version) the matches come from FTS5's own index.
  ASSERT_TRUE(db->exec("DROP TABLE frames_terms_state").ok());
  ranked = std::make_unique<RankedSearch>();
  Outcome<std::vector<int64_t>> ids = best("report 12");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, statement("report 12"));
  EXPECT_EQ(ranked->term_reads(), 0);
}

// A search reads its words' lists on the readers with its own connection let go, which may take
// writes meanwhile: the rows they add are in the answer as the statement gives it.
TEST_F(RankedSearchTest, ReadsOnTheReadersWhileItsConnectionTakesWrites) {
  for (int i = 1; i <= 40; ++i) {
    add(i, "Mail", "report " + std::to_string(i % 7) + (i % 3 != 0 ? " draft" : ""));
  }
  open_readers(2);
  term_index::Writer writer;
  int lets_go = 0;
  double ts = 100;
  // As the recorder adds a frame: the frame, its full-text row and its words in one transaction.
  const RankedSearch::Unlocked add_meanwhile = [&](const std::function<void()>& work) {
    ++lets_go;
    ASSERT_FALSE(db->in_transaction());
    work();
    sqlite::Transaction adding = sqlite::Transaction::begin(*db).value();
    Result<sqlite::Statement> frame =
        db->prepare("INSERT INTO frames(ts,last_seen,app,ztext) VALUES (?1,?1,'Mail',x'')");
    ASSERT_TRUE(frame.ok() && frame->run(ts).ok());
    const int64_t id = db->last_insert_rowid();
    Result<sqlite::Statement> row =
        db->prepare("INSERT INTO frames_fts(rowid,text,title,app) VALUES (?1,?2,'','Mail')");
    ASSERT_TRUE(row.ok() && row->run(id, "report draft late").ok());
    ASSERT_TRUE(writer.add(*db, id, "report draft late", "", "Mail").ok());
    ASSERT_TRUE(writer.finish(*db).ok());
    ASSERT_TRUE(adding.commit().ok());
    writer.settle(true);
    ts += 1;
  };
  auto search = [&](const std::string& query) {
    std::vector<std::string> phrases;
    for (const std::string& term : query_terms(query)) phrases.push_back(match_text({term}));
    return ranked->best_ids(*db, phrases, -1, 1e12, std::nullopt, -1, readers, add_meanwhile);
  };
  for (const char* query : {"report", "report draft", "dra 3"}) {
    const int before = lets_go;
    Outcome<std::vector<int64_t>> ids = search(query);
    ASSERT_TRUE(ids.ok()) << query;
    EXPECT_EQ(*ids, statement(query)) << query;
    EXPECT_EQ(lets_go, before + 1) << query;  // each had a word not read before
  }
  EXPECT_EQ(*search("report"), statement("report"));
  EXPECT_EQ(lets_go, 3);  // kept from the first: nothing to read on the readers
  EXPECT_GE(ranked->term_reads(), 4);
}

// The copies of every frame's time, application and size are kept in the file for the next
// opening, which takes them where they agree with the file and answers exactly as the statement.
// Searches never write them: keep_copies() does, after frames were added.
class KeptCopiesTest : public RankedSearchTest {
 protected:
  static std::unique_ptr<RankedSearch> saving() {
    return std::make_unique<RankedSearch>(RankedSearch::kDefaultCacheBytes, 10);
  }
  int64_t count(const std::string& sql) {
    Result<sqlite::Statement> count = db->prepare(sql);
    EXPECT_TRUE(count.ok() && count->step().ok()) << sql;
    return count->column_int64(0);
  }
  int64_t kept_parts() { return count("SELECT count(*) FROM frames_copy"); }
  void keep(int64_t last_id) { ASSERT_TRUE(ranked->keep_copies(*db, last_id).ok()); }
  void answers_as_the_statement(const char* when) {
    struct Case {
      const char* query;
      double since, until;
      std::optional<std::string> app;
    };
    const Case cases[] = {
        {"report", -1, 1e12, std::nullopt},
        {"quarterly 3", 55, 250, std::nullopt},
        {"report xx", -1, 1e12, "%lack%"},
        {"qua", -1, 1e12, "%Term%"},
    };
    for (const Case& c : cases) {
      Outcome<std::vector<int64_t>> ids = best(c.query, c.since, c.until, c.app, 7);
      ASSERT_TRUE(ids.ok()) << when << ": " << c.query;
      const std::optional<std::string> filter =
          c.app ? std::optional<std::string>(c.app->substr(1, c.app->size() - 2)) : std::nullopt;
      EXPECT_EQ(*ids, statement(c.query, c.since, c.until, filter, 7)) << when << ": " << c.query;
    }
  }
};

TEST_F(KeptCopiesTest, AnswerAsTheRowsDoAndAreWrittenOnlyAfterFramesAreAdded) {
  const char* apps[] = {"Mail", "Slack", "Terminal"};
  for (int i = 1; i <= 30; ++i) {
    add(i * 10, apps[i % 3],
        "report " + std::string(size_t(i % 4), 'x') + " quarterly " + std::to_string(i % 5));
  }
  // However many frames came since the file kept them, a search writes nothing to it.
  sqlite::Database watcher =
      sqlite::Database::open((folder / MemoryStore::kFileName).string(), SQLITE_OPEN_READONLY)
          .value();
  auto file_version = [&] {
    Result<sqlite::Statement> version = watcher.prepare("PRAGMA data_version");
    EXPECT_TRUE(version.ok() && version->step().ok());
    return version->column_int64(0);
  };
  const int64_t before = file_version();
  ranked = saving();
  answers_as_the_statement("copied from the rows");
  EXPECT_EQ(file_version(), before);
  EXPECT_EQ(ranked->saved_through(), -1);
  EXPECT_EQ(kept_parts(), 0);
  keep(30);
  EXPECT_EQ(ranked->saved_through(), 30);
  EXPECT_EQ(kept_parts(), 2);  // what they hold, and one part of ids
  const int64_t kept = file_version();
  EXPECT_NE(kept, before);
  keep(30);  // nothing new: nothing written
  EXPECT_EQ(file_version(), kept);

  // A new opening takes them, and the frames added since from the rows.
  add(400, "Mail", "report quarterly late");
  add(410, "Notes", "report");
  ranked = saving();
  answers_as_the_statement("taken from the file");
  EXPECT_EQ(ranked->saved_through(), 30);

  // Frames deleted behind the store's back: they no longer agree, and are not taken.
  ASSERT_TRUE(db->exec("DELETE FROM frames_fts WHERE rowid=4; DELETE FROM frames WHERE id=4").ok());
  ranked = std::make_unique<RankedSearch>();
  answers_as_the_statement("after a deletion by another program");
  EXPECT_EQ(ranked->saved_through(), -1);

  // The store's own deletions drop them with what they delete.
  ranked = saving();
  answers_as_the_statement("copied again");
  keep(32);
  EXPECT_EQ(ranked->saved_through(), 32);
  ASSERT_TRUE(store->delete_older_than(5).ok());  // deletes nothing: the copies stay
  EXPECT_EQ(kept_parts(), 2);
  ASSERT_TRUE(store->delete_older_than(25).ok());  // deletes two frames, and the copies
  EXPECT_EQ(kept_parts(), 0);
  ranked = saving();
  ASSERT_TRUE(best("report").ok());
  keep(32);  // kept without the applications, which no search needed
  EXPECT_EQ(kept_parts(), 2);
  ranked = saving();
  answers_as_the_statement("taken without the applications");
  EXPECT_EQ(ranked->saved_through(), 32);
  keep(32);  // once more, now with the applications the filters copied
  ranked = saving();
  ASSERT_TRUE(best("report", -1, 1e12, "%Term%").ok());
  const int64_t with_apps = file_version();
  keep(32);  // taken with them: nothing left to write
  EXPECT_EQ(file_version(), with_apps);
  ASSERT_TRUE(store->erase().ok());
  EXPECT_EQ(kept_parts(), 0);

  // A file without the table (made by another program) keeps nothing, and is searched all the same.
  for (int i = 0; i < 12; ++i) add(i, "Mail", "report " + std::to_string(i));
  ASSERT_TRUE(db->exec("DROP TABLE frames_copy").ok());
  ranked = saving();
  answers_as_the_statement("without the table");
  EXPECT_FALSE(ranked->keep_copies(*db, 12).ok());  // nowhere to write them
  EXPECT_EQ(ranked->saved_through(), -1);
}

// Copies of many parts are written a few parts a step, the part that says what they hold last: a
// file between steps keeps none, and the frames added meanwhile go in too.
TEST_F(KeptCopiesTest, ManyPartsAreWrittenAStepAtATime) {
  for (int i = 1; i <= 20; ++i) add(i * 10, "Mail", "report quarterly " + std::to_string(i % 5));
  // A frame of a large id (with no words): the copies span three parts of ids.
  ASSERT_TRUE(db->exec("INSERT INTO frames(id,ts,last_seen,app,ztext) VALUES "
                       "(140000,5,5,'Terminal',x'00')")
                  .ok());
  ranked = saving();
  answers_as_the_statement("copied from the rows");
  keep(140000);
  EXPECT_EQ(kept_parts(), int64_t(RankedSearch::kSavePartsAtOnce));
  EXPECT_EQ(count("SELECT count(*) FROM frames_copy WHERE part = 0"), 0);
  EXPECT_EQ(ranked->saved_through(), -1);
  std::unique_ptr<RankedSearch> stepping = std::move(ranked);
  ranked = saving();
  answers_as_the_statement("between the steps");
  EXPECT_EQ(ranked->saved_through(), -1);
  ranked = std::move(stepping);
  ASSERT_TRUE(db->exec("INSERT INTO frames(id,ts,last_seen,app,ztext) VALUES "
                       "(140001,6,6,'Slack',x'00')")
                  .ok());
  keep(140001);
  EXPECT_EQ(kept_parts(), 4);
  EXPECT_EQ(ranked->saved_through(), 140001);
  ranked = saving();
  answers_as_the_statement("taken from the file");
  EXPECT_EQ(ranked->saved_through(), 140001);
}

}  // namespace
}  // namespace tolvy::store
