// Reads a screen that ocr_bench saved (TOLVY_BENCH_SAVE) again, region by region as the bench
// does, without a desktop: the processor time of each read, then how near the last read came to
// the known text and, with TOLVY_BENCH_SHOW, the text itself. A quick loop for looking into where
// a screen's time goes (under perf, or valgrind's callgrind for counts that noise leaves alone).
//
// With --memory, reads the saved screens in turn, READS reads in all, with one memory of lines as
// the recorder keeps it (each read a changed screen, as at every tick of a busy hour: 450 reads
// at the 8-second interval), and prints the process's resident memory after the first round and
// at the end, and its peak after the first round (the engines' start, a peak of its own, left out).
// Each screen is read for the user's languages it was saved with, or for those given (as one user
// reads every screen).
//
//   ocr_replay SAVED_FOLDER/NAME [READS]
//   ocr_replay --memory READS [--languages en:is] SAVED_FOLDER/NAME...
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "recognition/regions.h"
#include "text_measures.h"

namespace {

using namespace tolvy;

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The process's resident memory in MB from /proc/self/status: now (VmRSS) or at its peak (VmHWM).
double resident_mb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024;
  }
  return 0;
}

// A saved screen: its capture, its regions, the user's languages and its known text.
struct Saved {
  capture::RgbaImage image;
  std::vector<recognition::ScreenRegion> regions;
  std::string languages;
  std::string truth;
};

std::optional<Saved> load(const std::string& name) {
  Saved saved;
  std::ifstream raw(name + ".rgba", std::ios::binary);
  raw >> saved.image.width >> saved.image.height;
  raw.get();
  saved.image.pixels.resize(size_t(saved.image.width) * saved.image.height * 4);
  raw.read(reinterpret_cast<char*>(saved.image.pixels.data()),
           std::streamsize(saved.image.pixels.size()));
  std::ifstream parts(name + ".regions");
  std::getline(parts, saved.languages);
  for (std::string line; std::getline(parts, line);) {
    std::istringstream in(line);
    recognition::ScreenRegion region;
    for (capture::Bounds b; in >> b.x >> b.y >> b.w >> b.h;) region.parts.push_back(b);
    saved.regions.push_back(region);
  }
  if (!raw || saved.image.width == 0 || saved.regions.empty()) return std::nullopt;
  std::stringstream truth;
  truth << std::ifstream(name + ".txt").rdbuf();
  saved.truth = truth.str();
  return saved;
}

// As the bench sets them while recognising.
void set_user_languages(const std::string& languages) {
  setenv("LANGUAGE", languages.c_str(), 1);
  setenv("LC_MESSAGES", languages.rfind("is", 0) == 0 ? "is_IS.UTF-8" : "en_US.UTF-8", 1);
}

int memory_run(int reads, const std::string& languages, const std::vector<std::string>& names) {
  std::vector<Saved> screens;
  for (const std::string& name : names) {
    std::optional<Saved> saved = load(name);
    if (!saved) {
      std::fprintf(stderr, "ocr_replay: %s is no saved screen\n", name.c_str());
      return 1;
    }
    screens.push_back(std::move(*saved));
  }
  recognition::RecognitionMemory memory;
  const double start = cpu_ms();
  for (int i = 0; i < reads; ++i) {
    const Saved& screen = screens[size_t(i) % screens.size()];
    set_user_languages(languages.empty() ? screen.languages : languages);
    (void)recognition::recognise_regions(screen.image, screen.regions, &memory);
    if (size_t(i + 1) == screens.size()) {
      std::printf("after the first round (%d reads): resident %.1f MB\n", i + 1,
                  resident_mb("VmRSS:"));
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak counted anew from here
    }
  }
  std::printf("after %d reads (%.0f ms of processor time each): resident %.1f MB, peak %.1f MB\n",
              reads, (cpu_ms() - start) / std::max(reads, 1), resident_mb("VmRSS:"),
              resident_mb("VmHWM:"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--memory") {
    const bool given = argc >= 6 && std::string(argv[3]) == "--languages";
    return memory_run(std::atoi(argv[2]), given ? argv[4] : "",
                      std::vector<std::string>(argv + (given ? 5 : 3), argv + argc));
  }
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: ocr_replay SAVED_FOLDER/NAME [READS]\n"
                 "       ocr_replay --memory READS [--languages en:is] SAVED_FOLDER/NAME...\n");
    return 2;
  }
  const std::string name = argv[1];
  const int reads = argc > 2 ? std::atoi(argv[2]) : 3;
  std::optional<Saved> saved = load(name);
  if (!saved) {
    std::fprintf(stderr, "ocr_replay: %s is no saved screen\n", name.c_str());
    return 1;
  }
  set_user_languages(saved->languages);
  std::string text = recognition::recognise_regions(saved->image, saved->regions);  // warm
  for (int i = 0; i < reads; ++i) {
    const double start = cpu_ms();
    text = recognition::recognise_regions(saved->image, saved->regions);
    std::printf("read %d: %.0f ms of processor time\n", i + 1, cpu_ms() - start);
  }
  std::printf("character errors %.2f%%, word recall %.2f%%\n",
              100 * char_error_rate(saved->truth, text), 100 * word_recall(saved->truth, text));
  if (getenv("TOLVY_BENCH_SHOW") != nullptr) std::printf("%s\n", text.c_str());
  return 0;
}
