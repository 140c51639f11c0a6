/*
 * Tests the logging configuration from two sides: by spawning a probe executable with a controlled
 * environment and checking its output, and by driving flags, setters and fatal hooks inside the
 * test process. RunProbe gives the child only the case's variables plus inherited sanitizer
 * settings, drains its stdout and stderr through pipes, and reaps it for the exit code. Settings
 * read from the environment at load can only be varied this way, one process per case. In-process
 * tests wrap flag changes in FlagSaver, and the death tests run the fatal paths in a gtest child
 * process.
 */
#include "base/log_config.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/process_state.h"
#include "compat/log/globals.h"
#include "compat/log/log.h"
#include "compat/log/log_sink_registry.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Declares flags defined by the logging library so these tests can set and read them directly.
ABSL_DECLARE_FLAG(int, minloglevel);
ABSL_DECLARE_FLAG(bool, log_prefix);
ABSL_DECLARE_FLAG(std::string, log_backtrace_at);
ABSL_DECLARE_FLAG(int, v);
ABSL_DECLARE_FLAG(std::string, vmodule);

// The test process's own environment, which RunProbe scans for sanitizer variables to pass on.
extern char** environ;

namespace base_logging {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct ProbeResult {
  int pid = 0;
  // Stays -1 when the child did not exit normally, for example when a signal killed it.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads until read returns 0 at end of file or -1 on error, keeping what came before, then closes
// `fd`; end of file comes only once every write end is closed.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, n);
  ::close(fd);
  return text;
}

// Runs the probe with only `env` (plus the sanitizer settings) set.
ProbeResult RunProbe(const std::string& command,
                     const std::vector<std::string>& env) {
  // A copy whose strings stay alive and writable, so data() can fill envp until the spawn
  // completes.
  std::vector<std::string> env_strings = env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Only variables starting with ASAN_, UBSAN_ or TSAN_ are inherited; any setting the probe
    // reads is absent unless the case lists it.
    if (std::strncmp(*e, "ASAN_", 5) == 0 || std::strncmp(*e, "UBSAN_", 6) == 0 ||
        std::strncmp(*e, "TSAN_", 5) == 0) {
      env_strings.push_back(*e);
    }
  }
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  // With close-on-exec set, only the duplicates placed on descriptors 1 and 2 remain open in the
  // child after exec.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The probe executable's path; argv[1] is the command that selects what the probe does.
  std::string path = ORV_RUNTIME_PROBE;
  std::vector<char*> argv = {path.data(), const_cast<char*>(command.c_str()),
                             nullptr};
  ProbeResult result;
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(),
                        envp.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  result.pid = pid;
  result.out = ReadAll(out[0]);
  result.err = ReadAll(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // For example, a child killed by SIGABRT yields -1 here, not 134.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(LogConfigTest, InfoLineHasExactPrefixOnStderr) {
  ProbeResult r = RunProbe("flags", {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The kernel thread id of the main thread is the process id.
  std::string tid = std::to_string(r.pid);
  // The thread id is right-aligned in seven columns: pid 4321 becomes three spaces then 4321.
  EXPECT_THAT(r.err,
              MatchesRegex(absl::StrCat(
                  "I0000 00:00:[0-9]{10,}\\.[0-9]{6} ",
                  std::string(7 - tid.size(), ' '), tid,
                  " runtime_probe\\.cc:[0-9]+\\] probe info line\n")));
}

TEST(LogConfigTest, EnvironmentDefaults) {
  struct Case {
    std::vector<std::string> env;
    const char* flags;
    const char* error;  // Substring of the only extra stderr line, or "".
  };
  // The "flags" command prints one stdout line of values. In every case threshold equals
  // stderrthreshold, and log_to_files is 1 exactly when logtostderr is 0. Names are accepted as
  // well as numbers: WARNING gives 1. An empty TAVORO_LOG_DIR falls back to TEST_TMPDIR.
  for (const Case& c : std::vector<Case>{
           {{}, "logtostderr=1 alsologtostderr=1 stderrthreshold=0 threshold=0 "
                "log_to_files=0 log_dir=", ""},
           {{"TAVORO_LOGTOSTDERR=0", "TAVORO_ALSOLOGTOSTDERR=0",
             "TAVORO_STDERRTHRESHOLD=3"},
            "logtostderr=0 alsologtostderr=0 stderrthreshold=3 threshold=3 "
            "log_to_files=1 log_dir=", ""},
           {{"TAVORO_LOGTOSTDERR=false", "TAVORO_ALSOLOGTOSTDERR=no",
             "TAVORO_STDERRTHRESHOLD=WARNING"},
            "logtostderr=0 alsologtostderr=0 stderrthreshold=1 threshold=1 "
            "log_to_files=1 log_dir=", ""},
           // The threshold variable is not read while a boolean is true.
           {{"TAVORO_LOGTOSTDERR=0", "TAVORO_STDERRTHRESHOLD=loud"},
            "logtostderr=0 alsologtostderr=1 stderrthreshold=0 threshold=0 "
            "log_to_files=1 log_dir=", ""},
           {{"TAVORO_LOG_DIR=", "TEST_TMPDIR=/tmp/t"},
            "logtostderr=1 alsologtostderr=1 stderrthreshold=0 threshold=0 "
            "log_to_files=0 log_dir=/tmp/t", ""},
           {{"TAVORO_LOG_DIR=/logs", "TEST_TMPDIR=/tmp/t"},
            "logtostderr=1 alsologtostderr=1 stderrthreshold=0 threshold=0 "
            "log_to_files=0 log_dir=/logs", ""},
           // Malformed values keep the built-in defaults and say so.
           {{"TAVORO_LOGTOSTDERR=maybe"},
            "logtostderr=1 alsologtostderr=1 stderrthreshold=0 threshold=0 "
            "log_to_files=0 log_dir=",
            "flags.cc:71] Check absl::ParseFlag(val, &dflt, &err) failed: "},
           {{"TAVORO_LOGTOSTDERR=0", "TAVORO_ALSOLOGTOSTDERR=0",
             "TAVORO_STDERRTHRESHOLD=loud"},
            "logtostderr=0 alsologtostderr=0 stderrthreshold=2 threshold=2 "
            "log_to_files=1 log_dir=",
            "flags.cc:96] Check absl::ParseFlag(env, &value, &err) failed: "
            "Invalid TAVORO_STDERRTHRESHOLD value: "},
       }) {
    // Labels any failure with the case's environment.
    SCOPED_TRACE(absl::StrJoin(c.env, " "));
    ProbeResult r = RunProbe("flags", c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, absl::StrCat(c.flags, "\n"));
    std::vector<std::string> lines =
        absl::StrSplit(r.err, '\n', absl::SkipEmpty());
    // Whatever the threshold says, the info line reaches stderr.
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("] probe info line"));
    // An empty `error` means the info line must be stderr's only line; otherwise exactly one error
    // line, with the E severity and zeroed prefix, precedes it.
    if (*c.error == '\0') {
      EXPECT_EQ(lines.size(), 1u) << r.err;
    } else {
      ASSERT_EQ(lines.size(), 2u) << r.err;
      EXPECT_THAT(lines[0], MatchesRegex("E0000 00:00:.*"));
      EXPECT_THAT(lines[0], HasSubstr(c.error));
    }
  }
}

TEST(LogConfigTest, RawAndInternalLinesUseThePrefix) {
  ProbeResult raw = RunProbe("raw", {});
  EXPECT_THAT(raw.err, MatchesRegex("I0000 00:00:[0-9]+\\.[0-9]{6} [ 0-9]{7} "
                                    "runtime_probe\\.cc:[0-9]+\\] RAW: probe "
                                    "raw line 7\n"));
  // Severity 5 is clamped to error, -1 to info.
  ProbeResult internal = RunProbe("internal", {});
  EXPECT_THAT(internal.err,
              MatchesRegex("E0000 [^\n]* five\\.cc:5\\] severity five\n"
                           "I0000 [^\n]* minus\\.cc:1\\] severity minus\n"));
}

// Environment integers are read at load by other libraries too; a bad one
// must not end the process.
TEST(Int32FromEnvTest, ParsesOrKeepsDefault) {
  struct Case {
    std::vector<std::string> env;
    const char* out;
    const char* err;
  };
  // The default is 7. -2147483648, the smallest int32, is accepted; 2147483648, one past the
  // largest, and 12x are rejected and keep 7, with one E line and exit code 0.
  for (const Case& c : std::vector<Case>{
           {{}, "value=7\n", ""},
           {{"ORV_PROBE_INT=12"}, "value=12\n", ""},
           {{"ORV_PROBE_INT=-2147483648"}, "value=-2147483648\n", ""},
           {{"ORV_PROBE_INT=12x"}, "value=7\n",
            "] error parsing env variable 'ORV_PROBE_INT' with value '12x'\n"},
           {{"ORV_PROBE_INT=2147483648"}, "value=7\n",
            "] error parsing env variable 'ORV_PROBE_INT' with value "
            "'2147483648'\n"},
       }) {
    SCOPED_TRACE(absl::StrJoin(c.env, " "));
    ProbeResult r = RunProbe("int32env", c.env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    if (*c.err == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, MatchesRegex("E0000 [^\n]*\n"));
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
  }
}

TEST(DeadlockDetectionTest, ReportsByDefaultAndHonoursEnvironment) {
  struct Case {
    std::vector<std::string> env;
    const char* out;
  };
  // Unset and malformed both give 1, and 2 is kept as given rather than reduced to 0 or 1.
  for (const Case& c : std::vector<Case>{
           {{}, "synch_deadlock_detection=1\n"},
           {{"TAVORO_SYNCH_DEADLOCK_DETECTION=abc"}, "synch_deadlock_detection=1\n"},
           {{"TAVORO_SYNCH_DEADLOCK_DETECTION=0"}, "synch_deadlock_detection=0\n"},
           {{"TAVORO_SYNCH_DEADLOCK_DETECTION=2"}, "synch_deadlock_detection=2\n"},
       }) {
    SCOPED_TRACE(absl::StrJoin(c.env, " "));
    ProbeResult r = RunProbe("deadlock", c.env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");  // Silent, even for a malformed value.
  }
}

TEST(LogConfigTest, FatalMessageBufferKeeps510BytesAndOneNewline) {
  struct Case {
    std::string text;  // Line text with prefix and newline.
    std::string kept;
  };
  const std::string long_line(600, 'x');
  // Each call replaces the whole buffer: the short case after the 600-byte one shows no leftover
  // bytes. 510 kept bytes, a newline and the NUL fill all 512.
  for (const Case& c : std::vector<Case>{
           {long_line + "\n", std::string(510, 'x') + "\n"},
           {"F0 msg\n", "F0 msg\n"},
           {"F0 msg\n\n", "F0 msg\n"},  // The message ended in a newline.
           {"\n", "\n"},
           {"", "\n"},
       }) {
    logging_internal::RecordFatalMessage(c.text);
    EXPECT_EQ(std::string(logging_internal::fatal_message), c.kept);
  }
}

TEST(LogConfigTest, BacktraceLocationParsing) {
  absl::FlagSaver saver;
  struct Case {
    const char* value;
    bool set;
  };
  for (const Case& c : std::vector<Case>{
           {"foo.cc:12", true},
           {"", false},
           {"foo.cc", false},
           {"foo.cc:twelve", false},
       }) {
    SCOPED_TRACE(c.value);
    // Setting a valid location first proves that each rejected value clears it rather than leaving
    // the earlier one in force.
    absl::SetFlag(&FLAGS_log_backtrace_at, "foo.cc:12");
    absl::SetFlag(&FLAGS_log_backtrace_at, c.value);
    EXPECT_EQ(absl::log_internal::ShouldLogBacktraceAt("foo.cc", 12), c.set);
  }
}

TEST(LogConfigTest, FlagsDriveTheFacility) {
  absl::FlagSaver saver;
  // minloglevel 2 maps to kError.
  absl::SetFlag(&FLAGS_minloglevel, 2);
  EXPECT_EQ(absl::MinLogLevel(), absl::LogSeverityAtLeast::kError);
  absl::SetFlag(&FLAGS_minloglevel, 0);
  EXPECT_FALSE(VLOG_IS_ON(1));
  absl::SetFlag(&FLAGS_v, 1);
  EXPECT_TRUE(VLOG_IS_ON(1));
  EXPECT_FALSE(VLOG_IS_ON(2));
  // The ? wildcard matches this file's base name, raising the level to 3 for this file while v
  // stays 1 elsewhere.
  absl::SetFlag(&FLAGS_vmodule, "log_config_te?t=3");
  EXPECT_TRUE(VLOG_IS_ON(3));
  absl::SetFlag(&FLAGS_vmodule, "");
  absl::SetFlag(&FLAGS_v, 0);
  EXPECT_FALSE(VLOG_IS_ON(1));
}

// Each setter call is written back into its flag by a listener, so the flags read back 1 and
// false, then 0.
TEST(LogConfigTest, GlobalsListenerMirrorsSettersIntoFlags) {
  absl::FlagSaver saver;
  absl::SetMinLogLevel(absl::LogSeverityAtLeast::kWarning);
  absl::EnableLogPrefix(false);
  EXPECT_EQ(absl::GetFlag(FLAGS_minloglevel), 1);
  EXPECT_FALSE(absl::GetFlag(FLAGS_log_prefix));
  absl::SetMinLogLevel(absl::LogSeverityAtLeast::kInfo);
  absl::EnableLogPrefix(true);
  EXPECT_EQ(absl::GetFlag(FLAGS_minloglevel), 0);
}

// Reports, from the dying process, what the fatal hook left behind.
class DyingReporter : public absl::LogSink {
 public:
  // Writes straight to stderr, since the process aborts once the fatal line has been sent;
  // fatal_message is already filled when sinks receive the entry.
  void Send(const absl::LogEntry& entry) override {
    if (entry.log_severity() != absl::LogSeverity::kFatal) return;
    std::string report =
        absl::StrCat("dying=", base::ProcessIsDying(), " buffer=[",
                     logging_internal::fatal_message, "]\n");
    absl::log_internal::WriteToStderr(report);
  }
};

// The expected output requires the report, holding the full prefixed line and its newline, to come
// before the stack-trace header. The sink is static because it must stay registered until the
// process dies.
TEST(LogConfigDeathTest, FatalLineMarksDyingAndKeepsText) {
  EXPECT_DEATH(
      {
        static DyingReporter reporter;
        absl::AddLogSink(&reporter);
        LOG(FATAL) << "the end";
      },
      "dying=1 buffer=\\[F0000 00:00:[^\n]*log_config_test.cc:[0-9]+\\] the "
      "end\n\\]\n(.|\n)*\\*\\*\\* Check failure stack trace: \\*\\*\\*");
}

// Expects the prefix, the RAW: marker and at least one "    @ " frame line, then death by SIGABRT.
TEST(LogConfigDeathTest, RawFatalDumpsStackAndAborts) {
  EXPECT_EXIT(ABSL_RAW_LOG(FATAL, "raw end %d", 1),
              ::testing::KilledBySignal(SIGABRT),
              "F0000 [^\n]*\\] RAW: raw end 1\n    @ [^\n]*\n");
}

}  // namespace
}  // namespace base_logging
