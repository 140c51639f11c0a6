/*
 * Turns a priority name into its number by comparing it with each entry of a fixed three-entry
 * table in turn.
 */
#include "util/priority/priority.h"

namespace util {

const NamedPriority kNamedPriorities[3] = {
    {"besteffort", 10},
    {"expedited", 50},
    {"assured", 100},
};

bool String2Priority(absl::string_view name, Priority* priority) {
  for (const NamedPriority& named : kNamedPriorities) {
    if (name == named.name) {
      *priority = named.value;
      return true;
    }
  }
  return false;
}

}  // namespace util
