#include "recognition/ocr.h"

#include <leptonica/allheaders.h>
#include <malloc.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/folders.h"
#include "recognition/internal/glyphs.h"

namespace tolvy::recognition {
namespace fs = std::filesystem;
using capture::brightest_channel;
using capture::decode_grey;
using capture::grey_image;
using capture::in_margin;
using capture::middle_of;
using capture::resize_grey;
namespace {

// Language codes of the user's locale settings and the recognition data that serves each.
const std::map<std::string, std::string, std::less<>> kDataFor = {
    {"en", "eng"}, {"is", "isl"}, {"de", "deu"}, {"fr", "fra"}, {"es", "spa"},
    {"it", "ita"}, {"pt", "por"}, {"nl", "nld"}, {"da", "dan"}, {"sv", "swe"},
    {"nb", "nor"}, {"nn", "nor"}, {"no", "nor"}, {"fi", "fin"}, {"pl", "pol"},
    {"fo", "fao"}, {"cs", "ces"}, {"et", "est"}, {"lv", "lav"}, {"lt", "lit"},
};

// "is_IS.UTF-8@euro" → "is"; the C locale is English.
std::string language_of(std::string_view locale) {
  if (locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0) return "en";
  size_t end = locale.find_first_of("_.@-");
  return std::string(locale.substr(0, end));
}

std::vector<std::string> user_languages() {
  const char* locale = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  std::string_view base = locale != nullptr ? locale : "C";
  bool c_locale = base == "C" || base == "POSIX" || base.rfind("C.", 0) == 0;
  std::vector<std::string> out;
  // LANGUAGE is a priority list, honoured unless the locale is C (as gettext does).
  const char* language = std::getenv("LANGUAGE");
  if (!c_locale && language != nullptr) {
    std::stringstream list(language);
    for (std::string item; std::getline(list, item, ':');) {
      if (!item.empty()) out.push_back(language_of(item));
    }
  }
  out.push_back(language_of(base));
  return out;
}

// Words that developers' screens show and that the networks read wrong without a word list: the
// modes of a long listing (its final x read as X, its leading l as L) and names of every project.
constexpr std::string_view kScreenWords =
    "-rw-r--r--\n-rw-rw-r--\n-rw-rw-rw-\n-rw-------\n-r--r--r--\n-r--------\n-rwxr-xr-x\n"
    "-rwxrwxr-x\n-rwxrwxrwx\n-rwx------\n-rwxr-x---\ndrwxr-xr-x\ndrwxrwxr-x\ndrwxrwxrwx\n"
    "drwx------\ndrwxr-x---\ndrwxrwxrwt\nlrwxrwxrwx\nnode_modules\n__pycache__\n__init__.py\n"
    "__main__.py\nsrc\nREADME.md\nMakefile\nCMakeLists.txt\npackage.json\npackage-lock.json\n"
    "requirements.txt\nsetup.py\nDockerfile\n.gitignore\n";

// The word list each engine is started with, written once into the user's own temporary folder
// (under a name of its own first, so that an engine of another process never reads half of it);
// empty when it cannot be written.
const std::string& screen_words_file() {
  static const std::string path = []() -> std::string {
    Result<fs::path> folder = platform::temp_folder();
    if (!folder) return {};
    const fs::path file = *folder / "recognition-words.txt";
    const fs::path part = *folder / ("recognition-words.txt." + std::to_string(getpid()));
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out << kScreenWords;
      if (!out.flush()) return {};
    }
    std::error_code error;
    fs::rename(part, file, error);
    if (error) {
      fs::remove(part, error);
      return {};
    }
    return file.string();
  }();
  return path;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Engines kept for reuse, by list of languages in its order; each in use by one call at a time.
// Those a burst of reads side by side started beyond the first go again (idle_engines_to_end).
class EnginePool {
 public:
  struct Release {
    EnginePool* pool;
    std::string language;
    void operator()(tesseract::TessBaseAPI* api) const { pool->give_back(language, api); }
  };
  using Lease = std::unique_ptr<tesseract::TessBaseAPI, Release>;

  static EnginePool& shared() {
    static EnginePool* const pool = [] {
      // The image library reports boxes the engine clips itself on the standard error stream,
      // line after line on some screens: nothing a user could act on.
      setMsgSeverity(L_SEVERITY_NONE);
      return new EnginePool();  // lives as long as the process
    }();
    return *pool;
  }

  Lease take(const std::string& language) {
    std::vector<std::unique_ptr<tesseract::TessBaseAPI>> ended;
    {
      std::lock_guard lock(mutex_);
      ended = end_idle();
      auto& idle = idle_[language];
      if (!idle.empty()) {
        tesseract::TessBaseAPI* api = idle.back().api.release();
        idle.pop_back();
        return Lease(api, Release{this, language});
      }
    }
    ended.clear();
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Only the trained networks: the legacy engine's data is not installed everywhere.
    std::vector<std::string> names, values;
    if (!screen_words_file().empty()) {
      names.push_back("user_words_file");
      values.push_back(screen_words_file());
    }
    if (api->Init(platform::recognition_data_folder().c_str(), language.c_str(),
                  tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
      return Lease(nullptr, Release{this, language});
    }
    api->SetPageSegMode(tesseract::PSM_AUTO);
    api->SetVariable("debug_file", "/dev/null");  // no warnings on the standard error stream
    return Lease(api.release(), Release{this, language});
  }

  void end_idle_now() {
    std::vector<std::unique_ptr<tesseract::TessBaseAPI>> ended;
    {
      std::lock_guard lock(mutex_);
      ended = end_idle();
    }
    if (ended.empty()) return;
    ended.clear();
    malloc_trim(0);  // what they held goes back to the system, not to the allocator's free lists
  }

 private:
  struct Idle {
    std::unique_ptr<tesseract::TessBaseAPI> api;
    double since = 0;
  };

  void give_back(const std::string& language, tesseract::TessBaseAPI* api) {
    if (api == nullptr) return;
    api->Clear();
    std::vector<std::unique_ptr<tesseract::TessBaseAPI>> ended;
    std::lock_guard lock(mutex_);
    idle_[language].push_back(Idle{std::unique_ptr<tesseract::TessBaseAPI>(api), steady_seconds()});
    ended = end_idle();
  }

  // The idle engines to let go now, taken out of the pool; ended by the caller, off the lock
  // where it can.
  std::vector<std::unique_ptr<tesseract::TessBaseAPI>> end_idle() {
    std::vector<std::unique_ptr<tesseract::TessBaseAPI>> out;
    const double now = steady_seconds();
    for (auto& [language, idle] : idle_) {
      std::vector<double> since;
      for (const Idle& engine : idle) since.push_back(engine.since);
      const size_t count = idle_engines_to_end(since, now);
      for (size_t i = 0; i < count; ++i) out.push_back(std::move(idle[i].api));
      idle.erase(idle.begin(), idle.begin() + ptrdiff_t(count));
    }
    return out;
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<Idle>> idle_;
};

std::string take_text(char* text) {
  if (text == nullptr) return {};
  std::string out = decode_utf8_lossy(text);
  delete[] text;
  return out;
}

}  // namespace

size_t idle_engines_to_end(const std::vector<double>& given_back, double now) {
  size_t count = 0;
  while (count + 1 < given_back.size() && now - given_back[count] >= kBurstSeconds) ++count;
  return count;
}

void end_idle_engines() { EnginePool::shared().end_idle_now(); }

std::optional<std::string> recognition_languages() {
  fs::path folder = platform::recognition_data_folder();
  std::vector<std::string> found;
  for (const std::string& language : user_languages()) {
    auto data = kDataFor.find(language);
    if (data == kDataFor.end()) continue;
    if (std::find(found.begin(), found.end(), data->second) != found.end()) continue;
    std::error_code error;
    if (fs::exists(folder / (data->second + ".traineddata"), error)) found.push_back(data->second);
  }
  if (found.empty()) return std::nullopt;
  std::string out;
  for (const std::string& data : found) out += (out.empty() ? "" : "+") + data;
  return out;
}

namespace {

using tesseract::RIL_SYMBOL;
using tesseract::RIL_TEXTLINE;
using tesseract::RIL_WORD;

// Signs that reach above the letters and below the baseline, which the network sometimes reads as
// one of those letters (a prompt's `$` as an s).
constexpr std::string_view kTallSigns = "$()[]{}|";

// A line's characters as the engine keeps them, left to right: walked in reading order, each step
// costs the engine far more.
std::vector<Glyph> glyphs_of_line(const tesseract::ResultIterator& line) {
  tesseract::LTRResultIterator it = line;
  std::vector<Glyph> out;
  do {
    Glyph glyph{take_text(it.GetUTF8Text(RIL_SYMBOL))};
    if (it.BoundingBox(RIL_SYMBOL, &glyph.left, &glyph.top, &glyph.right, &glyph.bottom)) {
      out.push_back(std::move(glyph));
    }
  } while (it.Next(RIL_SYMBOL) && !it.IsAtBeginningOf(RIL_TEXTLINE));
  return out;
}

// A word with a doubtful character: its characters, and which of them are doubtful.
struct DoubtfulWord {
  size_t line = 0;
  size_t word = 0;
  std::vector<Glyph> glyphs;
  std::vector<size_t> doubtful;
};

// The line's characters within the word's columns, when one of them is doubtful.
std::optional<DoubtfulWord> doubtful_word(const std::vector<Glyph>& glyphs,
                                          const std::vector<size_t>& doubtful, int left,
                                          int right) {
  DoubtfulWord out;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    const int middle = (glyphs[i].left + glyphs[i].right) / 2;
    if (middle < left || middle >= right) continue;
    if (std::find(doubtful.begin(), doubtful.end(), i) != doubtful.end()) {
      out.doubtful.push_back(out.glyphs.size());
    }
    out.glyphs.push_back(glyphs[i]);
  }
  if (out.doubtful.empty()) return std::nullopt;
  return out;
}

// The network's reading of each doubtful glyph that is a tall sign: the word read again alone (its
// box in a margin of the ground's shade), with the network's other readings of each character; a
// glyph takes the best of those that is a tall sign, unless it is less than half as sure of it.
// Where the network gave two characters for that one glyph (`s$`, the second inside the first's
// box), the glyph is read once. True when a character was changed.
bool read_tall_signs(tesseract::TessBaseAPI& api, const GreyImage& image,
                     const RecognisedWord& word, DoubtfulWord& doubt) {
  const uint32_t left = uint32_t(std::max(word.x, 0.0));
  const uint32_t right = std::min<uint32_t>(uint32_t(std::max(word.x + word.w, 0.0)), image.width);
  const uint32_t from = std::min<uint32_t>(uint32_t(std::max(word.y, 0.0)), image.height);
  const uint32_t to = std::min<uint32_t>(uint32_t(std::max(word.y + word.h, 0.0)), image.height);
  if (right <= left || to <= from) return false;
  const uint32_t h = to - from, margin = std::max<uint32_t>(2, h / 3);
  const GreyImage alone =
      in_margin(image, platform::Bounds{int32_t(left), int32_t(from), right - left, h}, margin);
  api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  api.SetVariable("lstm_choice_mode", "1");
  api.SetImage(alone.pixels.data(), int(alone.width), int(alone.height), 1, int(alone.width));
  api.SetSourceResolution(96);
  bool changed = false;
  if (api.Recognize(nullptr) == 0) {
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    std::vector<Glyph>& glyphs = doubt.glyphs;
    if (it) it->Begin();
    for (bool more = it && !it->Empty(RIL_SYMBOL); more; more = it->Next(RIL_SYMBOL)) {
      int l = 0, t = 0, r = 0, b = 0;
      if (!it->BoundingBox(RIL_SYMBOL, &l, &t, &r, &b)) continue;
      // Its middle in the columns of the first reading's image.
      const int middle = (l + r) / 2 - int(margin) + int(left);
      for (size_t i : doubt.doubtful) {
        if (middle < glyphs[i].left || middle >= glyphs[i].right) continue;
        tesseract::ChoiceIterator choice(*it);
        const float best = choice.Confidence();
        do {
          const char* other = choice.GetUTF8Text();
          if (other == nullptr || choice.Confidence() * 2 < best) break;
          if (one_of(kTallSigns, other)) {
            glyphs[i].text = other;
            changed = true;
            break;
          }
        } while (choice.Next());
      }
    }
    for (size_t i : doubt.doubtful) {
      if (i + 1 < glyphs.size() && glyphs[i + 1].text == glyphs[i].text &&
          one_of(kTallSigns, glyphs[i].text) && glyphs[i + 1].left >= glyphs[i].left &&
          glyphs[i + 1].right <= glyphs[i].right) {
        glyphs[i + 1].text.clear();
      }
    }
  }
  api.SetVariable("lstm_choice_mode", "0");
  return changed;
}

// Each doubtful word read again, its text and its line's made anew where a character changed.
void read_doubtful_words(tesseract::TessBaseAPI& api, const GreyImage& image,
                         std::vector<DoubtfulWord>& words, std::vector<RecognisedLine>& lines) {
  for (DoubtfulWord& doubt : words) {
    RecognisedLine& line = lines[doubt.line];
    RecognisedWord& word = line.words[doubt.word];
    if (!read_tall_signs(api, image, word, doubt)) continue;
    word.text.clear();
    for (const Glyph& glyph : doubt.glyphs) word.text += glyph.text;
    rejoin(line);
  }
}

// Languages joined by "+", `first` moved to the front where it is one of them but not the first.
std::string led_by(const std::string& languages, const std::string& first) {
  if (first.empty() || first == languages || languages.rfind(first + "+", 0) == 0) {
    return languages;
  }
  const std::string rest = "+" + languages + "+";
  const size_t at = rest.find("+" + first + "+");
  if (at == std::string::npos) return languages;
  std::string others = rest.substr(1, at) + rest.substr(at + first.size() + 2);
  others.pop_back();
  return first + "+" + others;
}

// Lines of rows [top, top + height) of the image, their boxes in whole-image pixels.
std::vector<RecognisedLine> recognise_rows(const GreyImage& image, const std::string& language,
                                           uint32_t top, uint32_t height,
                                           PageMode mode = PageMode::kAuto) {
  std::vector<RecognisedLine> lines;
  EnginePool::Lease api = EnginePool::shared().take(language);
  if (!api) return lines;
  api->SetPageSegMode(mode == PageMode::kSparse   ? tesseract::PSM_SPARSE_TEXT
                      : mode == PageMode::kColumn ? tesseract::PSM_SINGLE_COLUMN
                      : mode == PageMode::kLine   ? tesseract::PSM_SINGLE_LINE
                                                  : tesseract::PSM_AUTO);
  api->SetImage(image.pixels.data() + size_t(top) * image.width, int(image.width), int(height), 1,
                int(image.width));
  api->SetSourceResolution(96);  // a screen, not a scan
  if (api->Recognize(nullptr) != 0) return lines;
  std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
  if (!it) return lines;
  std::vector<DoubtfulWord> doubtful;
  it->Begin();
  do {
    if (it->Empty(RIL_WORD)) continue;
    RecognisedLine line;
    const std::vector<Glyph> glyphs = glyphs_of_line(*it);
    const std::optional<XHeight> x = x_height(glyphs);
    const std::vector<size_t> doubts = doubtful_glyphs(glyphs, x);
    const std::optional<int> tall = tall_top(glyphs, x);
    do {
      std::string text(trim_white_space(take_text(it->GetUTF8Text(RIL_WORD))));
      int left = 0, word_top = 0, right = 0, bottom = 0;
      if (!text.empty() && it->BoundingBox(RIL_WORD, &left, &word_top, &right, &bottom)) {
        text = with_low_fs_as_rs(text, glyphs, x, tall, left, right);
        line.words.push_back(RecognisedWord{text, double(left), double(word_top) + top,
                                            double(right - left), double(bottom - word_top),
                                            double(it->Confidence(RIL_WORD))});
        std::optional<DoubtfulWord> doubt;
        if (!doubts.empty() && (doubt = doubtful_word(glyphs, doubts, left, right))) {
          doubt->line = lines.size();
          doubt->word = line.words.size() - 1;
          doubtful.push_back(std::move(*doubt));
        }
      }
      if (!text.empty()) {
        const char* language = it->WordRecognitionLanguage();
        line.language = language != nullptr ? language : "";
      }
      if (it->IsAtFinalElement(RIL_TEXTLINE, RIL_WORD)) break;
    } while (it->Next(RIL_WORD));
    rejoin(line);
    if (!line.words.empty()) lines.push_back(std::move(line));
  } while (it->Next(RIL_TEXTLINE));
  it.reset();  // the engine's results it walks are replaced by each reading
  if (!doubtful.empty()) read_doubtful_words(*api, image, doubtful, lines);
  return lines;
}

// How often the shade changes sharply along a row: every glyph a row crosses adds at least two,
// a gap between lines of text has none but the edges of windows and panels.
uint32_t edges_in_row(const GreyImage& image, uint32_t row) {
  const uint8_t* pixels = image.pixels.data() + size_t(row) * image.width;
  uint32_t edges = 0;
  for (uint32_t x = 1; x < image.width; ++x) {
    if (std::abs(int(pixels[x]) - int(pixels[x - 1])) > 24) ++edges;
  }
  return edges;
}

}  // namespace

void rejoin(RecognisedLine& line) {
  line.text.clear();
  for (const RecognisedWord& word : line.words) {
    if (!line.text.empty()) line.text += ' ';
    line.text += word.text;
  }
}

std::vector<Band> split_bands(const GreyImage& image, uint32_t parts) {
  std::vector<Band> bands;
  uint32_t top = 0;
  for (uint32_t k = 1; k < parts; ++k) {
    // The row with the fewest edges near the ideal cut (within a quarter band), the nearest of
    // equals; it must cross no glyph, at most a few edges of windows.
    uint32_t ideal = uint32_t(uint64_t(image.height) * k / parts);
    uint32_t reach = image.height / parts / 4;
    std::optional<uint32_t> cut;
    uint32_t fewest = kMaxEdgesAtCut + 1;
    for (uint32_t d = 0; d <= reach; ++d) {
      for (int64_t row : {int64_t(ideal) - d, int64_t(ideal) + d}) {
        if (row <= int64_t(top) || row >= int64_t(image.height)) continue;
        uint32_t edges = edges_in_row(image, uint32_t(row));
        if (edges < fewest) {
          fewest = edges;
          cut = uint32_t(row);
        }
      }
    }
    if (!cut) continue;  // no clean cut there: the band goes on to the next one
    bands.push_back(Band{top, *cut - top});
    top = *cut;
  }
  bands.push_back(Band{top, image.height - top});
  return bands;
}

void run_side_by_side(size_t count, const std::function<void(size_t)>& work) {
  std::mutex lock;
  std::exception_ptr first;
  auto guarded = [&](size_t i) {
    try {
      work(i);
    } catch (...) {
      std::lock_guard hold(lock);
      if (!first) first = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < count; ++i) {
    try {
      helpers.emplace_back(guarded, i);
    } catch (const std::system_error&) {
      guarded(i);
    }
  }
  if (count > 0) guarded(0);
  // An exception left on a helper, or a helper left unjoined, would end the process.
  for (std::thread& helper : helpers) helper.join();
  if (first) std::rethrow_exception(first);
}

std::vector<RecognisedLine> recognise_lines(const GreyImage& image) {
  if (image.width < 3 || image.height < 3) return {};  // smaller than the engine accepts
  std::optional<std::string> language = recognition_languages();
  if (!language) return {};
  // Bands of a tall image are recognised side by side, each on an engine of its own: a screen
  // full of text then takes a fraction of the time, for the same processor time.
  uint32_t parts = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  if (image.height < parts * kMinBandHeight) parts = std::max(1u, image.height / kMinBandHeight);
  std::vector<Band> bands = split_bands(image, parts);
  std::vector<std::vector<RecognisedLine>> found(bands.size());
  run_side_by_side(bands.size(), [&](size_t i) {
    found[i] = recognise_rows(image, *language, bands[i].top, bands[i].height);
  });
  std::vector<RecognisedLine> lines;
  for (auto& band : found) {
    for (RecognisedLine& line : band) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<RecognisedLine> recognise_block(const GreyImage& image, PageMode mode,
                                            const std::string& first) {
  if (image.width < 3 || image.height < 3) return {};
  std::optional<std::string> languages = recognition_languages();
  if (!languages) return {};
  return recognise_rows(image, led_by(*languages, first), 0, image.height, mode);
}

GreyImage recognition_image(const RgbaImage& image, Shade shade) {
  GreyImage grey = shade == Shade::kBrightestChannel ? brightest_channel(image) : grey_image(image);
  if (grey.width <= kRecognitionWidth || grey.height == 0) return grey;
  double height = std::floor(double(kRecognitionWidth) * grey.height / grey.width);
  return resize_grey(grey, kRecognitionWidth, height < 1 ? 1 : uint32_t(height));
}

namespace {
std::string join_lines(const std::vector<RecognisedLine>& lines) {
  std::string out;
  for (const RecognisedLine& line : lines) {
    if (!out.empty()) out += '\n';
    out += line.text;
  }
  return out;
}
}  // namespace

std::string recognise_text(const RgbaImage& image) {
  return join_lines(recognise_lines(recognition_image(image)));
}

std::string ocr_png(const std::vector<uint8_t>& bytes) {
  std::optional<GreyImage> image = decode_grey(bytes);
  if (!image) return {};
  return join_lines(recognise_lines(*image));
}

std::vector<TextBox> text_boxes(const std::vector<RecognisedLine>& lines, double width,
                                double height) {
  double w = std::fmax(width, 1.0), h = std::fmax(height, 1.0);
  std::vector<TextBox> out;
  for (const RecognisedLine& line : lines) {
    double min_x = std::numeric_limits<double>::max(), min_y = min_x;
    double max_right = 0, max_bottom = 0;
    for (const RecognisedWord& word : line.words) {
      out.push_back(TextBox{word.text, word.x / w, word.y / h, word.w / w, word.h / h});
      // fmin and fmax pass over a NaN: such a word leaves the union as it was.
      min_x = std::fmin(min_x, word.x);
      min_y = std::fmin(min_y, word.y);
      max_right = std::fmax(max_right, word.x + word.w);
      max_bottom = std::fmax(max_bottom, word.y + word.h);
    }
    if (max_right > min_x) {
      out.push_back(TextBox{line.text, min_x / w, min_y / h, (max_right - min_x) / w,
                            (max_bottom - min_y) / h});
    }
  }
  return out;
}

}  // namespace tolvy::recognition

// One thread per engine: the engine's network would share out each step of a line among a team of
// OpenMP threads, whose workers spin while they wait and, beside the program's other work, cost
// several times the processor time for no time gained. Held to a team of one, the runtime still
// starts and ends that team at every step, a quarter of a read's processor time. These
// definitions in the program take the runtime's place for the engine's library, so that its
// parallel loops and sections run on the calling thread: a loop's body learns it is thread 0 of 1,
// and the sections come one after another.
namespace {
thread_local unsigned next_section = 0;
thread_local unsigned section_count = 0;
}  // namespace

extern "C" {
[[gnu::visibility("default")]] void GOMP_parallel(void (*body)(void*), void* data,
                                                  unsigned /*threads*/, unsigned /*flags*/) {
  body(data);
}

[[gnu::visibility("default")]] void GOMP_parallel_sections(void (*body)(void*), void* data,
                                                           unsigned /*threads*/, unsigned count,
                                                           unsigned /*flags*/) {
  const unsigned outer_next = next_section, outer_count = section_count;
  next_section = 1;
  section_count = count;
  body(data);
  next_section = outer_next;
  section_count = outer_count;
}

[[gnu::visibility("default")]] unsigned GOMP_sections_next() {
  return next_section <= section_count ? next_section++ : 0;
}

[[gnu::visibility("default")]] void GOMP_sections_end_nowait() {}
}
