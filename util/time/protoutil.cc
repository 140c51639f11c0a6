/*
 * Converts a google.protobuf.Duration to absl::Duration once Validate accepts it. Validate checks
 * the seconds range, then the nanos range, then that the signs agree, and the first failing
 * check's message names the bad value.
 */
#include "util/time/protoutil.h"

#include <cstdint>

#include "absl/status/status.h"
#include "compat/source_location.h"
#include "util/task/status_builder.h"

namespace util_time {
namespace {

// 10000 years of 365.25 days.
constexpr std::int64_t kMaxSeconds = 315576000000;
constexpr std::int32_t kMaxNanos = 999999999;

absl::Status Validate(const google::protobuf::Duration& d) {
  const std::int64_t sec = d.seconds();
  const std::int32_t ns = d.nanos();
  if (sec < -kMaxSeconds || sec > kMaxSeconds) {
    return util::InvalidArgumentErrorBuilder(ABSL_LOC) << "seconds=" << sec;
  }
  if (ns < -kMaxNanos || ns > kMaxNanos) {
    return util::InvalidArgumentErrorBuilder(ABSL_LOC) << "nanos=" << ns;
  }
  // A zero part agrees with either sign: {0, -5} and {-3, 0} pass, while {-1, 5} fails.
  if ((sec < 0 && ns > 0) || (sec > 0 && ns < 0)) {
    return util::InvalidArgumentErrorBuilder(ABSL_LOC) << "sign mismatch";
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<absl::Duration> DecodeTavoroApiProto(
    const google::protobuf::Duration& proto) {
  if (absl::Status status = Validate(proto); !status.ok()) return status;
  // Both parts share a sign here, so their sum is the duration: {1, 500000000} gives 1.5 s.
  return absl::Seconds(proto.seconds()) + absl::Nanoseconds(proto.nanos());
}

}  // namespace util_time
