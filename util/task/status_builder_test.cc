/*
 * Exercises util::StatusBuilder end to end. Each test builds a status through a builder, finishes
 * it by converting to absl::Status, absl::StatusOr or an adaptor result, and checks the code and
 * message. Log output is read back through the fixture's sink_.Take() after each finish, so each
 * check sees the lines of the finishes just before it. Builders are given ABSL_LOC, so logged
 * lines and the per-site counters of LogEveryNth and LogAtMostEvery are keyed to the line of each
 * builder expression.
 */
#include "util/task/status_builder.h"

#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "compat/log/globals.h"
#include "compat/source_location.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/error_space.h"
#include "util/task/log_lines_for_test.h"
#include "util/task/status.h"

namespace util {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// A string literal cannot be a template argument, so the file name is kept in a namespace-scope
// constexpr array whose address the fixture template can take.
constexpr char kThisFile[] = __FILE__;
using StatusBuilderTest = LogLinesTest<kThisFile>;

// An OK builder ignores the logging mode, the stack-trace request and the streamed text, so the
// result is OK and no line is logged.
TEST_F(StatusBuilderTest, OkBuilderStaysOkAndLogsNothing) {
  absl::Status status = StatusBuilder(absl::OkStatus(), ABSL_LOC)
                            .LogAt(absl::LogSeverity::kError)
                            .AddStackTrace()
                        << "ignored";
  EXPECT_TRUE(status.ok());
  EXPECT_THAT(sink_.Take(), IsEmpty());
}

// Case pairs each factory, called through a plain function pointer, with the code it must give; no
// logging mode is set, so the sink must stay empty.
TEST_F(StatusBuilderTest, ErrorBuildersHaveTheirCodeAndEmptyMessage) {
  struct Case {
    StatusBuilder (*make)(absl::SourceLocation);
    absl::StatusCode code;
  };
  for (const Case& c : std::vector<Case>{
           {CancelledErrorBuilder, absl::StatusCode::kCancelled},
           {UnknownErrorBuilder, absl::StatusCode::kUnknown},
           {InvalidArgumentErrorBuilder, absl::StatusCode::kInvalidArgument},
           {NotFoundErrorBuilder, absl::StatusCode::kNotFound},
           {AlreadyExistsErrorBuilder, absl::StatusCode::kAlreadyExists},
           {FailedPreconditionErrorBuilder,
            absl::StatusCode::kFailedPrecondition},
           {InternalErrorBuilder, absl::StatusCode::kInternal},
           {UnavailableErrorBuilder, absl::StatusCode::kUnavailable},
       }) {
    // Labels any failure with the code's name, since all eight cases share the loop body.
    SCOPED_TRACE(absl::StatusCodeToString(c.code));
    absl::Status status = c.make(ABSL_LOC);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), "");
  }
  EXPECT_THAT(sink_.Take(), IsEmpty());
}

// Style is a local plain enum, so it streams into StrCat as 0, 1 or 2 for the trace. Annotate is
// the builder's default, so only the other two styles need a call. With old message 'old' and
// empty text the stream exists but adds nothing, so annotate gives 'old' and not 'old; '.
TEST_F(StatusBuilderTest, JoinStyles) {
  enum Style { kAnnotate, kAppend, kPrepend };
  struct Case {
    Style style;
    const char* old_message;
    const char* text;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {kAnnotate, "", "text", "text"},
           {kAnnotate, "old", "text", "old; text"},
           {kAnnotate, "old", "", "old"},
           {kAppend, "old", "text", "oldtext"},
           {kAppend, "", "text", "text"},
           {kPrepend, "old", "text: ", "text: old"},
           {kPrepend, "old", "", "old"},
       }) {
    SCOPED_TRACE(absl::StrCat(c.style, " '", c.old_message, "' '", c.text, "'"));
    StatusBuilder builder(absl::NotFoundError(c.old_message), ABSL_LOC);
    if (c.style == kAppend) builder.UseAppendStyle();
    if (c.style == kPrepend) builder.UsePrependStyle();
    // std::move picks the rvalue conversion, which finishes the builder; joining never changes the
    // code.
    absl::Status status = std::move(builder << c.text);
    EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(status.message(), c.expected);
  }
}

// The base is built as an unknown error but carries an error space and ENOENT, and the joined
// status is expected to report not found. Both the test payload and the error-space payload must
// survive either join style. Without UsePrependStyle the join is annotate, so the text follows
// 'gone; '.
TEST_F(StatusBuilderTest, JoiningKeepsSpacePayloadsAndCanonicalCode) {
  absl::Status base = SetErrorSpaceAndCode(absl::UnknownError("gone"),
                                           PosixErrorSpace(), ENOENT);
  base.SetPayload("test/key", absl::Cord("value"));
  for (bool prepend : {false, true}) {
    StatusBuilder builder(base, ABSL_LOC);
    if (prepend) builder.UsePrependStyle();
    absl::Status status = std::move(builder << "ctx: ");
    EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(status.message(), prepend ? "ctx: gone" : "gone; ctx: ");
    EXPECT_EQ(status.GetPayload("test/key"), absl::Cord("value"));
    EXPECT_EQ(status.GetPayload(status_internal::kErrorSpaceUrl),
              base.GetPayload(status_internal::kErrorSpaceUrl));
  }
}

// std::hex stays on the stream, so 255 prints as ff. std::endl goes through the manipulator
// overload and adds the final newline, and the plain enum prints as its value 3.
TEST_F(StatusBuilderTest, StreamsAnyStreamableValue) {
  enum Plain { kThree = 3 };
  absl::Status status = InternalErrorBuilder(ABSL_LOC)
                        << "a" << std::string("b") << absl::string_view("c")
                        << ' ' << 42 << ' ' << 1.5 << ' ' << kThree << ' '
                        << std::hex << 255 << std::endl;
  EXPECT_EQ(status.message(), "abc 42 1.5 3 ff\n");
}

// The logged line carries the builder's location rather than the finish site, and its text is the
// full status string including payloads.
TEST_F(StatusBuilderTest, LogAtWritesOneLineAtTheBuilderLocation) {
  const absl::SourceLocation location = ABSL_LOC;
  absl::Status status = InternalErrorBuilder(location)
                            .LogAt(absl::LogSeverity::kWarning)
                        << "broken";
  std::vector<LogLine> lines = sink_.Take();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kWarning);
  EXPECT_EQ(lines[0].line, static_cast<int>(location.line()));
  EXPECT_EQ(lines[0].text,
            status.ToString(absl::StatusToStringMode::kWithEverything));
  EXPECT_THAT(lines[0].text, HasSubstr("INTERNAL: broken"));
}

// Severities are cast from ints: 7 lies above fatal and logs at error, -1 lies below info and logs
// at info, and 2 is error itself and passes through.
TEST_F(StatusBuilderTest, SeverityOutOfRangeIsClamped) {
  struct Case {
    int severity;
    absl::LogSeverity logged;
  };
  for (const Case& c : std::vector<Case>{
           {7, absl::LogSeverity::kError},
           {-1, absl::LogSeverity::kInfo},
           {2, absl::LogSeverity::kError},
       }) {
    SCOPED_TRACE(c.severity);
    absl::Status status =
        InternalErrorBuilder(ABSL_LOC).LogAt(
            static_cast<absl::LogSeverity>(c.severity))
        << "x";
    std::vector<LogLine> lines = sink_.Take();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_EQ(lines[0].severity, c.logged);
  }
}

// a has no logging mode. b asks for error logging and a stack trace, and the later DisableLogging
// clears both, so neither builder logs.
TEST_F(StatusBuilderTest, DisableLoggingAndNoModeLogNothing) {
  absl::Status a = InternalErrorBuilder(ABSL_LOC) << "quiet";
  absl::Status b = InternalErrorBuilder(ABSL_LOC)
                       .LogAt(absl::LogSeverity::kError)
                       .AddStackTrace()
                       .DisableLogging()
                   << "quiet";
  EXPECT_THAT(sink_.Take(), IsEmpty());
}

// With no mode set, AddStackTrace alone makes the builder log at info; the trace follows the
// status text after a 'Stack trace:' line.
TEST_F(StatusBuilderTest, AddStackTraceAppendsTraceAndLogsAtInfo) {
  absl::Status status = InternalErrorBuilder(ABSL_LOC).AddStackTrace() << "x";
  std::vector<LogLine> lines = sink_.Take();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kInfo);
  EXPECT_THAT(lines[0].text, HasSubstr("INTERNAL: x\nStack trace:\n    @ "));
}

// The same site is finished three times. At the default verbosity nothing is logged. With this
// file's verbosity raised to 2, one info line with verbosity 2 appears. After the old level is
// restored, nothing is logged again.
TEST_F(StatusBuilderTest, VLogAtFollowsVerbosityOfTheFile) {
  auto finish = [] {
    absl::Status status = InternalErrorBuilder(ABSL_LOC).VLogAt(2) << "v";
  };
  finish();
  EXPECT_THAT(sink_.Take(), IsEmpty());

  // SetVLogLevel returns the old level, which is restored right after so other tests see the
  // default.
  const int previous = absl::SetVLogLevel("status_builder_test", 2);
  finish();
  absl::SetVLogLevel("status_builder_test", previous);
  std::vector<LogLine> lines = sink_.Take();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kInfo);
  EXPECT_EQ(lines[0].verbosity, 2);

  finish();
  EXPECT_THAT(sink_.Take(), IsEmpty());
}

// With n = 3 the site logs its 1st, 4th and 7th finishes, so i = 1, 4, 7 are recorded. The inner
// builder sits on its own line and so has its own counter, which is why it logs on its first
// finish even though the outer counter is mid-cycle.
TEST_F(StatusBuilderTest, LogEveryNthCountsPerSite) {
  std::vector<int> logged;
  for (int i = 1; i <= 7; ++i) {
    absl::Status status = InternalErrorBuilder(ABSL_LOC)
                              .LogEveryNth(absl::LogSeverity::kError, 3)
                          << i;
    if (!sink_.Take().empty()) logged.push_back(i);
    // A second site keeps its own count and logs its first finish.
    if (i == 2) {
      absl::Status other = InternalErrorBuilder(ABSL_LOC)
                               .LogEveryNth(absl::LogSeverity::kError, 3)
                           << "other";
      EXPECT_THAT(sink_.Take(), SizeIs(1));
    }
  }
  EXPECT_EQ(logged, (std::vector<int>{1, 4, 7}));
}

// Four threads finish the same site 25 times each. The counter is shared across threads, so with n
// = 10 exactly 10 of the 100 finishes log.
TEST_F(StatusBuilderTest, LogEveryNthCountsFinishesFromAllThreads) {
  constexpr int kThreads = 4;
  constexpr int kFinishesPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kFinishesPerThread; ++i) {
        absl::Status status = InternalErrorBuilder(ABSL_LOC)
                                  .LogEveryNth(absl::LogSeverity::kError, 10)
                              << i;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Finishes 1, 11, ..., 91 of the 100 at this site.
  EXPECT_THAT(sink_.Take(), SizeIs(10));
}

// The three finishes fall well within one hour of each other, so only the first at this site logs.
TEST_F(StatusBuilderTest, LogAtMostEveryLogsFirstFinishOnly) {
  int lines = 0;
  for (int i = 0; i < 3; ++i) {
    absl::Status status =
        InternalErrorBuilder(ABSL_LOC).LogAtMostEvery(absl::LogSeverity::kError,
                                                      absl::Hours(1))
        << i;
    lines += sink_.Take().size();
  }
  EXPECT_EQ(lines, 1);
}

// OnlyToSink sends the line to extra and keeps it off the default logging that sink_ captures;
// AlsoToSink sends it to both. extra lives to the end of the test, past both finishes.
TEST_F(StatusBuilderTest, SinkOptions) {
  LogLineSink extra(__FILE__);
  absl::Status only = InternalErrorBuilder(ABSL_LOC)
                          .LogAt(absl::LogSeverity::kError)
                          .OnlyToSink(&extra)
                      << "only";
  EXPECT_THAT(extra.Take(), SizeIs(1));
  EXPECT_THAT(sink_.Take(), IsEmpty());

  absl::Status also = InternalErrorBuilder(ABSL_LOC)
                          .LogAt(absl::LogSeverity::kError)
                          .AlsoToSink(&extra)
                      << "also";
  EXPECT_THAT(extra.Take(), SizeIs(1));
  EXPECT_THAT(sink_.Take(), SizeIs(1));
}

// A const finish copies the rep, so finishing twice gives equal statuses. The builder keeps its
// stream, so later text continues the same message, giving 'base; more text'.
TEST_F(StatusBuilderTest, ConstFinishLeavesBuilderUsable) {
  StatusBuilder builder(absl::AbortedError("base"), ABSL_LOC);
  builder << "more";
  const StatusBuilder& const_builder = builder;
  absl::Status first = const_builder;
  absl::Status second = const_builder;
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.message(), "base; more");
  // Text streamed after a const finish lands in the same stream.
  builder << " text";
  absl::Status last = std::move(builder);
  EXPECT_EQ(last.message(), "base; more text");
}

// The rvalue StatusOr conversion finishes the builder into an error StatusOr. With hands the
// finished status to the lambda, and invalid argument has the value 3 in absl::StatusCode.
TEST_F(StatusBuilderTest, ConvertsToStatusOrAndThroughAdaptor) {
  absl::StatusOr<int> value = NotFoundErrorBuilder(ABSL_LOC) << "no value";
  EXPECT_EQ(value.status(), absl::NotFoundError("no value"));

  const int code = (InvalidArgumentErrorBuilder(ABSL_LOC) << "bad")
                       .With([](const absl::Status& s) {
                         return static_cast<int>(s.code());
                       });
  EXPECT_EQ(code, 3);
}

// The holder's builder is changed in place through its public member. Nothing is logged until the
// holder's destructor finishes the builder at the closing brace.
TEST_F(StatusBuilderTest, HolderFinishesAndLogsWhenItGoesOutOfScope) {
  {
    status_macro_internal::StatusBuilderHolder holder(
        InternalErrorBuilder(ABSL_LOC));
    holder.builder.LogAt(absl::LogSeverity::kError) << "dropped";
    EXPECT_THAT(sink_.Take(), IsEmpty());
  }
  std::vector<LogLine> lines = sink_.Take();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0].text, HasSubstr("dropped"));
}

// The test expects a moved-from absl::Status to read as an internal error whose message starts
// with 'Status accessed after move.', and the builder to join 'ctx' onto it like any other error.
TEST_F(StatusBuilderTest, MovedFromStatusIsJoinedLikeAnyOther) {
  absl::Status source = absl::NotFoundError("x");
  absl::Status taken = std::move(source);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the point.
  absl::Status status = StatusBuilder(source, ABSL_LOC) << "ctx";
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(status.message()), StartsWith("Status accessed after move."));
}

}  // namespace
}  // namespace util
