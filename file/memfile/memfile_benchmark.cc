// Cost of resolving a path to its factory and of a stat in the in-memory
// file system holding 10,000 files, beside a std::map lookup of the same
// keys. Prints ns per call, best of 5 rounds.
// Usage: file_memfile_benchmark [lookups per round]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "file/base/file_factory.h"
#include "file/base/options.h"
#include "file/memfile/memfile.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;

template <typename Body>
double BestNsPerCall(int calls, Body body) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    body();
    const double ns =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    best = std::min(best, ns / calls);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int lookups = argc > 1 ? std::atoi(argv[1]) : 1000000;
  if (lookups <= 0) {
    std::fprintf(stderr, "usage: %s [lookups per round]\n", argv[0]);
    return 2;
  }
  RegisterNewMemFileFactory();
  std::vector<std::string> paths;
  std::map<std::string, std::string> map;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(absl::StrCat("/memfile/dir", i % 100, "/file", i));
    if (!file::memfile::RegisterContents(paths.back(), "contents").ok()) {
      std::fprintf(stderr, "cannot register %s\n", paths.back().c_str());
      return 1;
    }
    map.emplace(paths.back(), "contents");
  }
  MemFileFactory* factory = file::memfile::GetMemFileFactory();
  // The first lookup reports unfinished initialisation; keep it out of the
  // timing.
  FindFactoryOrNull(paths[0]);

  volatile std::size_t sink = 0;
  const double find_ns = BestNsPerCall(lookups, [&] {
    for (int i = 0; i < lookups; ++i) {
      FileFactory* found = nullptr;
      FileFactory::FindFactory(paths[i % kFiles], &found, nullptr,
                               file::Defaults())
          .IgnoreError();
      sink = sink + (found == factory);
    }
  });
  tech::file::StatProto stat;
  const double stat_ns = BestNsPerCall(lookups, [&] {
    for (int i = 0; i < lookups; ++i) {
      factory->Stat(paths[i % kFiles], &stat, file::Defaults()).IgnoreError();
      sink = sink + static_cast<std::size_t>(stat.length());
    }
  });
  const double map_ns = BestNsPerCall(lookups, [&] {
    for (int i = 0; i < lookups; ++i) {
      auto it = map.find(paths[i % kFiles]);
      sink = sink + it->second.size();
    }
  });
  std::printf("FileFactory::FindFactory       %8.1f ns\n", find_ns);
  std::printf("memfile Stat (%d files)     %8.1f ns\n", kFiles, stat_ns);
  std::printf("std::map<string,string>::find  %8.1f ns\n", map_ns);
  return 0;
}
