// Measures, side by side in one run:
//  - file::CleanPath against the component-list cleaner it replaced, on
//    registry keys (source file names) and on 1 KiB paths;
//  - DataBuffer::Append against std::string::append, in 16-byte and 4 KiB
//    pieces, each pass filling a fresh buffer or string.
//   path_buffer_benchmark [--iterations=N]
// Passes alternate between the two sides so that drift in machine load
// affects both alike.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "file/path.h"
#include "iobuffer/databuffer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ListCleanPath(absl::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<absl::string_view> parts;
  for (absl::string_view part : absl::StrSplit(path, '/', absl::SkipEmpty())) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string joined = absl::StrJoin(parts, "/");
  if (absolute) return "/" + joined;
  return joined.empty() ? "." : joined;
}

// Source file names as the registry receives them.
std::vector<std::string> RegistryKeys() {
  std::vector<std::string> keys;
  for (const char* dir : {"framework/calculators", "calculators/image",
                          "effect/calculators", "segmentation/vulkan"}) {
    for (int i = 0; i < 64; ++i) {
      keys.push_back(std::string("../") + dir + "/node_" + std::to_string(i) +
                     "_calculator.cc");
    }
  }
  return keys;
}

// Paths of about 1 KiB with slash runs, "." and "..".
std::vector<std::string> LongPaths() {
  std::mt19937 random(1024);
  const char* pieces[] = {"component", "dir", ".", "..", "data_file.bin"};
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i) {
    std::string path = "/";
    while (path.size() < 1024) {
      path += pieces[random() % 5];
      path += random() % 4 == 0 ? "//" : "/";
    }
    paths.push_back(path);
  }
  return paths;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs `a` and `b` `passes` times each, alternating; returns their mean
// seconds per pass.
std::pair<double, double> Compare(int passes, const std::function<void()>& a,
                                  const std::function<void()>& b) {
  a();
  b();  // warm-up
  Clock::duration ta{}, tb{};
  for (int i = 0; i < passes; ++i) {
    Clock::time_point start = Clock::now();
    a();
    ta += Clock::now() - start;
    start = Clock::now();
    b();
    tb += Clock::now() - start;
  }
  return {Seconds(ta) / passes, Seconds(tb) / passes};
}

size_t sink = 0;  // keeps results alive

void ReportPaths(const char* what, const std::vector<std::string>& paths,
                 int passes) {
  const auto [fresh, old] = Compare(
      passes,
      [&] {
        for (const std::string& p : paths) sink += file::CleanPath(p).size();
      },
      [&] {
        for (const std::string& p : paths) sink += ListCleanPath(p).size();
      });
  const double n = static_cast<double>(paths.size());
  std::printf("CleanPath %-14s new %8.1f ns/path   old %8.1f ns/path   "
              "old/new %.2f\n",
              what, fresh / n * 1e9, old / n * 1e9, old / fresh);
}

void ReportAppend(int piece, int passes) {
  constexpr std::int64_t kTotal = 16 << 20;
  const std::string data(piece, 'x');
  const std::int64_t count = kTotal / piece;
  const auto [buffer, string] = Compare(
      passes,
      [&] {
        DataBuffer out;
        for (std::int64_t i = 0; i < count; ++i) out.Append(data.data(), piece);
        sink += static_cast<size_t>(out.length());
      },
      [&] {
        std::string out;
        for (std::int64_t i = 0; i < count; ++i) out.append(data);
        sink += out.size();
      });
  std::printf("Append %5d-byte pieces   DataBuffer %6.2f GB/s   std::string "
              "%6.2f GB/s   string/buffer time %.2f\n",
              piece, kTotal / buffer / 1e9, kTotal / string / 1e9,
              string / buffer);
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--iterations=", 13) == 0) {
      iterations = std::atoi(argv[i] + 13);
    } else {
      std::fprintf(stderr, "usage: %s [--iterations=N]\n", argv[0]);
      return 2;
    }
  }
  if (iterations < 1) iterations = 1;
  ReportPaths("registry keys", RegistryKeys(), 50 * iterations);
  ReportPaths("1 KiB paths", LongPaths(), 10 * iterations);
  ReportAppend(16, iterations);
  ReportAppend(4096, iterations);
  return sink == 0;
}
