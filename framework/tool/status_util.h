#ifndef FRAMEWORK_TOOL_STATUS_UTIL_H_
#define FRAMEWORK_TOOL_STATUS_UTIL_H_

// Status helpers shared by graph validation, the graph runtime and
// calculators.

#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace orvanta {
namespace tool {

// Payload key of the serialized orvanta.StatusList of a combined status.
inline constexpr absl::string_view kStatusListUrl =
    "type.googleapis.com/orvanta.StatusList";

// The status a calculator returns to finish early without error; recognised
// by equality with a fresh StatusStop().
absl::Status StatusStop();
// Whether `status` is StatusStop(); builds no status unless the code is
// the same.
inline bool IsStatusStop(const absl::Status& status) {
  return status.code() == absl::StatusCode::kOutOfRange &&
         status == StatusStop();
}

absl::Status StatusInvalid(absl::string_view message);
absl::Status StatusFail(absl::string_view message);

// Same canonical code, message prefix + the status' message; payloads are
// not carried over. OK stays OK.
absl::Status AddStatusPrefix(absl::string_view prefix,
                             const absl::Status& status);

// One status for many: OK when none failed; otherwise the message is
// `general_comment`, "\n" and the failures' messages joined by "\n", the code
// is the failures' common canonical code (UNKNOWN when they differ), and the
// failures travel as the StatusList payload.
absl::Status CombinedStatus(absl::string_view general_comment,
                            const std::vector<absl::Status>& statuses);

// Attaches the failures among `statuses` to `status` as the StatusList
// payload, replacing an earlier one. Leaves `status` alone when it is OK or
// no component failed.
void SetComponentStatuses(absl::Status* status,
                          const std::vector<absl::Status>& statuses);

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_STATUS_UTIL_H_
