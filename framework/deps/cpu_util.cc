/*
 * Finds the slowest and fastest cores. It reads each online core's maximum frequency from a file
 * named by a flag pattern, sorts the readable cores, and keeps those tied with the first one.
 */
#include "framework/deps/cpu_util.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/substitute.h"

ABSL_FLAG(std::string, system_cpu_max_freq_file,
          "/sys/devices/system/cpu/cpu$0/cpufreq/cpuinfo_max_freq",
          "The file pattern for CPU max frequencies, where $0 will be replaced "
          "with the CPU id.");

namespace orvanta {
namespace {

bool ReadMaxFrequency(int core, uint64_t* frequency) {
  const std::string pattern = absl::GetFlag(FLAGS_system_cpu_max_freq_file);
  // Without the placeholder every core would name the same file, so nothing is read.
  if (!absl::StrContains(pattern, "$0")) return false;
  std::ifstream file(absl::Substitute(pattern, core));
  if (!file.is_open()) return false;
  // A line that does not parse as an unsigned number, such as "fast" or "-4", makes this core be
  // skipped.
  char line[64] = {0};
  file.getline(line, sizeof(line));
  return absl::SimpleAtoi(line, frequency);
}

std::set<int> InferLowerOrHigherCoreIds(bool lower) {
  std::vector<std::pair<int, uint64_t>> cores;
  for (int core = 0; core < NumCPUCores(); ++core) {
    uint64_t frequency;
    if (ReadMaxFrequency(core, &frequency)) cores.emplace_back(core, frequency);
  }
  if (cores.empty()) return {};
  std::sort(cores.begin(), cores.end(), [lower](const auto& a, const auto& b) {
    return lower ? a.second < b.second : a.second > b.second;
  });
  // The sort is ascending for lower and descending for higher, so the front holds the edge
  // frequency; for example, frequencies 1.8, 1.8, 2.4, 2.4 GHz give lower {0,1}.
  const uint64_t edge = cores.front().second;
  std::set<int> result;
  for (const auto& [core, frequency] : cores) {
    if (frequency != edge) break;
    result.insert(core);
  }
  // One shared frequency: no core is slower or faster than another.
  if (result.size() == cores.size()) return {};
  return result;
}

}  // namespace

int NumCPUCores() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

std::set<int> InferLowerCoreIds() { return InferLowerOrHigherCoreIds(true); }

std::set<int> InferHigherCoreIds() { return InferLowerOrHigherCoreIds(false); }

}  // namespace orvanta
