#ifndef THREAD_FIBER_BENCHMARK_SCALE_H_
#define THREAD_FIBER_BENCHMARK_SCALE_H_

// The one argument of the fiber library's benchmark programs:
// [--scale=N], N times the default work (at least 1).

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace thread {

// The scale, or 0 after printing the usage for an unknown argument.
inline int ParseBenchmarkScale(int argc, char** argv) {
  int scale = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--scale=", 8) == 0) {
      scale = std::atoi(argv[i] + 8);
    } else {
      std::fprintf(stderr, "usage: %s [--scale=N]\n", argv[0]);
      return 0;
    }
  }
  return scale < 1 ? 1 : scale;
}

}  // namespace thread

#endif  // THREAD_FIBER_BENCHMARK_SCALE_H_
