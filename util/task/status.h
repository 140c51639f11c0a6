#ifndef UTIL_TASK_STATUS_H_
#define UTIL_TASK_STATUS_H_

// Functions over absl::Status that keep a status' error space, payloads and
// canonical code while changing another part, its text form and its message
// form.

#include "absl/types/optional.h"
#include <string>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "proto2/bridge/message_set.pb.h"
#include "rpc/status.pb.h"
#include "util/task/error_space.h"

namespace util {

// A status with that space and code, `status`' message and its payloads.
absl::Status SetErrorSpaceAndCode(const absl::Status& status,
                                  const ErrorSpace* space, int code);

// Same space, space code, canonical code and payloads; new message.
absl::Status SetMessage(const absl::Status& status, absl::string_view message);

// OK stays OK and empty text changes nothing; otherwise the message becomes
// "<old>; <text>", or just the text when the old message is empty.
absl::Status Annotate(const absl::Status& status, absl::string_view text);

// Gives a status of a non-generic space the canonical code `code` (OK means
// the space's own mapping); statuses of the generic space are left alone.
void SetCanonicalCode(absl::StatusCode code, absl::Status* status);

// "OK", or "<space>::<code text>: <message>" followed by the payloads.
std::string StatusToString(const absl::Status& status);

// Whether the status carries a message-set payload, and that payload parsed
// (empty when absent or unreadable).
bool HasPayload(const absl::Status& status);
proto2::bridge::MessageSet MakePayloadsSet(const absl::Status& status);

// Canonical code, message and one detail per payload, in iteration order.
tavoro::rpc::Status SaveStatusAsRpcStatus(const absl::Status& status);

namespace status_internal {

// absl::Status cannot be non-OK with code OK. A space code that maps to
// canonical OK still denotes a failure, so it is kept as UNKNOWN; the
// error-space payload keeps the space's own code.
absl::Status MakeNonOkStatusWithOkCode(absl::string_view message);

// A status of `code` in `space` with the message; the canonical code is
// `canonical_code` when given, else the space's mapping of `code`.
absl::Status MakeStatusWithCanonicalCode(
    const ErrorSpace* space, int code, absl::string_view message,
    absl::optional<absl::StatusCode> canonical_code = absl::nullopt);

// Sets every payload of `from` but its error-space payload on `to` (unless
// `to` is OK).
void CopyPayloads(const absl::Status& from, absl::Status* to);

// The status' payload printer: texts for the error-space and message-set
// payloads, nullopt (the status' own rendering) for the rest.
absl::optional<std::string> PrintStatusPayload(absl::string_view key,
                                              const absl::Cord& value);
void RegisterStatusPayloadPrinter();

}  // namespace status_internal
}  // namespace util

#endif  // UTIL_TASK_STATUS_H_
