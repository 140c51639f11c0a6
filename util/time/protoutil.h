#ifndef UTIL_TIME_PROTOUTIL_H_
#define UTIL_TIME_PROTOUTIL_H_

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "google/protobuf/duration.pb.h"

namespace util_time {

// The duration of a well-known Duration message. InvalidArgument when
// seconds exceed ±10000 years, nanos exceed ±999999999, or their signs
// differ.
absl::StatusOr<absl::Duration> DecodeTavoroApiProto(
    const google::protobuf::Duration& proto);

}  // namespace util_time

#endif  // UTIL_TIME_PROTOUTIL_H_
