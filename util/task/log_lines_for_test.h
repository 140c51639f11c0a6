#ifndef UTIL_TASK_LOG_LINES_FOR_TEST_H_
#define UTIL_TASK_LOG_LINES_FOR_TEST_H_

// Test helper: collects the log lines written from one source file while a
// test runs.

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/base/thread_annotations.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/log_entry.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"
#include "gtest/gtest.h"

namespace util {

struct LogLine {
  absl::LogSeverity severity;
  std::string text;
  int verbosity;
  int line;
};

class LogLineSink : public absl::LogSink {
 public:
  // Keeps only lines attributed to `file` (a __FILE__ value).
  explicit LogLineSink(absl::string_view file) : file_(RootRelative(file)) {}

  void Send(const absl::LogEntry& entry) override {
    if (RootRelative(entry.source_filename()) != file_) return;
    absl::MutexLock lock(&mu_);
    lines_.push_back({entry.log_severity(), std::string(entry.text_message()),
                      entry.verbosity(), entry.source_line()});
  }
  // The lines since the last call.
  std::vector<LogLine> Take() {
    absl::MutexLock lock(&mu_);
    return std::exchange(lines_, {});
  }

 private:
  // The same file can be named absolutely or relative to the build
  // directory (a compiler cache rewrites paths, but not those a unity batch
  // includes): compare the path below the source root.
  static std::string RootRelative(absl::string_view path) {
    const char* root = std::getenv("ORV_SOURCE_DIR");
    if (root != nullptr && *root != '\0') {
      const std::string prefix = absl::StrCat(root, "/");
      if (absl::StartsWith(path, prefix)) path.remove_prefix(prefix.size());
    }
    while (absl::ConsumePrefix(&path, "../") ||
           absl::ConsumePrefix(&path, "./")) {
    }
    return std::string(path);
  }

  const std::string file_;
  absl::Mutex mu_;
  std::vector<LogLine> lines_ ABSL_GUARDED_BY(mu_);
};

// A fixture whose `sink_` sees every line of the test's source file.
template <const char* kFile>
class LogLinesTest : public ::testing::Test {
 protected:
  void SetUp() override { absl::AddLogSink(&sink_); }
  void TearDown() override { absl::RemoveLogSink(&sink_); }
  LogLineSink sink_{kFile};
};

}  // namespace util

#endif  // UTIL_TASK_LOG_LINES_FOR_TEST_H_
