// The stored form of a frame's text (compress_text, memory_store.h) and its reading back, with
// the dictionaries of a file's texts.
//
// A screen's text is too short for zlib to find many repeats within it, while screens share most
// of their words. So a file keeps dictionaries in frames_dictionaries: the words used on most of
// the newest screens, most used last, made once the file has a first thousand frames and again
// every so often after. New texts are compressed with the newest. A stored form names the
// dictionary it needs by zlib's own id of it (its Adler-32), so forms compressed with none, an
// older one or the newest all read back alike; no two dictionaries of a file share an id, and
// none is dropped while its file keeps frames (only erasing the memory takes them). A
// dictionary holds words of the screens, as the term index's word list does, and no text.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sqlite/sqlite.h"

namespace tolvy::store {

// A whole zlib stream inflated, with `dictionary` when the stream asks for the one whose id is
// its Adler-32; none when it is corrupt, incomplete or asks for another dictionary.
std::optional<std::string> inflate_text(std::string_view bytes,
                                        const std::string* dictionary = nullptr);

// The stored form of `text`: a zlib stream at level 6, with `dictionary` where one is given, or
// the bytes themselves should compression fail.
std::string compress_with(std::string_view text, const std::string* dictionary);

// The words of `texts` (each run of characters other than white space, with the white space
// character after it) that occur in more than one of them, in at most `most_bytes`: those in the
// most texts, placed last, where zlib finds them nearest.
std::string make_dictionary(const std::vector<std::string>& texts, size_t most_bytes);

// A file's dictionaries, as a store or a search reads and writes them. Thread-safe.
class StoredTexts {
 public:
  // Frames stored before the first dictionary is made, between one and the next, and the
  // newest frames each is made of.
  static constexpr int64_t kFirstAfter = 1000;
  static constexpr int64_t kEvery = 100000;
  static constexpr int64_t kSample = 1000;
  // zlib finds repeats at most this far back.
  static constexpr size_t kDictionaryBytes = 32000;

  // Makes the table (in the caller's schema batch).
  static constexpr std::string_view kTable =
      "CREATE TABLE IF NOT EXISTS frames_dictionaries(id INTEGER PRIMARY KEY, "
      "from_id INTEGER NOT NULL, words BLOB NOT NULL);";

  // Reads the file's dictionaries again.
  Result<void> load(sqlite::Database& db);
  // The dictionary new texts are compressed with: null while the file has none.
  std::shared_ptr<const std::string> newest() const;
  // The text of a stored form, with the file's dictionaries (read again on `db` when the form
  // names one not known yet): none when it cannot be inflated.
  std::optional<std::string> text_of(std::string_view bytes, sqlite::Database& db);
  // The text as the full-text index was given it: text_of(), else the stored bytes themselves.
  std::string indexed_text(std::string_view bytes, sqlite::Database& db);
  // Makes the next dictionary when it is due with frames through id `last_id` stored and
  // `coming` (texts about to be stored) after them: of the newest frames' texts, and of those
  // where the file has too few. Outside a transaction, as it commits on its own; a failure
  // leaves the file and the dictionaries as they were.
  Result<void> renew(sqlite::Database& db, int64_t last_id,
                     const std::vector<std::string_view>& coming = {});
  // After the memory was erased, with the table.
  void forget();

 private:
  struct Dictionary {
    int64_t from_id;
    uint32_t adler;
    std::shared_ptr<const std::string> words;
  };
  std::shared_ptr<const std::string> find(uint32_t adler) const;
  bool due(int64_t last_id) const;

  mutable std::mutex mutex_;
  std::vector<Dictionary> dictionaries_;  // in the order they were made
};

}  // namespace tolvy::store
