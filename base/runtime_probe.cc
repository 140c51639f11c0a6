// Reports what the runtime fixed at load, for tests that run it in a child
// process with a chosen environment. Values go to stdout, log lines to
// stderr.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/flags/declare.h"
#include "base/commandlineflags.h"
#include "base/log_config.h"
#include "compat/log/globals.h"
#include "compat/log/log.h"

// Runs one probe chosen by argv[1]: flag values next to the stderr threshold in effect, a regular
// and a raw log line, raw lines at out-of-range severities, an int32 taken from the environment,
// or the deadlock-detection flag. A known command returns 0 and an unknown one returns 2. The
// flags declared here are defined elsewhere and only read.
ABSL_DECLARE_FLAG(bool, logtostderr);
ABSL_DECLARE_FLAG(bool, alsologtostderr);
ABSL_DECLARE_FLAG(int, stderrthreshold);
ABSL_DECLARE_FLAG(std::string, log_dir);
ABSL_DECLARE_FLAG(int32_t, synch_deadlock_detection);

int main(int argc, char** argv) {
  // With no argument the command is empty, matches nothing and takes the error branch.
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "flags") {
    // The raw flags are printed beside absl::StderrThreshold() so that a test can compare what was
    // set with what the logger uses.
    std::printf("logtostderr=%d alsologtostderr=%d stderrthreshold=%d "
                "threshold=%d log_to_files=%d log_dir=%s\n",
                absl::GetFlag(FLAGS_logtostderr),
                absl::GetFlag(FLAGS_alsologtostderr),
                absl::GetFlag(FLAGS_stderrthreshold),
                static_cast<int>(absl::StderrThreshold()),
                base_logging::LogToFilesEnabled(),
                absl::GetFlag(FLAGS_log_dir).c_str());
    LOG(INFO) << "probe info line";
  } else if (command == "raw") {
    ABSL_RAW_LOG(INFO, "probe raw line %d", 7);
  } else if (command == "internal") {
    // Severities 5 and -1 lie outside absl::LogSeverity's named values, 0 (info) to 3 (fatal), so
    // these two calls show how the raw logger handles unknown severities.
    absl::raw_logging_internal::internal_log_function(
        static_cast<absl::LogSeverity>(5), "a/b/five.cc", 5, "severity five");
    absl::raw_logging_internal::internal_log_function(
        static_cast<absl::LogSeverity>(-1), "minus.cc", 1, "severity minus");
  } else if (command == "int32env") {
    std::printf("value=%d\n", Int32FromEnv("ORV_PROBE_INT", 7));
  } else if (command == "deadlock") {
    std::printf("synch_deadlock_detection=%d\n",
                absl::GetFlag(FLAGS_synch_deadlock_detection));
  } else {
    std::fprintf(stderr, "unknown command '%s'\n", command.c_str());
    // 2 separates a usage error from a probe that ran.
    return 2;
  }
  return 0;
}
