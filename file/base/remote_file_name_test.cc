/*
 * Tests ParseRivnetRemoteName over a table of paths, default ports and flag values. Each case
 * checks both outputs, the returned remainder, and the result with null outputs. A manually
 * advanced clock and a log sink then check that port rewrites are logged at most once per 60
 * seconds. FlagSaver restores the flag after each test.
 */
#include "file/base/remote_file_name.h"

#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "compat/log/log_sink_registry.h"
#include "gtest/gtest.h"
#include "util/task/log_lines_for_test.h"
#include "util/time/clock.h"

namespace file {
namespace {

// A clock that moves only when told to.
class ManualClock : public util::Clock {
 public:
  absl::Time TimeNow() override {
    absl::MutexLock lock(&mu_);
    return now_;
  }
  void Sleep(absl::Duration d) override { Advance(d); }
  void SleepUntil(absl::Time t) override {
    absl::MutexLock lock(&mu_);
    if (t > now_) now_ = t;
  }
  // Returns the condition's current value at once, without waiting or moving time.
  bool AwaitWithDeadline(absl::Mutex*, const absl::Condition& cond,
                         absl::Time) override {
    return cond.Eval();
  }
  void Advance(absl::Duration d) {
    absl::MutexLock lock(&mu_);
    now_ += d;
  }

 private:
  absl::Mutex mu_;
  // Starts at a fixed time so each run is repeatable.
  absl::Time now_ = absl::FromUnixSeconds(1000000);
};

// The parser's source path in the same directory. The 24 replaced characters are the length of
// "remote_file_name_test.cc". The log sink is built with this path.
std::string ParserSourceFile() {
  std::string file = __FILE__;
  return file.replace(file.rfind("remote_file_name_test.cc"), 24,
                      "remote_file_name.cc");
}

// ASSERT_TRUE here returns only from this helper, not from the calling test.
void SetReplacePort(bool on) {
  std::string error;
  ASSERT_TRUE(absl::FindCommandLineFlag("rovanet_replace_hivellet_port")
                  ->ParseFrom(on ? "true" : "false", &error))
      << error;
}

TEST(RemoteFileNameTest, SplitsHostAndPath) {
  struct Case {
    const char* path;
    int default_port;
    bool replace_port;
    // Expected host and remainder; null means the path is not a remote name.
    const char* host;  // null: the outputs stay untouched
    const char* file_name;
  };
  absl::FlagSaver saver;
  for (const Case& c : std::vector<Case>{
           {"/remote/h:4901/x", 0, true, "h:4903", "/x"},
           {"/remote/h:4901/x", 0, false, "h:4901", "/x"},
           {"/remote/h/x", 80, true, "h:80", "/x"},
           {"/remote/h:9/x", 80, true, "h:9", "/x"},
           {"/remote/h:4901/x", 80, true, "h:4903", "/x"},
           {"/remote/h:49012/x/y", 0, true, "h:49012", "/x/y"},
           {"/remote/h", 0, true, "h", ""},
           {"/remote/", 0, true, "", ""},
           {"/remote/:4901", 0, true, ":4903", ""},
           {"/remotex/h", 0, true, nullptr, nullptr},
           {"/remote", 0, true, nullptr, nullptr},
           {"/local/remote/h/x", 0, true, nullptr, nullptr},
       }) {
    SCOPED_TRACE(c.path);
    SetReplacePort(c.replace_port);
    std::string host = "unchanged", file_name = "unchanged";
    const absl::string_view rest =
        ParseRivnetRemoteName(c.path, c.default_port, &host, &file_name);
    EXPECT_EQ(host, c.host ? c.host : "unchanged");
    EXPECT_EQ(file_name, c.file_name ? c.file_name : "unchanged");
    // For non-remote paths the return value is empty, which is why null file_name maps to "".
    EXPECT_EQ(rest, c.file_name ? c.file_name : "");
    // Passing null outputs must not change the remainder that is returned.
    EXPECT_EQ(ParseRivnetRemoteName(c.path, c.default_port, nullptr, nullptr),
              rest);
  }
}

TEST(RemoteFileNameTest, PortReplacementLoggedAtMostOnceAMinute) {
  absl::FlagSaver saver;
  SetReplacePort(true);
  ManualClock clock;
  // Also resets the last-log time, so a rewrite logged by an earlier test cannot suppress the
  // first line here.
  remote_file_name_internal::SetClockForTesting(&clock);
  util::LogLineSink sink(ParserSourceFile());
  absl::AddLogSink(&sink);
  std::string host;
  auto rewrites_logged = [&] {
    ParseRivnetRemoteName("/remote/h:4901/x", 0, &host, nullptr);
    EXPECT_EQ(host, "h:4903");
    const std::vector<util::LogLine> lines = sink.Take();
    for (const util::LogLine& line : lines) {
      EXPECT_EQ(line.severity, absl::LogSeverity::kError);
      EXPECT_EQ(line.text,
                "Replacing deprecated Hivellet RovanetServer port (4901) with "
                "logmanager port (4903)");
    }
    return lines.size();
  };
  // The first rewrite always logs because the timestamp is still the sentinel.
  EXPECT_EQ(rewrites_logged(), 1u);
  clock.Advance(absl::Seconds(59));
  // 59s is below the 60s interval, so the rewrite is not logged.
  EXPECT_EQ(rewrites_logged(), 0u);
  clock.Advance(absl::Seconds(1));
  // At exactly 60s the interval has elapsed (>=), so this logs, and the immediate next call does
  // not.
  EXPECT_EQ(rewrites_logged(), 1u);
  EXPECT_EQ(rewrites_logged(), 0u);
  absl::RemoveLogSink(&sink);
  // Null restores the real clock for later tests.
  remote_file_name_internal::SetClockForTesting(nullptr);
}

}  // namespace
}  // namespace file
