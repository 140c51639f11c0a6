/*
 * Out-of-line failure paths for the RET_CHECK macros. Each RetCheckFailSlowPath overload starts
 * from the same INTERNAL builder and streams its own detail after the location prefix.
 * CheckOpMessageBuilder assembles the comparison text that the op checks hand over as an owned
 * string.
 */
#include "util/task/ret_check.h"

#include "absl/flags/flag.h"
#include "util/task/status.h"

ABSL_FLAG(bool, ret_check_abort_on_failure, false,
          "Forces RET_CHECK* macros to behave like CHECK and crash the process "
          "on failure.  It can be useful in some test cases, but not "
          "recommended in production.");

namespace util {
namespace internal_status_macros_ret_check {

StatusBuilder RetCheckFailSlowPath(absl::SourceLocation location) {
  StatusBuilder builder = InternalErrorBuilder(location);
  // LogAt comes before AddStackTrace so the stack trace joins a line logged at error or fatal;
  // AddStackTrace on a disabled builder would instead switch it to info.
  builder.LogAt(absl::GetFlag(FLAGS_ret_check_abort_on_failure)
                    ? absl::LogSeverity::kFatal
                    : absl::LogSeverity::kError);
  builder.AddStackTrace();
  builder << "RET_CHECK failure (" << location.file_name() << ":"
          << location.line() << ") ";
  return builder;
}

StatusBuilder RetCheckFailSlowPath(absl::SourceLocation location,
                                   const char* condition) {
  return RetCheckFailSlowPath(location) << condition << " ";
}

StatusBuilder RetCheckFailSlowPath(absl::SourceLocation location,
                                   std::string* message) {
  // The string comes from NewString on the heap; the unique_ptr deletes it once its text has been
  // streamed.
  std::unique_ptr<std::string> owned(message);
  return RetCheckFailSlowPath(location) << *owned << " ";
}

StatusBuilder RetCheckFailSlowPath(absl::SourceLocation location,
                                   const char* expression,
                                   const absl::Status& status) {
  return RetCheckFailSlowPath(location)
         << expression << " returned " << StatusToString(status) << " ";
}

CheckOpMessageBuilder::CheckOpMessageBuilder(const char* exprtext)
    : stream_(std::make_unique<std::ostringstream>()) {
  *stream_ << exprtext << " (";
}

CheckOpMessageBuilder::~CheckOpMessageBuilder() = default;

std::ostream* CheckOpMessageBuilder::ForVar2() {
  *stream_ << " vs. ";
  return stream_.get();
}

std::string* CheckOpMessageBuilder::NewString() {
  *stream_ << ")";
  return new std::string(stream_->str());
}

void MakeCheckOpValueString(std::ostream& os, std::nullptr_t) {
  os << "nullptr";
}

void MakeCheckOpValueString(std::ostream& os, const char* v) {
  // A null C string prints as nullptr instead of being handed to the stream.
  os << (v == nullptr ? "nullptr" : v);
}

}  // namespace internal_status_macros_ret_check
}  // namespace util
