#ifndef BASE_WALLTIME_H_
#define BASE_WALLTIME_H_

#include "absl/time/time.h"

namespace base {

// Seconds since the Unix epoch as a double, and back. Infinite times map to
// the infinities.
absl::Time FromWallTime(double seconds);
double ToWallTime(absl::Time t);

}  // namespace base

#endif  // BASE_WALLTIME_H_
