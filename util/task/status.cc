/*
 * Error-space-aware operations on absl::Status: the space and its own code travel in a payload
 * under kErrorSpaceUrl, while the status code holds the space's canonical mapping. Functions here
 * rebuild a status through MakeStatusWithCanonicalCode and then CopyPayloads, which skips the
 * error-space payload so the freshly set one is not overwritten. StatusToString and the registered
 * payload printer render that payload as <space>::<code text> and a parseable message-set payload
 * as its short debug text.
 */
#include "util/task/status.h"

#include <utility>

#include "absl/flags/flag.h"
#include "absl/status/status_payload_printer.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

ABSL_FLAG(bool, util_status_save_stack_trace, false,
          "Save and display the full stack trace of the point of error");

namespace util {
namespace {

// Runs during static initialization, so absl::Status::ToString uses PrintStatusPayload from then
// on.
[[maybe_unused]] const bool kPrinterRegistered = [] {
  status_internal::RegisterStatusPayloadPrinter();
  return true;
}();

// nullopt when the bytes do not parse, letting callers fall back to the escaped raw payload.
absl::optional<std::string> MessageSetText(const absl::Cord& value) {
  proto2::bridge::MessageSet message_set;
  if (!message_set.ParseFromString(std::string(value))) return absl::nullopt;
  return message_set.ShortDebugString();
}

}  // namespace

absl::Status SetErrorSpaceAndCode(const absl::Status& status,
                                  const ErrorSpace* space, int code) {
  // The old message is kept and the old error-space payload is dropped by CopyPayloads, so the
  // status reports only the new space and code.
  absl::Status result = status_internal::MakeStatusWithCanonicalCode(
      space, code, status.message());
  status_internal::CopyPayloads(status, &result);
  return result;
}

absl::Status SetMessage(const absl::Status& status, absl::string_view message) {
  const status_internal::ErrorSpaceAndCode space_and_code =
      status_internal::ErrorSpacePayload::Retrieve(status);
  // Passing status.code() keeps the canonical code as it was, even if the space would map its code
  // differently.
  absl::Status result = status_internal::MakeStatusWithCanonicalCode(
      space_and_code.GetErrorSpace(), space_and_code.code(), message,
      status.code());
  // A space unknown here resolves to the stand-in space; keep the original
  // payload so the space's name is not lost.
  if (absl::optional<absl::Cord> payload =
          status.GetPayload(status_internal::kErrorSpaceUrl);
      payload.has_value() &&
      result.GetPayload(status_internal::kErrorSpaceUrl).has_value()) {
    // Both sides must carry the payload; result gets none when the retrieved space is the generic
    // one or its code is 0.
    result.SetPayload(status_internal::kErrorSpaceUrl, *std::move(payload));
  }
  status_internal::CopyPayloads(status, &result);
  return result;
}

absl::Status Annotate(const absl::Status& status, absl::string_view text) {
  // Example: message "disk full" with text "while saving" becomes "disk full; while saving".
  if (status.ok() || text.empty()) return status;
  if (status.message().empty()) return SetMessage(status, text);
  return SetMessage(status, absl::StrCat(status.message(), "; ", text));
}

void SetCanonicalCode(absl::StatusCode code, absl::Status* status) {
  if (status->code() == code) return;
  const status_internal::ErrorSpaceAndCode space_and_code =
      status_internal::ErrorSpacePayload::Retrieve(*status);
  if (space_and_code.MatchErrorSpace(CanonicalErrorSpace())) return;
  if (code == absl::StatusCode::kOk) {
    // OK asks for the space's own mapping of its stored code; if that mapping is OK too, the
    // branch below stores UNKNOWN.
    code = space_and_code.GetErrorSpace()->CanonicalCode(space_and_code.code());
  }
  // A failure must stay a failure even when its space maps it to OK.
  absl::Status result =
      code == absl::StatusCode::kOk
          ? status_internal::MakeNonOkStatusWithOkCode(status->message())
          : absl::Status(code, status->message());
  // Unlike CopyPayloads, this copies the error-space payload too, so the space and its code
  // survive the change of canonical code.
  status->ForEachPayload(
      [&result](absl::string_view key, const absl::Cord& value) {
        result.SetPayload(key, value);
      });
  *status = std::move(result);
}

std::string StatusToString(const absl::Status& status) {
  if (status.ok()) return "OK";
  const status_internal::ErrorSpaceAndCode space_and_code =
      status_internal::ErrorSpacePayload::Retrieve(status);
  const ErrorSpace* space = space_and_code.GetErrorSpace();
  // Result shape: "<space>::<code text>: <message> <message-set text> [<key>='<escaped bytes>']",
  // with one bracket per remaining payload.
  std::string text = absl::StrCat(space->SpaceName(), "::",
                                  space->String(space_and_code.code()), ": ",
                                  status.message());
  absl::optional<absl::Cord> message_set =
      status.GetPayload(status_internal::kMessageSetUrl);
  absl::optional<std::string> message_set_text;
  if (message_set.has_value()) message_set_text = MessageSetText(*message_set);
  if (message_set_text.has_value()) absl::StrAppend(&text, " ", *message_set_text);
  status.ForEachPayload([&](absl::string_view key, const absl::Cord& value) {
    if (key == status_internal::kErrorSpaceUrl) return;
    // A message-set payload that failed to parse is not dropped: it falls through and prints
    // escaped like any other payload.
    if (key == status_internal::kMessageSetUrl && message_set_text.has_value()) {
      return;
    }
    absl::StrAppend(&text, " [", key, "='",
                    absl::CHexEscape(std::string(value)), "']");
  });
  return text;
}

bool HasPayload(const absl::Status& status) {
  return status.GetPayload(status_internal::kMessageSetUrl).has_value();
}

proto2::bridge::MessageSet MakePayloadsSet(const absl::Status& status) {
  proto2::bridge::MessageSet message_set;
  if (absl::optional<absl::Cord> value =
          status.GetPayload(status_internal::kMessageSetUrl)) {
    // A failed parse may leave fields half filled, so the set is cleared and the caller sees an
    // empty set.
    if (!message_set.ParseFromString(std::string(*value))) message_set.Clear();
  }
  return message_set;
}

tavoro::rpc::Status SaveStatusAsRpcStatus(const absl::Status& status) {
  tavoro::rpc::Status rpc_status;
  // The canonical code becomes the numeric code; the error-space payload goes out as an ordinary
  // detail, so the space code is not lost.
  rpc_status.set_code(static_cast<int>(status.code()));
  rpc_status.set_message(std::string(status.message()));
  status.ForEachPayload(
      [&rpc_status](absl::string_view key, const absl::Cord& value) {
        google::protobuf::Any* detail = rpc_status.add_details();
        detail->set_type_url(std::string(key));
        detail->set_value(std::string(value));
      });
  return rpc_status;
}

namespace status_internal {

absl::Status MakeNonOkStatusWithOkCode(absl::string_view message) {
  return absl::Status(absl::StatusCode::kUnknown, message);
}

absl::Status MakeStatusWithCanonicalCode(
    const ErrorSpace* space, int code, absl::string_view message,
    absl::optional<absl::StatusCode> canonical_code) {
  // Code 0 in any space yields OK, and the generic space needs no payload because its codes are
  // cast straight to canonical codes.
  if (space == CanonicalErrorSpace() || code == 0) {
    return absl::Status(static_cast<absl::StatusCode>(code), message);
  }
  const absl::StatusCode canonical =
      canonical_code.value_or(space->CanonicalCode(code));
  // A space code that maps to canonical OK would otherwise make an OK status, which cannot carry
  // the payload set next.
  absl::Status status = canonical != absl::StatusCode::kOk
                            ? absl::Status(canonical, message)
                            : MakeNonOkStatusWithOkCode(message);
  ErrorSpacePayload::Set(space, code, &status);
  return status;
}

void CopyPayloads(const absl::Status& from, absl::Status* to) {
  // An OK status holds no payloads, so copying onto one would change nothing.
  if (to->ok()) return;
  from.ForEachPayload([to](absl::string_view key, const absl::Cord& value) {
    if (key != kErrorSpaceUrl) to->SetPayload(key, value);
  });
}

absl::optional<std::string> PrintStatusPayload(absl::string_view key,
                                              const absl::Cord& value) {
  if (key == kErrorSpaceUrl) {
    absl::optional<ErrorSpaceAndCode> parsed = ErrorSpacePayload::Parse(value);
    // An unreadable error-space payload falls back to the status' own rendering of the raw bytes.
    if (!parsed.has_value()) return absl::nullopt;
    const ErrorSpace* space = parsed->GetErrorSpace();
    return absl::StrCat(space->SpaceName(), "::", space->String(parsed->code()));
  }
  if (key == kMessageSetUrl) return MessageSetText(value);
  return absl::nullopt;
}

void RegisterStatusPayloadPrinter() {
  absl::status_internal::SetStatusPayloadPrinter(&PrintStatusPayload);
}

}  // namespace status_internal
}  // namespace util
