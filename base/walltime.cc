/*
 * Converts between absl::Time and double seconds since the Unix epoch.
 */
#include "base/walltime.h"

#include <cstdint>
#include <limits>

namespace base {

absl::Time FromWallTime(double seconds) {
  return absl::UnixEpoch() + absl::Seconds(seconds);
}

double ToWallTime(absl::Time t) {
  if (t == absl::InfiniteFuture()) return std::numeric_limits<double>::infinity();
  if (t == absl::InfinitePast()) return -std::numeric_limits<double>::infinity();
  const std::int64_t seconds = absl::ToUnixSeconds(t);
  absl::Duration rest = t - absl::FromUnixSeconds(seconds);
  // Sub-second part in Abseil's quarter-nanosecond ticks.
  const std::int64_t ticks =
      absl::IDivDuration(rest, absl::Nanoseconds(1) / 4, &rest);
  // Whole seconds round down, so -0.25 s gives seconds -1 and 3e9 ticks, and -1 + 0.75 = -0.25.
  return static_cast<double>(seconds) + static_cast<double>(ticks) * 2.5e-10;
}

}  // namespace base
