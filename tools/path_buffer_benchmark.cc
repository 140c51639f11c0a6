// Measures, side by side in one run:
//  - file::CleanPath against the component-list cleaner it replaced, on
//    registry keys (source file names) and on 1 KiB paths;
//  - DataBuffer::Append against std::string::append, in 16-byte and 4 KiB
//    pieces, into fresh ones and into ones emptied for reuse.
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
#include <tuple>
#include <vector>

#include "file/list_clean_path.h"
#include "file/path.h"
#include "iobuffer/databuffer.h"

namespace {

using Clock = std::chrono::steady_clock;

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
        for (const std::string& p : paths) {
          sink += file::CleanPath(p).size();
        }
      },
      [&] {
        for (const std::string& p : paths) {
          sink += file::reference::ListCleanPath(p).size();
        }
      });
  const double n = static_cast<double>(paths.size());
  std::printf("CleanPath %-14s new %8.1f ns/path   old %8.1f ns/path   "
              "old/new %.2f\n",
              what, fresh / n * 1e9, old / n * 1e9, old / fresh);
}

// Fills a buffer and a string with 4 MiB in `piece`-byte appends: fresh
// ones each pass (allocation and growth included), or the same ones emptied
// between passes (memory kept: the string's capacity, the buffer's freed
// blocks coming back from the allocator and its descriptors from its cache).
void ReportAppend(int piece, int passes) {
  constexpr std::int64_t kTotal = 4 << 20;
  const std::string data(piece, 'x');
  const std::int64_t count = kTotal / piece;
  auto fill_buffer = [&](DataBuffer* out) {
    for (std::int64_t i = 0; i < count; ++i) out->Append(data.data(), piece);
    sink += static_cast<size_t>(out->length());
  };
  auto fill_string = [&](std::string* out) {
    for (std::int64_t i = 0; i < count; ++i) out->append(data);
    sink += out->size();
  };
  const auto [fresh_buffer, fresh_string] = Compare(
      passes,
      [&] {
        DataBuffer out;
        fill_buffer(&out);
      },
      [&] {
        std::string out;
        fill_string(&out);
      });
  DataBuffer kept_buffer;
  std::string kept_string;
  const auto [reused_buffer, reused_string] = Compare(
      passes,
      [&] {
        kept_buffer.Clear();
        fill_buffer(&kept_buffer);
      },
      [&] {
        kept_string.clear();
        fill_string(&kept_string);
      });
  for (const auto& [what, buffer, string] :
       {std::make_tuple("fresh", fresh_buffer, fresh_string),
        std::make_tuple("reused", reused_buffer, reused_string)}) {
    std::printf("Append %4d-byte pieces, %-6s  DataBuffer %6.2f GB/s   "
                "std::string %6.2f GB/s   string/buffer time %.2f\n",
                piece, what, kTotal / buffer / 1e9, kTotal / string / 1e9,
                string / buffer);
  }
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
  ReportAppend(16, 5 * iterations);
  ReportAppend(4096, 5 * iterations);
  return sink == 0;
}
