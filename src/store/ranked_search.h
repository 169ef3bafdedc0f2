// The ranked search of the screen memory without sorting every match.
//
// The search statement orders all matching rows by FTS5's bm25 rank and joins each to `frames`
// before its LIMIT applies, which at a year of frames costs seconds for a common word. This gives
// the same rows in the same order: one pass per query term through the full-text index (inside
// an auxiliary function, so no result row per match), bm25 computed with the very operations FTS5
// uses, time and application filters answered from an in-memory copy of each frame's `ts` and
// `app`, and a bounded selection of the best rows. Ties keep ascending id, as the statement's
// sorter does.
//
// Not thread-safe: used under the store lock only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sqlite/sqlite.h"

namespace tolvy {

class RankedSearch {
 public:
  // The ids of the best `limit` matches of the OR of `phrases` (FTS5 match texts, all of them when
  // `limit` is negative) among the frames with since <= ts <= until whose `app` is LIKE
  // `app_pattern` when one is given, best first. None when this path cannot answer for certain (the
  // caller then runs the statement itself).
  std::optional<Result<std::vector<int64_t>>> best_ids(
      sqlite::Database& db, const std::vector<std::string>& phrases, double since, double until,
      const std::optional<std::string>& app_pattern, int64_t limit);

  // Forgets what it copied of the table (after the table was emptied).
  void clear();

 private:
  Result<void> refresh(sqlite::Database& db);
  Result<void> refresh_sizes(sqlite::Database& db);

  // Indexed by frame id; NaN for an id without a frame (or with a time that compares as no
  // number), app -1 for a NULL app.
  std::vector<double> ts_;
  std::vector<int32_t> app_;
  std::vector<std::string> app_names_;
  int64_t max_id_ = 0;
  // Each index row's size in tokens, as FTS5 keeps it, by rowid; -1 where it is not known.
  std::vector<int32_t> tokens_;
  int64_t max_index_id_ = 0;
  std::vector<double> scores_;
  std::vector<int64_t> touched_;
  bool registered_ = false;
};

}  // namespace tolvy
