// Reads a screen that ocr_bench saved (TOLVY_BENCH_SAVE) again, region by region as the bench
// does, without a desktop: the processor time of each read, then how near the last read came to
// the known text and, with TOLVY_BENCH_SHOW, the text itself. A quick loop for looking into where
// a screen's time goes (under perf, or valgrind's callgrind for counts that noise leaves alone).
//
//   ocr_replay SAVED_FOLDER/NAME [READS]
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recognition/regions.h"
#include "text_measures.h"

namespace {

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvy;
  if (argc < 2) {
    std::fprintf(stderr, "usage: ocr_replay SAVED_FOLDER/NAME [READS]\n");
    return 2;
  }
  const std::string name = argv[1];
  const int reads = argc > 2 ? std::atoi(argv[2]) : 3;
  std::ifstream raw(name + ".rgba", std::ios::binary);
  capture::RgbaImage image;
  raw >> image.width >> image.height;
  raw.get();
  image.pixels.resize(size_t(image.width) * image.height * 4);
  raw.read(reinterpret_cast<char*>(image.pixels.data()), std::streamsize(image.pixels.size()));
  std::ifstream parts(name + ".regions");
  std::string languages;
  std::getline(parts, languages);
  std::vector<recognition::ScreenRegion> regions;
  for (std::string line; std::getline(parts, line);) {
    std::istringstream in(line);
    recognition::ScreenRegion region;
    for (capture::Bounds b; in >> b.x >> b.y >> b.w >> b.h;) region.parts.push_back(b);
    regions.push_back(region);
  }
  if (!raw || image.width == 0 || regions.empty()) {
    std::fprintf(stderr, "ocr_replay: %s is no saved screen\n", name.c_str());
    return 1;
  }
  std::stringstream truth;
  truth << std::ifstream(name + ".txt").rdbuf();
  // As the bench sets them while recognising.
  setenv("LANGUAGE", languages.c_str(), 1);
  setenv("LC_MESSAGES", languages.rfind("is", 0) == 0 ? "is_IS.UTF-8" : "en_US.UTF-8", 1);
  std::string text = recognition::recognise_regions(image, regions);  // the engine started
  for (int i = 0; i < reads; ++i) {
    const double start = cpu_ms();
    text = recognition::recognise_regions(image, regions);
    std::printf("read %d: %.0f ms of processor time\n", i + 1, cpu_ms() - start);
  }
  std::printf("character errors %.2f%%, word recall %.2f%%\n",
              100 * char_error_rate(truth.str(), text), 100 * word_recall(truth.str(), text));
  if (getenv("TOLVY_BENCH_SHOW") != nullptr) std::printf("%s\n", text.c_str());
  return 0;
}
