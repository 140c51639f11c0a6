/*
 * Builds the framework's status values: a fixed stop status, thin wrappers that pick a canonical
 * code, a prefixer, and a combiner that merges several results into one status. The combiner's
 * payload keeps each failed part, and CombinedStatus calls SetComponentStatuses to attach it.
 */
#include "framework/tool/status_util.h"

#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "framework/tool/status_list.pb.h"
#include "util/task/status.h"

namespace orvanta {
namespace tool {

absl::Status StatusStop() {
  // The message is fixed so that IsStatusStop can compare whole statuses; an OUT_OF_RANGE status
  // with any other message is not a stop.
  return absl::OutOfRangeError("orvanta::tool::StatusStop()");
}

absl::Status StatusInvalid(absl::string_view message) {
  return absl::InvalidArgumentError(message);
}

absl::Status StatusFail(absl::string_view message) {
  return absl::UnknownError(message);
}

absl::Status AddStatusPrefix(absl::string_view prefix,
                             const absl::Status& status) {
  // OK stays OK because absl::Status discards the message whenever the code is OK, whatever the
  // prefix.
  return absl::Status(status.code(), absl::StrCat(prefix, status.message()));
}

absl::Status CombinedStatus(absl::string_view general_comment,
                            const std::vector<absl::Status>& statuses) {
  std::vector<absl::string_view> messages;
  absl::StatusCode code = absl::StatusCode::kOk;
  for (const absl::Status& status : statuses) {
    if (status.ok()) continue;
    messages.push_back(status.message());
    // The first failure sets the code, and any later failure with a different code turns it into
    // UNKNOWN. For example, INVALID_ARGUMENT, NOT_FOUND, INVALID_ARGUMENT ends as UNKNOWN, since
    // the third code no longer matches UNKNOWN.
    if (code == absl::StatusCode::kOk) {
      code = status.code();
    } else if (code != status.code()) {
      code = absl::StatusCode::kUnknown;
    }
  }
  if (messages.empty()) return absl::OkStatus();
  absl::Status combined(code, absl::StrCat(general_comment, "\n",
                                           absl::StrJoin(messages, "\n")));
  SetComponentStatuses(&combined, statuses);
  return combined;
}

void SetComponentStatuses(absl::Status* status,
                          const std::vector<absl::Status>& statuses) {
  StatusList list;
  for (const absl::Status& component : statuses) {
    if (!component.ok()) {
      *list.add_status() = util::SaveStatusAsRpcStatus(component);
    }
  }
  // An OK target is left as it is, since absl::Status keeps no payload on an OK status.
  if (list.status_size() == 0 || status->ok()) return;
  status->SetPayload(kStatusListUrl, absl::Cord(list.SerializeAsString()));
}

}  // namespace tool
}  // namespace orvanta
