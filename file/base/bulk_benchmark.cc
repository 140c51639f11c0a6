// BulkStat on fibers beside a serial loop of Stat, over 1, 100, 1,000 and
// 10,000 paths of the in-memory file system. Prints µs per path, best of 5
// rounds, side by side.
// Usage: file_base_bulk_benchmark [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "file/base/file_factory.h"
#include "file/base/filestat.h"
#include "file/base/options.h"
#include "file/memfile/memfile.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` `rounds` times and keeps the fastest round divided by `paths`. For example, 5 rounds
// over 10,000 paths whose best round takes 20,000 µs give 2 µs per path. Taking the minimum rather
// than the mean keeps one slow round from skewing the figure.
template <typename Body>
double BestUsPerPath(int rounds, int paths, Body body) {
  // Starts above any real time, so the first round always replaces it.
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    body();
    const double us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    best = std::min(best, us / paths);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for a non-numeric argument, which the check below rejects just as it rejects a
  // negative count.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
    return 2;
  }
  RegisterNewMemFileFactory();
  MemFileFactory* factory = file::memfile::GetMemFileFactory();
  constexpr int kMaxPaths = 10000;
  std::vector<std::string> names;
  for (int i = 0; i < kMaxPaths; ++i) {
    // Spreads the 10,000 files over 100 directories by i % 100, so each directory holds 100 files.
    names.push_back(absl::StrCat("/memfile/bench/dir", i % 100, "/file", i));
    if (!file::memfile::RegisterContents(names.back(), "contents").ok()) {
      std::fprintf(stderr, "cannot register %s\n", names.back().c_str());
      return 1;
    }
  }
  // The first lookup reports unfinished initialisation; keep it out of the
  // timing.
  FindFactoryOrNull(names[0]);

  std::printf("%8s %14s %14s %8s\n", "paths", "serial us/path", "bulk us/path",
              "ratio");
  for (int n : {1, 100, 1000, 10000}) {
    // Each size takes a prefix of the same registered names, so no size needs registration of its
    // own.
    const std::vector<absl::string_view> paths(names.begin(),
                                               names.begin() + n);
    // Shared by both timings over all rounds. Any failed Stat or BulkStat makes the run exit with
    // 1 instead of printing a figure for failed work.
    int failures = 0;
    FileStat stat;
    const double serial_us = BestUsPerPath(rounds, n, [&] {
      for (absl::string_view path : paths) {
        if (!factory->Stat(path, &stat, file::Defaults()).ok()) ++failures;
      }
    });
    // Declared outside the timed lambda, so every round reuses the same vectors.
    std::vector<absl::Status> results;
    std::vector<FileStat> stats;
    const double bulk_us = BestUsPerPath(rounds, n, [&] {
      if (!factory->BulkStat(paths, &results, &stats, file::Defaults()).ok()) {
        ++failures;
      }
    });
    if (failures != 0) {
      std::fprintf(stderr, "%d stats failed at %d paths\n", failures, n);
      return 1;
    }
    // A ratio below 1 means the bulk call was faster per path than the serial loop.
    std::printf("%8d %14.3f %14.3f %8.2f\n", n, serial_us, bulk_us,
                bulk_us / serial_us);
  }
  return 0;
}
