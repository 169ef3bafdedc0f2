#include "store/internal/ranked_search.h"

#include <gtest/gtest.h>

#include <cmath>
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

  TempFolder folder;
  std::shared_ptr<MemoryStore> store;
  std::optional<sqlite::Database> db;
  std::unique_ptr<RankedSearch> ranked = std::make_unique<RankedSearch>();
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

// The copies of every frame's time, application and size are kept in the file for the next
// opening, which takes them where they agree with the file and answers exactly as the statement.
TEST_F(RankedSearchTest, CopiesKeptInTheFileAnswerAsTheRowsDo) {
  const char* apps[] = {"Mail", "Slack", "Terminal"};
  for (int i = 1; i <= 30; ++i) {
    add(i * 10, apps[i % 3],
        "report " + std::string(size_t(i % 4), 'x') + " quarterly " + std::to_string(i % 5));
  }
  auto saving = [] { return std::make_unique<RankedSearch>(RankedSearch::kDefaultCacheBytes, 10); };
  auto kept_parts = [&] {
    Result<sqlite::Statement> count = db->prepare("SELECT count(*) FROM frames_copy");
    EXPECT_TRUE(count.ok() && count->step().ok());
    return count->column_int64(0);
  };
  auto answers_as_the_statement = [&](const char* when) {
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
  };

  ranked = saving();
  answers_as_the_statement("copied from the rows");
  EXPECT_EQ(ranked->saved_through(), 30);
  EXPECT_EQ(kept_parts(), 2);  // what they hold, and one part of ids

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
  EXPECT_EQ(ranked->saved_through(), 32);
  ASSERT_TRUE(store->delete_older_than(5).ok());  // deletes nothing: the copies stay
  EXPECT_EQ(kept_parts(), 2);
  ASSERT_TRUE(store->delete_older_than(25).ok());  // deletes two frames, and the copies
  EXPECT_EQ(kept_parts(), 0);
  ranked = saving();
  ASSERT_TRUE(best("report").ok());  // kept without the applications, which no search needed
  EXPECT_EQ(kept_parts(), 2);
  ranked = saving();
  answers_as_the_statement("taken without the applications");
  EXPECT_EQ(ranked->saved_through(), 32);
  store->erase();
  EXPECT_EQ(kept_parts(), 0);

  // A file without the table (made by another program) keeps nothing, and is searched all the same.
  for (int i = 0; i < 12; ++i) add(i, "Mail", "report " + std::to_string(i));
  ASSERT_TRUE(db->exec("DROP TABLE frames_copy").ok());
  ranked = saving();
  answers_as_the_statement("without the table");
  EXPECT_EQ(ranked->saved_through(), -1);
}

}  // namespace
}  // namespace tolvy::store
