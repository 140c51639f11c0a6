/*
 * Maps the file library's error codes to display texts and canonical status codes, using two
 * tables indexed by code value. Every lookup range-checks the code first, and out-of-range codes
 * fall back to a generated text or to UNKNOWN. The error space is registered with the status
 * library during static initialization.
 */
#include "file/base/file_error_space.h"

#include <cstdint>

#include "absl/strings/str_cat.h"

namespace file {
namespace {

// Must equal the number of ErrorCode values. Too many initializers fail to compile; too few leave
// the trailing text entries null.
constexpr int kErrorCodeCount = 17;

constexpr const char* kErrorTexts[kErrorCodeCount] = {
    "no error",
    "invalid argument",
    "deadline exceeded",
    "not found",
    "already exists",
    "permission denied",
    "wrong type",
    "directory is not empty",
    "out of space",
    "past end of file",
    "unknown error",
    "operation is not supported",
    "internal error",
    "temporary error",
    "data loss",
    "error occurred but not propagated correctly to fileop.",
    "failed precondition",
};

// Several file codes share a canonical code: WRONG_TYPE and DIRECTORY_NOT_EMPTY give
// FailedPrecondition, and NOT_PROPAGATED gives Unknown.
constexpr absl::StatusCode kCanonicalCodes[kErrorCodeCount] = {
    absl::StatusCode::kOk,
    absl::StatusCode::kInvalidArgument,
    absl::StatusCode::kDeadlineExceeded,
    absl::StatusCode::kNotFound,
    absl::StatusCode::kAlreadyExists,
    absl::StatusCode::kPermissionDenied,
    absl::StatusCode::kFailedPrecondition,
    absl::StatusCode::kFailedPrecondition,
    absl::StatusCode::kResourceExhausted,
    absl::StatusCode::kOutOfRange,
    absl::StatusCode::kUnknown,
    absl::StatusCode::kUnimplemented,
    absl::StatusCode::kInternal,
    absl::StatusCode::kUnavailable,
    absl::StatusCode::kDataLoss,
    absl::StatusCode::kUnknown,
    absl::StatusCode::kFailedPrecondition,
};

// Compared unsigned, so that negative codes are out of range too.
bool IsFileErrorCode(int code) {
  // For example, -1 becomes 4294967295, which is not below 17.
  return static_cast<std::uint32_t>(code) <
         static_cast<std::uint32_t>(kErrorCodeCount);
}

// Only the side effect of registering matters; it runs when this file's globals are initialized.
[[maybe_unused]] const bool kFileErrorSpaceRegistered =
    util::ErrorSpace::Register(&util::ErrorSpace::GetBase<FileOpErrorSpace>);

}  // namespace

std::string ErrorToString(ErrorCode code) {
  if (IsFileErrorCode(code)) return kErrorTexts[code];
  return absl::StrCat("unknown error code ", static_cast<int>(code));
}

std::string FileOpErrorSpace::code_to_string(int code) {
  if (IsFileErrorCode(code)) return kErrorTexts[code];
  return absl::StrCat("Unknown error code: ", code);
}

absl::StatusCode FileOpErrorSpace::canonical_code(int code) {
  if (IsFileErrorCode(code)) return kCanonicalCodes[code];
  return absl::StatusCode::kUnknown;
}

}  // namespace file
