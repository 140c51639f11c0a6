/*
 * Exercises the logging and CHECK macros through a registered sink that records every line it
 * receives. The fixture adds that sink in SetUp and removes it in TearDown, so each test sees only
 * the lines it logged itself. Tests that change process-wide settings, such as the minimum level
 * or the verbosity levels, put them back before they assert. Death tests run the fatal paths in a
 * child process and match its stderr against regular expressions.
 */
#include "compat/log/log.h"

#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"
#include "compat/log/globals.h"
#include "compat/log/log_sink_registry.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Guarded by a mutex because the sink contract allows Send() to run on many threads at once.
class CollectingSink : public absl::LogSink {
 public:
  void Send(const absl::LogEntry& entry) override {
    absl::MutexLock lock(&mu_);
    lines_.emplace_back(entry.text_message_with_prefix_and_newline());
    messages_.emplace_back(entry.text_message());
    severities_.push_back(entry.log_severity());
  }
  // Returns a copy taken under the lock, so the caller can index it after the lock is released.
  std::vector<std::string> lines() {
    absl::MutexLock lock(&mu_);
    return lines_;
  }
  std::vector<std::string> messages() {
    absl::MutexLock lock(&mu_);
    return messages_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> messages_ ABSL_GUARDED_BY(mu_);
  std::vector<absl::LogSeverity> severities_ ABSL_GUARDED_BY(mu_);
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { absl::AddLogSink(&sink_); }
  void TearDown() override { absl::RemoveLogSink(&sink_); }
  CollectingSink sink_;
};

TEST_F(LogTest, LinePrefixHasFixedLayout) {
  LOG(WARNING) << "hello " << 42;
  ASSERT_EQ(sink_.lines().size(), 1u);
  // Letter, "0000 00:00:", epoch seconds, micros, tid in 7 columns, file:line.
  EXPECT_THAT(sink_.lines()[0],
              MatchesRegex("W0000 00:00:[0-9]{10,}\\.[0-9]{6} [ 0-9]{7} "
                           "log_test\\.cc:[0-9]+\\] hello 42\n"));
  // text_message() drops both the prefix and the trailing newline that lines() keeps.
  EXPECT_THAT(sink_.messages(), ElementsAre("hello 42"));
}

// Traced cases: 5000001 micros prints as "05.000001", so seconds have at least two digits; tid 7
// is right-aligned in seven columns; "a/b/file.cc" is reduced to its base name; severity 9 has no
// letter of its own and prints as 'U'.
TEST_F(LogTest, FormatLogPrefixTable) {
  struct Case {
    absl::LogSeverity severity;
    std::int64_t micros;
    int tid;
    const char* file;
    int line;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {absl::LogSeverity::kInfo, 1702450000123456, 12345, "a/b/file.cc", 12,
            "I0000 00:00:1702450000.123456   12345 file.cc:12] "},
           {absl::LogSeverity::kError, 5000001, 7, "x.cc", 1,
            "E0000 00:00:05.000001       7 x.cc:1] "},
           {static_cast<absl::LogSeverity>(9), 0, 1, "y.cc", 2,
            "U0000 00:00:00.000000       1 y.cc:2] "},
       }) {
    SCOPED_TRACE(c.expected);
    char buf[256];
    // The result is built from the returned count n, so the check does not depend on a terminator
    // in buf.
    std::size_t n = absl::log_internal::FormatLogPrefix(
        c.severity, absl::FromUnixMicros(c.micros), c.tid, c.file, c.line, buf,
        sizeof(buf));
    EXPECT_EQ(std::string(buf, n), c.expected);
  }
}

TEST_F(LogTest, PrefixIsCutWhenBufferIsShort) {
  char buf[40];
  // The result is 39 bytes in a 40-byte buffer: only "f" of the file name fits, and ":12] " is
  // dropped.
  std::size_t n = absl::log_internal::FormatLogPrefix(
      absl::LogSeverity::kInfo, absl::FromUnixMicros(1702450000123456), 12345,
      "file.cc", 12, buf, sizeof(buf));
  // 38 bytes up to the file name; fewer than 14 left, so no line number.
  EXPECT_EQ(std::string(buf, n), "I0000 00:00:1702450000.123456   12345 f");
}

// 4 threads × 50 lines must yield 200 lines; the threads are joined before counting so none are
// still logging.
TEST_F(LogTest, SinkSeesEveryLineFromEveryThread) {
  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kLines; ++i) LOG(INFO) << "line " << i;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink_.lines().size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(LogTest, MinLogLevelDropsLowerLines) {
  absl::SetMinLogLevel(absl::LogSeverityAtLeast::kError);
  LOG(INFO) << "dropped";
  LOG(WARNING) << "dropped";
  LOG(ERROR) << "kept";
  absl::SetMinLogLevel(absl::LogSeverityAtLeast::kInfo);
  EXPECT_THAT(sink_.messages(), ElementsAre("kept"));
}

// Each macro is a separate site with its own counter. Every 3rd of 7 passes logs i = 0, 3 and 6;
// the first 2 of 5 log 0 and 1; with a 3600-second interval only the first pass logs.
TEST_F(LogTest, StatefulMacrosCountPerSite) {
  for (int i = 0; i < 7; ++i) LOG_EVERY_N(INFO, 3) << "every " << i;
  for (int i = 0; i < 5; ++i) LOG_FIRST_N(INFO, 2) << "first " << i;
  for (int i = 0; i < 3; ++i) LOG_EVERY_N_SEC(INFO, 3600) << "sec " << i;
  EXPECT_THAT(sink_.messages(), ElementsAre("every 0", "every 3", "every 6",
                                            "first 0", "first 1", "sec 0"));
}

// Trace: at global level 0, VLOG(1) is off; at global 1, VLOG(1) logs and VLOG(2) does not. The
// pattern "log_te?t=3" matches this file, so VLOG(3) logs; with only "other=5", VLOG(3) exceeds
// the global 1 and is dropped.
TEST_F(LogTest, VlogFollowsGlobalAndModuleLevels) {
  VLOG(1) << "off";
  absl::SetGlobalVLogLevel(1);
  VLOG(1) << "global";
  VLOG(2) << "off";
  absl::UpdateVModule("log_te?t=3");
  VLOG(3) << "module";
  absl::UpdateVModule("other=5");
  VLOG(3) << "off";
  absl::UpdateVModule("");
  absl::SetGlobalVLogLevel(0);
  EXPECT_THAT(sink_.messages(), ElementsAre("global", "module"));
}

TEST_F(LogTest, LevelAndLocationOverrides) {
  // AtLocation replaces both file and line, and the prefix shows only the base name "other.cc".
  LOG(LEVEL(absl::LogSeverity::kError)).AtLocation("some/dir/other.cc", 77)
      << "moved";
  ASSERT_EQ(sink_.lines().size(), 1u);
  EXPECT_THAT(sink_.lines()[0], MatchesRegex("E.* other\\.cc:77\\] moved\n"));
}

TEST_F(LogTest, ToSinkOnlySkipsRegisteredSinks) {
  CollectingSink only;
  LOG(INFO).ToSinkOnly(&only) << "private";
  EXPECT_THAT(only.messages(), ElementsAre("private"));
  EXPECT_TRUE(sink_.messages().empty());
}

// Logs from inside Send(), which the sink contract sends to stderr only; calls is a plain int
// because this test logs from one thread.
class LoggingSink : public absl::LogSink {
 public:
  void Send(const absl::LogEntry&) override {
    ++calls;
    LOG(INFO) << "from inside a sink";
  }
  int calls = 0;
};

TEST_F(LogTest, LineLoggedBySinkDoesNotReenterSinks) {
  LoggingSink sink;
  absl::AddLogSink(&sink);
  LOG(INFO) << "outer";
  absl::RemoveLogSink(&sink);
  // A single call proves that the nested line did not come back into this sink, and sink_ shows
  // that it did not reach the other registered sink either.
  EXPECT_EQ(sink.calls, 1);
  EXPECT_THAT(sink_.messages(), ElementsAre("outer"));
}

TEST_F(LogTest, ConditionalMacrosBindElseToCaller) {
  bool taken = false;
  // Without the switch in the macro, this else would bind to the macro's own conditional and taken
  // would stay false.
  if (false)
    LOG(INFO) << "never";
  else
    taken = true;
  EXPECT_TRUE(taken);
  LOG_IF(INFO, false) << "never";
  EXPECT_TRUE(sink_.lines().empty());
}

TEST(CheckDeathTest, FailedCheckWritesTextAndEnds) {
  int a = 3, b = 4;
  EXPECT_DEATH(CHECK_EQ(a, b) << "extra",
               "Check failed: a == b \\(3 vs. 4\\) extra");
  EXPECT_DEATH(CHECK(a > b) << "why", "Check failed: a > b why");
  EXPECT_DEATH(CHECK_OK(absl::NotFoundError("gone")),
               "Check failed: .* is OK \\(NOT_FOUND: gone\\)");
  EXPECT_DEATH(LOG(FATAL) << "fatal text", "fatal text");
  const char* null_text = nullptr;
  // A null char pointer is printed as "(null)" in the failure text.
  EXPECT_DEATH(CHECK_NE(null_text, nullptr), "\\(\\(null\\) vs. nullptr\\)");
}

TEST(CheckDeathTest, FatalLinePrintsStackTraceAndHookSeesIt) {
  EXPECT_DEATH(
      {
        absl::log_internal::SetFatalMessageHook(+[](const absl::LogEntry& e) {
          absl::log_internal::WriteToStderr("hook saw: ");
          absl::log_internal::WriteToStderr(e.text_message());
          absl::log_internal::WriteToStderr("\n");
        });
        LOG(FATAL) << "boom";
      },
      "hook saw: boom(.|\n)*\\*\\*\\* Check failure stack trace: \\*\\*\\*");
}

TEST(CheckTest, PassingChecksEvaluateOperandsOnce) {
  int calls = 0;
  auto next = [&] { return ++calls; };
  CHECK_EQ(next(), 1);
  CHECK(next() == 2);
  DCHECK_GE(3, 2);
  // 2 proves each passing CHECK evaluated its operand exactly once; the DCHECK_GE uses constants
  // and leaves calls alone.
  EXPECT_EQ(calls, 2);
}

}  // namespace
