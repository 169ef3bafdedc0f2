#include "capture/ocr.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include "base/text.h"
#include "base/utf8.h"

namespace tolvy::capture {
namespace fs = std::filesystem;
namespace {

// Language codes of the user's locale settings and the recognition data that serves each.
const std::map<std::string, std::string, std::less<>> kDataFor = {
    {"en", "eng"}, {"is", "isl"}, {"de", "deu"}, {"fr", "fra"}, {"es", "spa"},
    {"it", "ita"}, {"pt", "por"}, {"nl", "nld"}, {"da", "dan"}, {"sv", "swe"},
    {"nb", "nor"}, {"nn", "nor"}, {"no", "nor"}, {"fi", "fin"}, {"pl", "pol"},
    {"fo", "fao"}, {"cs", "ces"}, {"et", "est"}, {"lv", "lav"}, {"lt", "lit"},
};

fs::path data_folder() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  if (prefix != nullptr && prefix[0] != '\0') return prefix;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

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

// Engines kept for reuse, one per language; each in use by one call at a time.
class EnginePool {
 public:
  struct Release {
    EnginePool* pool;
    std::string language;
    void operator()(tesseract::TessBaseAPI* api) const { pool->give_back(language, api); }
  };
  using Lease = std::unique_ptr<tesseract::TessBaseAPI, Release>;

  static EnginePool& shared() {
    static EnginePool* const pool = new EnginePool();  // lives as long as the process
    return *pool;
  }

  Lease take(const std::string& language) {
    {
      std::lock_guard lock(mutex_);
      auto& idle = idle_[language];
      if (!idle.empty()) {
        tesseract::TessBaseAPI* api = idle.back().release();
        idle.pop_back();
        return Lease(api, Release{this, language});
      }
    }
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Only the trained networks: the legacy engine's data is not installed everywhere.
    if (api->Init(data_folder().c_str(), language.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
      return Lease(nullptr, Release{this, language});
    }
    api->SetPageSegMode(tesseract::PSM_AUTO);
    api->SetVariable("debug_file", "/dev/null");  // no warnings on the standard error stream
    return Lease(api.release(), Release{this, language});
  }

 private:
  void give_back(const std::string& language, tesseract::TessBaseAPI* api) {
    if (api == nullptr) return;
    api->Clear();
    std::lock_guard lock(mutex_);
    idle_[language].emplace_back(api);
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<tesseract::TessBaseAPI>>> idle_;
};

std::string take_text(char* text) {
  if (text == nullptr) return {};
  std::string out = decode_utf8_lossy(text);
  delete[] text;
  return out;
}

}  // namespace

std::optional<std::string> recognition_language() {
  fs::path folder = data_folder();
  for (const std::string& language : user_languages()) {
    auto data = kDataFor.find(language);
    if (data == kDataFor.end()) continue;
    std::error_code error;
    if (fs::exists(folder / (data->second + ".traineddata"), error)) return data->second;
  }
  return std::nullopt;
}

std::vector<RecognisedLine> recognise_lines(const GreyImage& image) {
  std::vector<RecognisedLine> lines;
  if (image.width < 3 || image.height < 3) return lines;  // smaller than the engine accepts
  std::optional<std::string> language = recognition_language();
  if (!language) return lines;
  EnginePool::Lease api = EnginePool::shared().take(*language);
  if (!api) return lines;
  api->SetImage(image.pixels.data(), int(image.width), int(image.height), 1, int(image.width));
  api->SetSourceResolution(96);  // a screen, not a scan
  if (api->Recognize(nullptr) != 0) return lines;
  std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
  if (!it) return lines;
  using tesseract::RIL_TEXTLINE;
  using tesseract::RIL_WORD;
  it->Begin();
  do {
    if (it->Empty(RIL_WORD)) continue;
    RecognisedLine line;
    do {
      std::string text(trim_white_space(take_text(it->GetUTF8Text(RIL_WORD))));
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!text.empty() && it->BoundingBox(RIL_WORD, &left, &top, &right, &bottom)) {
        line.words.push_back(RecognisedWord{text, double(left), double(top), double(right - left),
                                            double(bottom - top)});
      }
      if (it->IsAtFinalElement(RIL_TEXTLINE, RIL_WORD)) break;
    } while (it->Next(RIL_WORD));
    for (const RecognisedWord& word : line.words) {
      if (!line.text.empty()) line.text += ' ';
      line.text += word.text;
    }
    if (!line.words.empty()) lines.push_back(std::move(line));
  } while (it->Next(RIL_TEXTLINE));
  return lines;
}

GreyImage recognition_image(const RgbaImage& image) {
  GreyImage grey = grey_image(image);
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

}  // namespace tolvy::capture
