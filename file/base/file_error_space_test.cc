/*
 * Tests the error-code tables by reading every code from 0 to 16 through both text functions and
 * the canonical mapping. It then checks that out-of-range codes, negative ones included, fall back
 * to the generated texts and to UNKNOWN. It also checks that the space is registered as "file",
 * and that a status carrying a file code reports the mapped canonical code and prints with the
 * "file::" prefix.
 */
#include "file/base/file_error_space.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "util/task/error_space.h"
#include "util/task/status.h"

namespace file {
namespace {

const util::ErrorSpace* FileSpace() {
  return util::ErrorSpace::GetBase<FileOpErrorSpace>();
}

TEST(FileErrorSpaceTest, CodeTextsAndCanonicalCodes) {
  using C = absl::StatusCode;
  struct Case {
    int code;
    const char* text;
    C canonical;
  };
  // The rows follow the enum order, so a table entry that is shifted or missing fails at its own
  // code.
  for (const Case& c : std::vector<Case>{
           {0, "no error", C::kOk},
           {1, "invalid argument", C::kInvalidArgument},
           {2, "deadline exceeded", C::kDeadlineExceeded},
           {3, "not found", C::kNotFound},
           {4, "already exists", C::kAlreadyExists},
           {5, "permission denied", C::kPermissionDenied},
           {6, "wrong type", C::kFailedPrecondition},
           {7, "directory is not empty", C::kFailedPrecondition},
           {8, "out of space", C::kResourceExhausted},
           {9, "past end of file", C::kOutOfRange},
           {10, "unknown error", C::kUnknown},
           {11, "operation is not supported", C::kUnimplemented},
           {12, "internal error", C::kInternal},
           {13, "temporary error", C::kUnavailable},
           {14, "data loss", C::kDataLoss},
           {15, "error occurred but not propagated correctly to fileop.",
            C::kUnknown},
           {16, "failed precondition", C::kFailedPrecondition},
       }) {
    // Adds the code to any failure message from this iteration.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ErrorToString(static_cast<ErrorCode>(c.code)), c.text);
    EXPECT_EQ(FileOpErrorSpace::code_to_string(c.code), c.text);
    EXPECT_EQ(FileOpErrorSpace::canonical_code(c.code), c.canonical);
  }
}

TEST(FileErrorSpaceTest, OutOfRangeCodesIncludingNegativeOnes) {
  struct Case {
    int code;
    const char* error_text;
    const char* space_text;
  };
  for (const Case& c : std::vector<Case>{
           {17, "unknown error code 17", "Unknown error code: 17"},
           {-1, "unknown error code -1", "Unknown error code: -1"},
           {-3, "unknown error code -3", "Unknown error code: -3"},
           {1000, "unknown error code 1000", "Unknown error code: 1000"},
       }) {
    SCOPED_TRACE(c.code);
    // ErrorCode has a fixed 32-bit underlying type, so casting 1000 or -3 gives a valid enum value
    // that the functions must reject.
    EXPECT_EQ(ErrorToString(static_cast<ErrorCode>(c.code)), c.error_text);
    EXPECT_EQ(FileOpErrorSpace::code_to_string(c.code), c.space_text);
    EXPECT_EQ(FileOpErrorSpace::canonical_code(c.code),
              absl::StatusCode::kUnknown);
  }
}

TEST(FileErrorSpaceTest, RegisteredUnderItsNameAndUsedByStatuses) {
  EXPECT_EQ(FileSpace()->SpaceName(), "file");
  EXPECT_EQ(util::ErrorSpace::Find("file"), FileSpace());
  EXPECT_EQ(FileSpace()->String(16), "failed precondition");

  // The Unknown code is replaced; the expected result is NOT_FOUND, mapped to kNotFound, with the
  // "/x/y" message kept.
  const absl::Status status = util::SetErrorSpaceAndCode(
      absl::UnknownError("/x/y"), FileSpace(), NOT_FOUND);
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  // `rfind(..., 0) == 0` checks the prefix only, so extra text after the message is allowed.
  EXPECT_EQ(util::StatusToString(status).rfind("file::not found: /x/y", 0), 0u)
      << util::StatusToString(status);
}

}  // namespace
}  // namespace file
