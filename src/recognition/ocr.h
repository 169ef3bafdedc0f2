// Text recognition of screen images.
//
// Engines are expensive to start (a few hundred milliseconds), so they are kept in a process-wide
// pool and reused; a call takes one for its duration, so calls on several threads run at once.
// Thread: any. Nothing here fails: a missing language file or a failed recognition gives no text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/image.h"

namespace tolvy::recognition {

using capture::GreyImage;
using capture::RgbaImage;

// A recognised word, its box in pixels of the recognised image.
struct RecognisedWord {
  std::string text;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  double confidence = 100;  // the engine's, from 0 to 100
};

struct RecognisedLine {
  std::string text;  // the words joined by spaces
  std::vector<RecognisedWord> words;
  std::string language;  // the recognition language its last word was read in ("isl")
};

// The line's text made anew from its words, joined by spaces.
void rejoin(RecognisedLine& line);

// One recognised word or line with its box as fractions of the image's width and height.
struct TextBox {
  std::string text;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// The recognition languages for the user's languages (LANGUAGE, then LC_ALL, LC_MESSAGES or
// LANG): every one of them whose language data is installed, in the user's order, joined by "+"
// as the engine takes them ("eng+isl": the first reads each line, the others where it reads it
// badly). None when none is installed.
std::optional<std::string> recognition_languages();

// Rows [top, top + height) of an image.
struct Band {
  uint32_t top = 0;
  uint32_t height = 0;
};

// The image cut into at most `parts` bands of about equal height, each cut near its ideal place
// on a row that crosses no text (a cut with no such row nearby is left out). Together the bands
// cover the image.
std::vector<Band> split_bands(const GreyImage& image, uint32_t parts);
inline constexpr uint32_t kMinBandHeight = 200;
inline constexpr uint32_t kMaxEdgesAtCut = 6;  // a row with more may cross a glyph

// Runs work(0) on the calling thread and work(1) … work(count - 1) beside it, on threads of
// their own where they can be had; returns once all have ended. The first exception that one of
// them threw is thrown again then, never on another thread.
void run_side_by_side(size_t count, const std::function<void(size_t)>& work);

// The lines of an image, band by band from the top; empty when nothing was recognised.
std::vector<RecognisedLine> recognise_lines(const GreyImage& image);

// Engines are kept for reuse once started (each takes about 0.1-0.2 s and 10-40 MB). Of the idle
// engines of one list of languages, given back at these times in seconds (oldest first), how many
// of the oldest are let go at `now`: the one given back last stays, as one read at a time (the
// recorder's) needs no more; the others, started for bands read side by side, go once they have
// been idle for kBurstSeconds.
size_t idle_engines_to_end(const std::vector<double>& given_back, double now);
inline constexpr double kBurstSeconds = 60;

// Lets go of the idle engines that idle_engines_to_end names now. Engines are also looked over
// whenever one is taken or given back. Thread: any.
void end_idle_engines();

// How the engine looks for text: a page of blocks and columns; one column of lines (a window's
// text: no search for columns, which costs time and splits indented lines); as much scattered
// text as it finds (dialogs, toolbars, panels); or a single line.
enum class PageMode { kAuto, kColumn, kSparse, kLine };

// The lines of one image on one engine, in the given mode; empty when nothing was recognised.
// With several languages the engine reads each line first in the language it read the last one
// in, and the image's first in `first` (one of them, as a line names it), or else in the user's
// first.
std::vector<RecognisedLine> recognise_block(const GreyImage& image, PageMode mode,
                                            const std::string& first = {});

// The text of an image no wider than 2560 pixels (a wider one is scaled down first): the lines
// joined by line feeds, without one at the end.
std::string recognise_text(const RgbaImage& image);

// The same for encoded image bytes (PNG or JPEG).
std::string ocr_png(const std::vector<uint8_t>& bytes);

// Each line's words and then the line itself, with boxes as fractions of a `width` × `height`
// image (each at least 1). A line without words, or whose words span nothing, gets no box.
std::vector<TextBox> text_boxes(const std::vector<RecognisedLine>& lines, double width,
                                double height);

// The recognition image of a display: grey (luma, or each pixel's brightest channel), no wider
// than 2560 pixels.
enum class Shade { kLuma, kBrightestChannel };
GreyImage recognition_image(const RgbaImage& image, Shade shade = Shade::kLuma);

inline constexpr uint32_t kRecognitionWidth = 2560;

}  // namespace tolvy::recognition
