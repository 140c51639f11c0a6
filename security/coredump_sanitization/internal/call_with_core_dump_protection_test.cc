/*
 * Checks that setting the sanitization flag to true logs one error from the flag's source file
 * instead of ending the process, and that setting it back to false logs nothing. The FlagSaver
 * restores the flag when the test ends.
 */
#include "security/coredump_sanitization/internal/call_with_core_dump_protection.h"

#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "gtest/gtest.h"
#include "util/task/log_lines_for_test.h"

namespace {

// Derives the flag's .cc path from this file's path. 38 is the length of the replaced test file
// name, and the result is the path handed to the sink.
std::string FlagSourceFile() {
  std::string file = __FILE__;
  return file.replace(file.rfind("call_with_core_dump_protection_test.cc"), 38,
                      "call_with_core_dump_protection.cc");
}

TEST(CoreRegisterSanitizationTest, EnablingIsReportedAndTheProcessLives) {
  absl::FlagSaver saver;
  util::LogLineSink sink(FlagSourceFile());
  absl::AddLogSink(&sink);
  absl::SetFlag(&FLAGS_core_register_sanitization_enabled, true);
  std::vector<util::LogLine> lines = sink.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kError);
  EXPECT_EQ(lines[0].text,
            "Register sanitization is not supported on this platform");
  absl::SetFlag(&FLAGS_core_register_sanitization_enabled, false);
  EXPECT_TRUE(sink.Take().empty());
  absl::RemoveLogSink(&sink);
}

}  // namespace
