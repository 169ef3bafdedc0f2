#include "store/internal/stored_text.h"

#include <zlib.h>

#include <algorithm>
#include <unordered_map>

namespace tolvy::store {
namespace {

// One encoder per thread, reset for each text: setting one up costs far more than compressing a
// screen's text, and a reset stream writes the same bytes as a new one.
class Deflater {
 public:
  Deflater() { ready_ = deflateInit(&stream_, 6) == Z_OK; }
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::optional<std::string> compress(std::string_view text, const std::string* dictionary) {
    if (!ready_ || deflateReset(&stream_) != Z_OK) return std::nullopt;
    if (dictionary != nullptr &&
        deflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(dictionary->data()),
                             static_cast<uInt>(dictionary->size())) != Z_OK) {
      return std::nullopt;
    }
    std::string out(deflateBound(&stream_, static_cast<uLong>(text.size())), '\0');
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream_.avail_in = static_cast<uInt>(text.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    out.resize(out.size() - stream_.avail_out);
    return out;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

uint32_t adler_of(const std::string& words) {
  return static_cast<uint32_t>(adler32(adler32(0, nullptr, 0),
                                       reinterpret_cast<const Bytef*>(words.data()),
                                       static_cast<uInt>(words.size())));
}

// The id of the dictionary a zlib stream asks for, from its header; none when it asks for none.
std::optional<uint32_t> dictionary_id(std::string_view bytes) {
  if (bytes.size() < 6 || (static_cast<uint8_t>(bytes[1]) & 0x20) == 0) return std::nullopt;
  uint32_t id = 0;
  for (size_t i = 2; i < 6; ++i) id = id << 8 | static_cast<uint8_t>(bytes[i]);
  return id;
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

std::optional<std::string> inflate_text(std::string_view bytes, const std::string* dictionary) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[16384];
  int rc;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    // zlib checks the dictionary's id against the one the stream names.
    if (rc == Z_NEED_DICT && dictionary != nullptr &&
        inflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary->data()),
                             static_cast<uInt>(dictionary->size())) == Z_OK) {
      rc = Z_OK;
    }
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string compress_with(std::string_view text, const std::string* dictionary) {
  thread_local Deflater deflater;
  std::optional<std::string> out = deflater.compress(text, dictionary);
  return out ? std::move(*out) : std::string(text);
}

std::string make_dictionary(const std::vector<std::string>& texts, size_t most_bytes) {
  // In how many texts each word occurs, and how often in all.
  struct Seen {
    size_t texts = 0;
    size_t times = 0;
    size_t last = SIZE_MAX;  // the text it was last counted in
  };
  std::unordered_map<std::string_view, Seen> seen;
  for (size_t t = 0; t < texts.size(); ++t) {
    const std::string_view text = texts[t];
    size_t at = 0;
    while (at < text.size()) {
      while (at < text.size() && is_space(text[at])) ++at;
      const size_t start = at;
      while (at < text.size() && !is_space(text[at])) ++at;
      if (at == start) break;
      if (at < text.size()) ++at;  // the white space after it
      if (at - start > 64) continue;
      Seen& word = seen[text.substr(start, at - start)];
      ++word.times;
      if (word.last != t) {
        word.last = t;
        ++word.texts;
      }
    }
  }
  std::vector<std::pair<std::string_view, Seen>> words;
  for (const auto& entry : seen) {
    if (entry.second.texts > 1) words.push_back(entry);
  }
  std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) {
    if (a.second.texts != b.second.texts) return a.second.texts > b.second.texts;
    if (a.second.times != b.second.times) return a.second.times > b.second.times;
    return a.first < b.first;
  });
  size_t bytes = 0, taken = 0;
  while (taken < words.size() && bytes + words[taken].first.size() <= most_bytes) {
    bytes += words[taken++].first.size();
  }
  std::string dictionary;
  dictionary.reserve(bytes);
  for (size_t i = taken; i-- > 0;) dictionary += words[i].first;
  return dictionary;
}

Result<void> StoredTexts::load(sqlite::Database& db) {
  Result<sqlite::Statement> rows =
      db.prepare("SELECT from_id, words FROM frames_dictionaries ORDER BY id");
  if (!rows) return rows.failure();
  std::vector<Dictionary> read;
  Result<void> done = rows->each_row([&] {
    auto words = std::make_shared<const std::string>(rows->column_bytes(1));
    read.push_back(Dictionary{rows->column_int64(0), adler_of(*words), std::move(words)});
  });
  if (!done) return done;
  std::lock_guard<std::mutex> lock(mutex_);
  dictionaries_ = std::move(read);
  return {};
}

std::shared_ptr<const std::string> StoredTexts::newest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dictionaries_.empty() ? nullptr : dictionaries_.back().words;
}

std::shared_ptr<const std::string> StoredTexts::find(uint32_t adler) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Dictionary& dictionary : dictionaries_) {
    if (dictionary.adler == adler) return dictionary.words;
  }
  return nullptr;
}

std::optional<std::string> StoredTexts::text_of(std::string_view bytes, sqlite::Database& db) {
  const std::optional<uint32_t> id = dictionary_id(bytes);
  if (!id) return inflate_text(bytes);
  std::shared_ptr<const std::string> words = find(*id);
  if (!words && load(db)) words = find(*id);  // made on another connection since
  if (!words) return std::nullopt;
  return inflate_text(bytes, words.get());
}

std::string StoredTexts::indexed_text(std::string_view bytes, sqlite::Database& db) {
  std::optional<std::string> text = text_of(bytes, db);
  return text ? std::move(*text) : std::string(bytes);
}

bool StoredTexts::due(int64_t last_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dictionaries_.empty()) return last_id >= kFirstAfter;
  return last_id >= dictionaries_.back().from_id + kEvery;
}

Result<void> StoredTexts::renew(sqlite::Database& db, int64_t last_id,
                                const std::vector<std::string_view>& coming) {
  const int64_t through = last_id + int64_t(coming.size());
  if (!due(through)) return {};
  // Another connection may have made it already.
  if (Result<void> read = load(db); !read) return read;
  if (!due(through)) return {};
  Result<sqlite::Statement> newest =
      db.prepare("SELECT ztext FROM frames ORDER BY id DESC LIMIT ?1");
  if (!newest) return newest.failure();
  if (Result<void> bound = newest->bind_all(kSample); !bound) return bound;
  std::vector<std::string> texts;
  Result<void> read = newest->each_row([&] {
    if (std::optional<std::string> text = text_of(newest->column_bytes(0), db)) {
      texts.push_back(std::move(*text));
    }
  });
  if (!read) return read;
  std::reverse(texts.begin(), texts.end());
  for (size_t i = 0; i < coming.size() && texts.size() < size_t(kSample); ++i) {
    texts.emplace_back(coming[i]);
  }
  if (texts.size() < size_t(kFirstAfter)) return {};
  auto words = std::make_shared<const std::string>(make_dictionary(texts, kDictionaryBytes));
  const uint32_t adler = adler_of(*words);
  if (words->empty() || find(adler)) return {};  // tried again after the next frames
  Result<sqlite::Statement> add =
      db.prepare("INSERT INTO frames_dictionaries(from_id, words) VALUES (?1, ?2)");
  if (!add) return add.failure();
  if (Result<sqlite::Step> added = add->run(last_id + 1, sqlite::Blob{*words}); !added) {
    return added.failure();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  dictionaries_.push_back(Dictionary{last_id + 1, adler, std::move(words)});
  return {};
}

void StoredTexts::forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  dictionaries_.clear();
}

}  // namespace tolvy::store
