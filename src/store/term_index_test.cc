#include "store/internal/term_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "store/internal/varint.h"

namespace tolvy::store::term_index {
namespace {

using tolvy::testing::TempFolder;
using Rows = std::vector<std::pair<int64_t, uint32_t>>;

TEST(Varint, RoundTripsAndRefusesCutBytes) {
  for (uint64_t value : {uint64_t(0), uint64_t(127), uint64_t(128), uint64_t(16383),
                         uint64_t(16384), uint64_t(UINT32_MAX), UINT64_MAX}) {
    std::string bytes;
    put_varint(bytes, value);
    const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto* end = at + bytes.size();
    uint64_t read = 1;
    ASSERT_TRUE(get_varint(at, end, &read)) << value;
    EXPECT_EQ(read, value);
    EXPECT_EQ(at, end) << value;
    if (value <= UINT32_MAX) {
      at = reinterpret_cast<const uint8_t*>(bytes.data());
      EXPECT_EQ(get_varint32(at), value);
    }
    // Cut short by a byte: the checked reader says so.
    at = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(get_varint(at, end - 1, &read), false) << value;
  }
  const uint8_t too_long[11] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  const uint8_t* at = too_long;
  uint64_t read = 0;
  EXPECT_FALSE(get_varint(at, too_long + sizeof too_long, &read));
}

// A file with FTS5's table beside the term index, written and read as the store does, with a
// plain model of every row's words to compare with.
class TermIndexTest : public ::testing::Test {
 protected:
  static constexpr int64_t kBlockRows = 4;  // 16 blocks a group: groups, blocks and a tail

  void SetUp() override {
    auto opened =
        sqlite::Database::open((folder / "terms.sqlite").string(),
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    ASSERT_TRUE(opened.ok()) << opened.error();
    db.emplace(std::move(*opened));
    ASSERT_TRUE(db->exec("CREATE VIRTUAL TABLE frames_fts USING fts5(text, title, app, "
                         "content='', contentless_delete=1)")
                    .ok());
    ASSERT_TRUE(prepare(*db, kBlockRows).ok());
  }

  // Rows first..last, each of a few words of a small alphabet (so that words share prefixes).
  void add(int64_t first, int64_t last) {
    auto transaction = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(transaction.ok());
    for (int64_t id = first; id <= last; ++id) {
      std::string text;
      std::map<std::string, uint32_t>& words = model[id];
      for (size_t n = 1 + rng() % 6; n > 0; --n) {
        std::string word(1, "abc"[rng() % 3]);
        for (size_t k = rng() % 3; k > 0; --k) word += "abc"[rng() % 3];
        text += word + " ";
        ++words[word];
      }
      ++words["app"];
      auto indexed =
          db->prepare("INSERT INTO frames_fts(rowid, text, title, app) VALUES (?1, ?2, '', 'app')");
      ASSERT_TRUE(indexed.ok() && indexed->run(id, text).ok());
      ASSERT_TRUE(writer.add(*db, id, text, "", "app").ok());
    }
    ASSERT_TRUE(writer.finish(*db).ok());
    ASSERT_TRUE(transaction->commit().ok());
    writer.settle(true);
  }

  void remove(const std::vector<int64_t>& ids) {
    auto transaction = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(transaction.ok());
    ASSERT_TRUE(writer.remove(*db, ids).ok());
    for (int64_t id : ids) {
      auto indexed = db->prepare("DELETE FROM frames_fts WHERE rowid = ?1");
      ASSERT_TRUE(indexed.ok() && indexed->run(id).ok());
    }
    ASSERT_TRUE(writer.finish(*db).ok());
    ASSERT_TRUE(transaction->commit().ok());
    writer.settle(true);
    for (int64_t id : ids) model.erase(id);
    reader.forget();  // as the search does after a deletion
  }

  // What the model says a read of `prefix` after `after` gives.
  Rows expected(const std::string& prefix, int64_t after) const {
    Rows rows;
    for (const auto& [id, words] : model) {
      uint32_t count = 0;
      for (const auto& [word, n] : words) count += word.rfind(prefix, 0) == 0 ? n : 0;
      if (id > after && count > 0) rows.emplace_back(id, count);
    }
    return rows;
  }

  Outcome<Rows> read(const std::string& prefix, int64_t after, const Reader::Slice& slice = {}) {
    Rows rows;
    Outcome<void> done =
        reader.read(*db, prefix, after, slice, scratch, [&](int64_t row, uint32_t n) {
          rows.emplace_back(row, n);
          return true;
        });
    if (!done) return done.stop();
    return rows;
  }

  // The reader follows the file's state as it is now.
  void follow() {
    auto state = read_state(*db);
    ASSERT_TRUE(state.ok() && state->has_value());
    ASSERT_TRUE(reader.follow(*db, **state, model.empty() ? 0 : model.rbegin()->first).ok());
  }

  void expect_reads_as_the_model(const char* when) {
    follow();
    const size_t slices = 3;
    for (const char* prefix : {"a", "ab", "abc", "c", "b", "app", "z"}) {  // "app": one word
      for (int64_t after : {int64_t(-1), int64_t(30), int64_t(70)}) {
        Outcome<Rows> rows = read(prefix, after);
        ASSERT_TRUE(rows.ok()) << when;
        EXPECT_EQ(*rows, expected(prefix, after)) << when << ", '" << prefix << "' after " << after;
      }
      // Read in slices side by side, the parts in order make the whole.
      Rows parts;
      for (const Reader::Slice& slice : reader.slices(slices)) {
        Outcome<Rows> part = read(prefix, -1, slice);
        ASSERT_TRUE(part.ok()) << when;
        parts.insert(parts.end(), part->begin(), part->end());
      }
      EXPECT_EQ(parts, expected(prefix, -1)) << when << ", '" << prefix << "' in slices";
      // Found in ranges (a short prefix) and joined, its words are those found at once.
      std::vector<Reader::Prefix> ranges;
      for (size_t range = 0; range < Reader::ranges_of(prefix); ++range) {
        Outcome<Reader::Prefix> found = reader.prefix(*db, prefix, range);
        ASSERT_TRUE(found.ok()) << when;
        ranges.push_back(std::move(*found));
      }
      Outcome<Reader::Prefix> whole = reader.prefix(*db, prefix);
      ASSERT_TRUE(whole.ok()) << when;
      const Reader::Prefix joined = Reader::joined(ranges);
      EXPECT_EQ(joined.numbers, whole->numbers) << when << ", '" << prefix << "' in ranges";
      EXPECT_EQ(joined.in_run, whole->in_run) << when << ", '" << prefix << "' in ranges";
    }
  }

  TempFolder folder;
  std::optional<sqlite::Database> db;
  Writer writer;
  Reader reader;
  Reader::Scratch scratch;
  std::map<int64_t, std::map<std::string, uint32_t>> model;
  std::mt19937_64 rng{3};
};

TEST_F(TermIndexTest, ReadsEveryRowOfAPrefixInRunsGroupsAndTheTail) {
  add(1, 50);
  expect_reads_as_the_model("blocks in runs");
  add(51, 90);  // past a group of 16 blocks (64 rows)
  auto state = read_state(*db);
  ASSERT_TRUE(state.ok() && state->has_value());
  EXPECT_EQ((*state)->merged, 90 / kBlockRows);  // every block that a later one closed
  EXPECT_EQ(runs_of(**state).front().rows, 16 * kBlockRows);
  expect_reads_as_the_model("a group and blocks");

  // Rows leave the runs' lists; when the newest go, their ids are given out again and the new
  // rows go into the runs they fall in.
  remove({2, 3, 40, 41, 42, 43, 66});
  expect_reads_as_the_model("after deleting");
  remove({85, 86, 87, 88, 89, 90});
  add(85, 92);
  expect_reads_as_the_model("ids given again");
}

TEST_F(TermIndexTest, ADamagedListOrARefusedRowLeavesTheAnswerToTheStatement) {
  add(1, 40);
  follow();
  // A row the search does not know: the read stops and says so.
  Outcome<void> refused =
      reader.read(*db, "a", -1, {}, scratch, [](int64_t, uint32_t) { return false; });
  EXPECT_TRUE(refused.by_statement());
  // The scratch is clean after it: the next read of a prefix of several words counts right.
  Outcome<Rows> again = read("a", -1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, expected("a", -1));

  const char* const breakages[] = {
      "UPDATE frames_postings SET rows = x'ff'",    // a step cut short
      "UPDATE frames_postings SET rows = x'0001'",  // a step of 0
      "UPDATE frames_postings SET rows = x'7f01'",  // a row beyond its run
      "UPDATE frames_terms SET blocks = x'80'",     // the words' blocks
  };
  for (const char* breakage : breakages) {
    ASSERT_TRUE(db->exec("SAVEPOINT broken").ok());
    ASSERT_TRUE(db->exec(breakage).ok());
    EXPECT_TRUE(read("a", -1).by_statement()) << breakage;
    EXPECT_TRUE(read("app", -1).by_statement()) << breakage;
    ASSERT_TRUE(db->exec("ROLLBACK TO broken; RELEASE broken").ok());
  }
  // One damaged list among the words of a prefix in a run, after another word's rows were
  // counted: the next read of the run counts from zero again.
  ASSERT_TRUE(db->exec("SAVEPOINT broken").ok());
  constexpr const char* kAWords =
      "FROM frames_postings p JOIN frames_terms t ON t.id = (p.key & ((1 << 36) - 1)) "
      "WHERE t.term >= x'61' AND t.term < x'62'";
  ASSERT_TRUE(db->exec(std::string("UPDATE frames_postings SET rows = x'7f01' WHERE key = ("
                                   "SELECT max(p.key) ") +
                       kAWords + " AND (p.key >> 36) = (SELECT p.key >> 36 " + kAWords +
                       " GROUP BY p.key >> 36 HAVING count(*) >= 2 LIMIT 1))")
                  .ok());
  ASSERT_EQ(sqlite3_changes(db->raw()), 1);
  EXPECT_TRUE(read("a", -1).by_statement());
  ASSERT_TRUE(db->exec("ROLLBACK TO broken; RELEASE broken").ok());
  again = read("a", -1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, expected("a", -1));
  // The rows outside runs: their own word lists, read when the reader follows.
  ASSERT_TRUE(db->exec("UPDATE frames_term_rows SET terms = x'ff' WHERE id > 36").ok());
  auto state = read_state(*db);
  ASSERT_TRUE(state.ok() && state->has_value());
  Reader fresh;
  EXPECT_FALSE(fresh.follow(*db, **state, 40).ok());
}

}  // namespace
}  // namespace tolvy::store::term_index
