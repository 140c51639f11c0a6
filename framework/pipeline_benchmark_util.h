#ifndef ORVANTA_FRAMEWORK_PIPELINE_BENCHMARK_UTIL_H_
#define ORVANTA_FRAMEWORK_PIPELINE_BENCHMARK_UTIL_H_

// What the graph benchmark and its GStreamer counterpart share, so that
// their figures are taken and printed alike. Header only: the GStreamer
// program links none of our libraries.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace orvanta {
namespace benchmark {

// Packets per shape and packets of the latency run, from --packets=N and
// --latency_packets=N, and the text that the names of the shapes to run
// contain, from --shape=TEXT (empty: all); false with a usage line on an
// unknown argument or a count below 1.
inline bool ParseArguments(int argc, char** argv, int* packets,
                           int* latency_packets, std::string* shape) {
  bool known = true;
  for (int i = 1; i < argc && known; ++i) {
    known = false;
    for (auto [name, value] :
         {std::make_pair("--packets=", packets),
          std::make_pair("--latency_packets=", latency_packets)}) {
      if (std::strncmp(argv[i], name, std::strlen(name)) == 0) {
        *value = std::atoi(argv[i] + std::strlen(name));
        known = true;
      }
    }
    if (std::strncmp(argv[i], "--shape=", 8) == 0) {
      *shape = argv[i] + 8;
      known = true;
    }
  }
  if (known && *packets > 0 && *latency_packets > 0) return true;
  std::fprintf(stderr,
               "usage: %s [--packets=N] [--latency_packets=N] [--shape=TEXT]\n",
               argv[0]);
  return false;
}

// Whether the shape `name` runs under --shape=`only`.
inline bool Selected(const std::string& only, const std::string& name) {
  return name.find(only) != std::string::npos;
}

// What the whole process used: user and system time, and the times one of
// its threads went to sleep (voluntary context switches), which unlike the
// times depend little on what else the machine runs.
struct Usage {
  double cpu_seconds = 0;
  long sleeps = 0;
};

inline Usage ProcessUsage() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6,
          usage.ru_nvcsw};
}

inline Usage UsageSince(const Usage& start) {
  const Usage now = ProcessUsage();
  return {now.cpu_seconds - start.cpu_seconds, now.sleeps - start.sleeps};
}

// ns/pkt/node is wall time: how soon the packets are through. cpu-ns is
// what every thread of the process spent meanwhile (wall ns times cpu/wall),
// spinning and waking included: what the machine pays for them.
inline void PrintHeader() {
  std::printf("%-34s %11s %11s %12s %9s %10s\n", "shape", "ns/pkt/node",
              "cpu-ns", "packets/s", "cpu/wall", "sleeps/pkt");
}

inline void PrintRow(const char* shape, int nodes, int packets, double wall,
                     const Usage& used) {
  const double node_packets = static_cast<double>(packets) * nodes;
  std::printf("%-34s %11.0f %11.0f %12.0f %9.2f %10.2f\n", shape,
              wall * 1e9 / node_packets, used.cpu_seconds * 1e9 / node_packets,
              packets / wall, used.cpu_seconds / wall,
              static_cast<double>(used.sleeps) / packets);
}

inline void PrintLatency(const char* shape, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  std::printf("latency, %s: median %.1f us, p99 %.1f us (%zu packets)\n", shape,
              micros[micros.size() / 2], micros[micros.size() * 99 / 100],
              micros.size());
}

}  // namespace benchmark
}  // namespace orvanta

#endif  // ORVANTA_FRAMEWORK_PIPELINE_BENCHMARK_UTIL_H_
