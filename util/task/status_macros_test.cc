/*
 * Checks the status macros by running them inside small functions and lambdas that return
 * absl::Status, absl::StatusOr or a plain int, then comparing what they return. RetCheckTest
 * captures log lines from this file. Its expected messages start with Prefix(line), where each
 * function stores __LINE__ + 1 just before its RET_CHECK so the line matches the location the
 * macro records. The last tests cover the abort-on-failure flag, set only inside a death-test
 * child, and the registration of the two status flags.
 */
#include "util/task/status_macros.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/log_lines_for_test.h"

namespace util {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Fail and Value give the macros a function call to evaluate; Value passes its StatusOr through
// unchanged.
absl::Status Fail(absl::string_view message) {
  return absl::NotFoundError(message);
}
absl::StatusOr<int> Value(absl::StatusOr<int> v) { return v; }

// Returns the error annotated with 'ctx', or OK when inner is OK.
absl::Status Propagate(const absl::Status& inner) {
  RETURN_IF_ERROR(inner) << "ctx";
  return absl::OkStatus();
}

// The empty-message case shows annotate dropping the '; ' separator: '' joined with 'ctx' gives
// 'ctx'.
TEST(ReturnIfErrorTest, PassesOkAndAnnotatesErrors) {
  EXPECT_TRUE(Propagate(absl::OkStatus()).ok());
  EXPECT_EQ(Propagate(absl::NotFoundError("gone")),
            absl::NotFoundError("gone; ctx"));
  EXPECT_EQ(Propagate(absl::NotFoundError("")), absl::NotFoundError("ctx"));

  // A StatusOr argument is reduced to its status, and the returned builder converts into the
  // lambda's StatusOr<int> return type.
  auto from_status_or = [](absl::StatusOr<int> v) -> absl::StatusOr<int> {
    RETURN_IF_ERROR(v);
    return 1;
  };
  EXPECT_EQ(from_status_or(5).value(), 1);
  EXPECT_EQ(from_status_or(absl::AbortedError("a")).status(),
            absl::AbortedError("a"));

  // The macro is a single statement: a dangling else stays with the caller.
  auto branch = [](bool take, const absl::Status& s) -> absl::Status {
    // branch(false, ...) must reach this else and return cancelled, while branch(true, OK) falls
    // through to the final OK.
    if (take)
      RETURN_IF_ERROR(s);
    else
      return absl::CancelledError("else");
    return absl::OkStatus();
  };
  EXPECT_EQ(branch(false, absl::OkStatus()), absl::CancelledError("else"));
  EXPECT_TRUE(branch(true, absl::OkStatus()).ok());
}

TEST(AssignOrReturnTest, AssignsOrReturnsWithOptionalErrorExpression) {
  auto plain = [](absl::StatusOr<int> v) -> absl::StatusOr<int> {
    // Declares x in the lambda's scope; on error the failure's builder is returned unchanged.
    ASSIGN_OR_RETURN(int x, Value(std::move(v)));
    return x * 2;
  };
  EXPECT_EQ(plain(21).value(), 42);
  EXPECT_EQ(plain(absl::NotFoundError("m")).status(), absl::NotFoundError("m"));

  auto annotated = [](absl::StatusOr<int> v) -> absl::Status {
    int x = 0;
    // Assigns to an existing variable. The third argument streams into the failure's builder, so
    // 'm' becomes 'm; while reading 7'.
    ASSIGN_OR_RETURN(x, Value(std::move(v)), _ << "while reading " << 7);
    return x == 1 ? absl::OkStatus() : absl::UnknownError("wrong");
  };
  EXPECT_TRUE(annotated(1).ok());
  EXPECT_EQ(annotated(absl::NotFoundError("m")),
            absl::NotFoundError("m; while reading 7"));

  auto prepended = [](absl::StatusOr<int> v) -> absl::StatusOr<std::string> {
    // Prepend style puts the text before the old message, giving 'reading: m'.
    ASSIGN_OR_RETURN(int x, Value(std::move(v)),
                     _.UsePrependStyle() << "reading: ");
    return absl::StrCat(x);
  };
  EXPECT_EQ(prepended(absl::NotFoundError("m")).status(),
            absl::NotFoundError("reading: m"));

  auto other_return = [](absl::StatusOr<int> v) -> int {
    // The error expression need not be a status: this lambda returns int, so -1 is returned and
    // `_` goes unused.
    ASSIGN_OR_RETURN(int x, Value(std::move(v)), -1);
    return x;
  };
  EXPECT_EQ(other_return(absl::InternalError("")), -1);

  auto structured = []() -> absl::StatusOr<int> {
    // The declaration contains a comma, so it is parenthesized for UNPAREN. The StatusOr
    // expression is parenthesized too because std::pair(3, 4) contains a comma. The unique_ptr
    // case shows the value is moved into the left-hand side. 3 * 4 * 5 gives 60.
    ASSIGN_OR_RETURN((auto [a, b]),
                     (absl::StatusOr<std::pair<int, int>>(std::pair(3, 4))));
    ASSIGN_OR_RETURN(std::unique_ptr<int> p,
                     absl::StatusOr<std::unique_ptr<int>>(
                         std::make_unique<int>(5)));
    return a * b * *p;
  };
  EXPECT_EQ(structured().value(), 60);
}

constexpr char kMacrosTestFile[] = __FILE__;

class RetCheckTest : public LogLinesTest<kMacrosTestFile> {
 protected:
  // Builds the expected start of a RET_CHECK message for a given line of this file.
  static std::string Prefix(int line) {
    return absl::StrCat("RET_CHECK failure (", __FILE__, ":", line, ") ");
  }
};

// The stored line is the RET_CHECK line, matching the location the macro captures.
absl::Status CheckPositive(int x, int* line) {
  *line = __LINE__ + 1;
  RET_CHECK(x > 0) << "extra";
  return absl::OkStatus();
}

TEST_F(RetCheckTest, ConditionFailureIsInternalAndLoggedWithStackTrace) {
  int line = 0;
  EXPECT_TRUE(CheckPositive(1, &line).ok());
  EXPECT_THAT(sink_.Take(), IsEmpty());

  absl::Status status = CheckPositive(0, &line);
  // The condition text and the streamed text are joined by a space, giving 'x > 0 extra'. The
  // failure logs once at error, with a stack trace.
  EXPECT_EQ(status, absl::InternalError(Prefix(line) + "x > 0 extra"));
  std::vector<LogLine> lines = sink_.Take();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kError);
  EXPECT_THAT(lines[0].text, StartsWith(absl::StrCat(
                                 "INTERNAL: ", Prefix(line), "x > 0 extra")));
  EXPECT_THAT(lines[0].text, HasSubstr("\nStack trace:\n"));
}

TEST_F(RetCheckTest, ComparisonFormsPrintBothOperands) {
  const char* null_text = nullptr;
  const int* null_ptr = nullptr;
  int line = 0;
  auto eq = [&](int a, int b) -> absl::Status {
    line = __LINE__ + 1;
    RET_CHECK_EQ(a, b);
    return absl::OkStatus();
  };
  EXPECT_TRUE(eq(3, 3).ok());
  // Comparison forms add both operands in parentheses after the expression text; with nothing
  // streamed, the message ends in a space.
  EXPECT_EQ(eq(3, 4).message(), Prefix(line) + "a == b (3 vs. 4) ");

  struct Case {
    absl::Status status;
    const char* text;
  };
  auto ne_null = [&]() -> absl::Status {
    RET_CHECK_NE(null_ptr, nullptr);
    return absl::OkStatus();
  };
  auto eq_text = [&]() -> absl::Status {
    RET_CHECK_EQ(null_text, "abc");
    return absl::OkStatus();
  };
  auto lt = [] (int a, unsigned b) -> absl::Status {
    RET_CHECK_LT(a, b);
    return absl::OkStatus();
  };
  auto le = []() -> absl::Status {
    RET_CHECK_LE(2.5, 1.5) << "more";
    return absl::OkStatus();
  };
  auto gt = []() -> absl::Status {
    RET_CHECK_GT(false, true);
    return absl::OkStatus();
  };
  auto ge = []() -> absl::Status {
    RET_CHECK_GE(absl::StatusCode::kOk, absl::StatusCode::kInternal);
    return absl::OkStatus();
  };
  // A null char pointer prints as nullptr, a null int pointer prints as 0 against the nullptr
  // literal, bools print as 0 and 1, and status codes print as their numbers, 0 and 13. Only the
  // part after the prefix is checked, since these lambdas record no line.
  for (const Case& c : std::vector<Case>{
           {ne_null(), "null_ptr != nullptr (0 vs. nullptr) "},
           {eq_text(), "null_text == \"abc\" (nullptr vs. abc) "},
           {lt(5, 3), "a < b (5 vs. 3) "},
           {le(), "2.5 <= 1.5 (2.5 vs. 1.5) more"},
           {gt(), "false > true (0 vs. 1) "},
           {ge(),
            "absl::StatusCode::kOk >= absl::StatusCode::kInternal (0 vs. 13) "},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.status.code(), absl::StatusCode::kInternal);
    EXPECT_THAT(std::string(c.status.message()), HasSubstr(") " + std::string(c.text)));
  }
  // Integers compare by value whatever their signedness.
  EXPECT_TRUE(lt(-1, 0u).ok());
}

// RET_CHECK_OK writes the expression text, then 'returned', then the failed status. A StatusOr
// expression is checked through its status.
TEST_F(RetCheckTest, StatusFormPrintsTheFailedStatus) {
  int line = 0;
  auto check = [&](absl::Status inner) -> absl::Status {
    line = __LINE__ + 1;
    RET_CHECK_OK(inner);
    return absl::OkStatus();
  };
  EXPECT_TRUE(check(absl::OkStatus()).ok());
  EXPECT_EQ(check(Fail("gone")),
            absl::InternalError(Prefix(line) +
                                "inner returned generic::not_found: gone "));

  auto check_status_or = []() -> absl::Status {
    RET_CHECK_OK(Value(absl::AbortedError("stop")));
    return absl::OkStatus();
  };
  EXPECT_THAT(std::string(check_status_or().message()),
              HasSubstr(") Value(absl::AbortedError(\"stop\")) returned "
                        "generic::aborted: stop "));
}

// RET_CHECK_FAIL is itself a return, so the lambda needs none of its own. DisableLogging applies
// to the builder that the slow path returns, so the failure still has the internal code but logs
// nothing.
TEST_F(RetCheckTest, FailFormAndDisabledLogging) {
  int line = 0;
  auto fail = [&]() -> absl::Status {
    line = __LINE__ + 1;
    RET_CHECK_FAIL() << "unreachable";
  };
  const absl::Status failed = fail();
  EXPECT_EQ(failed, absl::InternalError(Prefix(line) + "unreachable"));
  EXPECT_THAT(sink_.Take(), SizeIs(1));

  auto quiet = []() -> absl::Status {
    RET_CHECK(false).DisableLogging();
    return absl::OkStatus();
  };
  EXPECT_EQ(quiet().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(sink_.Take(), IsEmpty());
}

TEST_F(RetCheckTest, WorksInStatusOrFunctions) {
  auto f = [](int x) -> absl::StatusOr<int> {
    RET_CHECK_GE(x, 0);
    return x;
  };
  EXPECT_EQ(f(2).value(), 2);
  EXPECT_EQ(f(-2).status().code(), absl::StatusCode::kInternal);
}

// The flag is set inside the death-test statement, which runs in the child process, so the parent
// keeps the default that StatusFlagsTest expects.
TEST(RetCheckDeathTest, AbortsWhenTheFlagAsksForIt) {
  auto check = []() -> absl::Status {
    RET_CHECK(1 + 1 == 3) << "arithmetic";
    return absl::OkStatus();
  };
  EXPECT_DEATH(
      {
        absl::SetFlag(&FLAGS_ret_check_abort_on_failure, true);
        check().IgnoreError();
      },
      "RET_CHECK failure \\(.*\\) 1 \\+ 1 == 3 arithmetic");
}

// Both flags must be registered with default and current value false; the help text of the abort
// flag is checked word for word.
TEST(StatusFlagsTest, RegisteredWithDefaults) {
  for (const char* name :
       {"ret_check_abort_on_failure", "util_status_save_stack_trace"}) {
    SCOPED_TRACE(name);
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->DefaultValue(), "false");
    EXPECT_EQ(flag->CurrentValue(), "false");
  }
  EXPECT_EQ(absl::FindCommandLineFlag("ret_check_abort_on_failure")->Help(),
            "Forces RET_CHECK* macros to behave like CHECK and crash the "
            "process on failure.  It can be useful in some test cases, but "
            "not recommended in production.");
}

}  // namespace
}  // namespace util
