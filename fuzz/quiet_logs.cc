/*
 * Raises the minimum log level past every severity and clears protobuf's log handler, silencing
 * both.
 */
#include "fuzz/quiet_logs.h"

#include "absl/base/log_severity.h"
#include "compat/log/globals.h"
#include "google/protobuf/stubs/logging.h"

namespace orvanta::fuzz {

void QuietLogs() {
  absl::SetMinLogLevel(absl::LogSeverityAtLeast::kInfinity);
  google::protobuf::SetLogHandler(nullptr);
}

}  // namespace orvanta::fuzz
