#ifndef FILE_BASE_FILE_ERROR_SPACE_H_
#define FILE_BASE_FILE_ERROR_SPACE_H_

// The file library's error codes, published to the status library as the
// error space "file": a status with a file code prints the file text and
// still answers the canonical code callers switch on.

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "util/task/error_space.h"

namespace file {

enum ErrorCode : std::int32_t {
  NO_ERROR = 0,
  INVALID_ARGUMENT = 1,
  DEADLINE_EXCEEDED = 2,
  NOT_FOUND = 3,
  ALREADY_EXISTS = 4,
  PERMISSION_DENIED = 5,
  WRONG_TYPE = 6,
  DIRECTORY_NOT_EMPTY = 7,
  OUT_OF_SPACE = 8,
  PAST_END_OF_FILE = 9,
  UNKNOWN_ERROR = 10,
  NOT_SUPPORTED = 11,
  INTERNAL_ERROR = 12,
  TEMPORARY_ERROR = 13,
  DATA_LOSS = 14,
  NOT_PROPAGATED = 15,
  FAILED_PRECONDITION = 16,
};

// The code's text; "unknown error code <n>" for any other value.
std::string ErrorToString(ErrorCode code);

// The space named "file". Registered at load; the single instance is
// util::ErrorSpace::GetBase<FileOpErrorSpace>().
class FileOpErrorSpace : public util::ErrorSpaceImpl<FileOpErrorSpace> {
 public:
  static absl::string_view space_name() { return "file"; }
  // The code's text; "Unknown error code: <n>" for any other value.
  static std::string code_to_string(int code);
  // UNKNOWN for any value outside the table, negative ones included.
  static absl::StatusCode canonical_code(int code);
};

}  // namespace file

#endif  // FILE_BASE_FILE_ERROR_SPACE_H_
