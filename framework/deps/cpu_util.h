#ifndef FRAMEWORK_DEPS_CPU_UTIL_H_
#define FRAMEWORK_DEPS_CPU_UTIL_H_

#include <set>
#include <string>

#include "absl/flags/declare.h"

// Pattern of the per-core max-frequency files; "$0" is the core number.
ABSL_DECLARE_FLAG(std::string, system_cpu_max_freq_file);

namespace orvanta {

// Number of online processors.
int NumCPUCores();

// Cores sharing the lowest (higher: highest) maximum clock frequency, read
// from the per-core files named by --system_cpu_max_freq_file. Empty when no
// core can be read or all readable cores run at one frequency. Stateless;
// any thread.
std::set<int> InferLowerCoreIds();
std::set<int> InferHigherCoreIds();

}  // namespace orvanta

#endif  // FRAMEWORK_DEPS_CPU_UTIL_H_
