#include "server/storage/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/testing/temp_folder.h"

namespace tolvy::server {
namespace {

int64_t count_rows(Database& db) {
  Result<SqlResult> counted = db.run("SELECT count(*) FROM t");
  EXPECT_TRUE(counted.ok()) << counted.error();
  return counted ? counted->rows.at(0).integer(0) : -1;
}

// Statements on their own go to a reader when they only read and to the writer otherwise; each
// sees what was committed before it began, in memory too.
TEST(SqliteDatabase, StatementsOnTheirOwnReadWhatWasWritten) {
  tolvy::testing::TempFolder temp("tolvy-sqlite");
  for (std::string file : {(temp / "server.sqlite").string(), std::string(":memory:")}) {
    SCOPED_TRACE(file);
    auto opened = open_sqlite(file, 2);
    ASSERT_TRUE(opened.ok()) << opened.error();
    Database& db = **opened;
    ASSERT_TRUE(execute(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)").ok());
    EXPECT_EQ(count_rows(db), 0);

    Result<SqlResult> inserted = db.run("INSERT INTO t (x) VALUES ($1), ($2) RETURNING id", {1, 2});
    ASSERT_TRUE(inserted.ok()) << inserted.error();
    EXPECT_EQ(inserted->rows.size(), 2u);
    EXPECT_EQ(inserted->changes, 2);
    EXPECT_EQ(count_rows(db), 2);

    Result<SqlResult> updated = db.run("UPDATE t SET x = x + 1 WHERE x >= $1", {2});
    ASSERT_TRUE(updated.ok()) << updated.error();
    EXPECT_EQ(updated->changes, 1);
    Result<SqlResult> sum = db.run("SELECT sum(x) FROM t");
    ASSERT_TRUE(sum.ok()) << sum.error();
    EXPECT_EQ(sum->rows.at(0).integer(0), 4);

    // A failed statement says why, whichever connection it reached.
    Result<SqlResult> missing = db.run("SELECT y FROM t");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("no such column"), std::string::npos) << missing.error();
  }
}

// A file with two readers beside the writer, and a table t (x).
class SqliteTwoReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_sqlite(temp_ / "server.sqlite", 2);
    ASSERT_TRUE(opened.ok()) << opened.error();
    owned_ = std::move(*opened);
    ASSERT_TRUE(execute(*owned_, "CREATE TABLE t (x INTEGER)").ok());
  }

  tolvy::testing::TempFolder temp_{"tolvy-sqlite"};
  std::unique_ptr<Database> owned_;
};

// A transaction holding the writer (as a long write, or another request's) does not hold the
// reads beside it: they answer with what was committed, and its rows appear once it commits.
TEST_F(SqliteTwoReaders, ReadsAnswerWhileTheWriterIsHeld) {
  Database& db = *owned_;
  ASSERT_TRUE(execute(db, "INSERT INTO t VALUES (1)").ok());

  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ended{false};
  std::thread writer([&] {
    Result<void> done = db.transaction([&](SqlConnection& c) -> Result<void> {
      if (Result<SqlResult> put = c.run("INSERT INTO t VALUES (2)", {}); !put) return put.failure();
      holding.set_value();
      // Bounded, so that a read wrongly queued behind the writer fails the test, not hangs it.
      released.wait_for(std::chrono::seconds(30));
      return {};
    });
    EXPECT_TRUE(done.ok()) << done.error();
    ended = true;
  });
  holding.get_future().wait();
  EXPECT_EQ(count_rows(db), 1);
  EXPECT_FALSE(ended) << "the read waited for the writer's transaction";
  release.set_value();
  writer.join();
  EXPECT_EQ(count_rows(db), 2);
}

// More threads than readers, beside a writer: each read waits for a reader given back and
// answers, none is lost, and every write is seen once it is committed.
TEST_F(SqliteTwoReaders, ThreadsShareFewReaders) {
  Database& db = *owned_;
  constexpr int kWrites = 200;
  std::atomic<int> written{0}, failed{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kWrites; ++i) {
      if (!execute(db, "INSERT INTO t VALUES ($1)", {i}).ok()) ++failed;
      ++written;
    }
  });
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        int before = written.load();
        Result<SqlResult> counted = db.run("SELECT count(*) FROM t");
        if (!counted || counted->rows.at(0).integer(0) < before) ++failed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(count_rows(db), kWrites);
}

}  // namespace
}  // namespace tolvy::server
