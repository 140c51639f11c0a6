#ifndef UTIL_PRIORITY_PRIORITY_H_
#define UTIL_PRIORITY_PRIORITY_H_

#include <cstdint>

#include "absl/strings/string_view.h"

namespace util {

// An I/O priority; higher is more urgent.
using Priority = std::int32_t;

struct NamedPriority {
  const char* name;
  Priority value;
};

// "besteffort" 10, "expedited" 50, "assured" 100.
extern const NamedPriority kNamedPriorities[3];

// Stores the value of the priority called exactly `name` (case-sensitive,
// whole name) and returns true; returns false and leaves `*priority` alone
// for any other name.
bool String2Priority(absl::string_view name, Priority* priority);

}  // namespace util

#endif  // UTIL_PRIORITY_PRIORITY_H_
