/*
 * Defines the CHECK macro family and the helpers that build its failure text. A comparison check
 * calls a Check_XXImpl function, which returns null on success and otherwise a heap string such as
 * "a == b (1 vs. 2)". CheckOpResult owns that string, and while it is non-null a fatal log message
 * streams it. CHECK_OK follows the same path through AsStatus and MakeCheckOkString, while plain
 * CHECK goes through the logging condition macro. The Q variants swap in the quiet fatal message,
 * and the D variants stop being evaluated in NDEBUG builds.
 */
#ifndef COMPAT_LOG_CHECK_H_
#define COMPAT_LOG_CHECK_H_

// Stand-in for absl/log/check.h: CHECK, CHECK_EQ/NE/LT/LE/GT/GE, CHECK_OK,
// QCHECK*, DCHECK*. A failed check writes "Check failed: ..." at fatal
// severity and ends the process. For broken invariants of our own code only:
// anything a caller, configuration or input can cause is a status.

#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "compat/log/log.h"

namespace absl {
namespace log_internal {

// The default printer for check operands. Overloads give chars, pointers and nullptr their own
// forms: a printable char prints as 'a', and other char values print as their number.
template <typename T>
void MakeCheckOpValueString(std::ostream& os, const T& v) {
  os << v;
}
void MakeCheckOpValueString(std::ostream& os, char v);
void MakeCheckOpValueString(std::ostream& os, signed char v);
void MakeCheckOpValueString(std::ostream& os, unsigned char v);
void MakeCheckOpValueString(std::ostream& os, const void* p);
void MakeCheckOpValueString(std::ostream& os, std::nullptr_t);
// A null C string prints as (null) instead of being streamed.
inline void MakeCheckOpValueString(std::ostream& os, const char* s) {
  os << (s == nullptr ? "(null)" : s);
}

// Builds "expr (v1 vs. v2)"; the result is owned by the caller.
template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2,
                               const char* exprtext) {
  // For example, CHECK_EQ(x, 3) with x = 1 builds "x == 3 (1 vs. 3)".
  std::ostringstream os;
  os << exprtext << " (";
  MakeCheckOpValueString(os, v1);
  os << " vs. ";
  MakeCheckOpValueString(os, v2);
  os << ")";
  return new std::string(os.str());
}

// On success the function returns null without allocating or formatting, which keeps a passing
// check cheap.
#define ORV_DEFINE_CHECK_OP_IMPL(name, op)                                  \
  template <typename T1, typename T2>                                       \
  inline std::string* name##Impl(const T1& v1, const T2& v2,               \
                                 const char* exprtext) {                   \
    if (ABSL_PREDICT_TRUE(v1 op v2)) return nullptr;                        \
    return MakeCheckOpString(v1, v2, exprtext);                             \
  }
ORV_DEFINE_CHECK_OP_IMPL(Check_EQ, ==)
ORV_DEFINE_CHECK_OP_IMPL(Check_NE, !=)
ORV_DEFINE_CHECK_OP_IMPL(Check_LE, <=)
ORV_DEFINE_CHECK_OP_IMPL(Check_LT, <)
ORV_DEFINE_CHECK_OP_IMPL(Check_GE, >=)
ORV_DEFINE_CHECK_OP_IMPL(Check_GT, >)
#undef ORV_DEFINE_CHECK_OP_IMPL

// Owns the failure text of a comparison check.
class CheckOpResult {
 public:
  // Takes ownership of the text from a Check_XXImpl or MakeCheckOkString call; null means the
  // check passed.
  explicit CheckOpResult(std::string* text) : text_(text) {}
  ~CheckOpResult() { delete text_; }
  // Converts to true on failure, which sends the macros' while loop into its fatal body.
  explicit operator bool() const { return text_ != nullptr; }
  // Only called on failure, when text_ is non-null.
  std::string Message() const { return "Check failed: " + *text_ + " "; }

 private:
  std::string* text_;
};

// Lets CHECK_OK take either a Status or a StatusOr; for a StatusOr it reads the status by
// reference.
inline const absl::Status& AsStatus(const absl::Status& s) { return s; }
template <typename T>
const absl::Status& AsStatus(const absl::StatusOr<T>& s) {
  return s.status();
}
// Null when OK, otherwise the failure text; owned by the caller.
std::string* MakeCheckOkString(const absl::Status& status,
                               const char* exprtext);

// Values that the check macros bind by reference; lets static const
// integral members without definitions be compared.
template <typename T>
inline const T& GetReferenceableValue(const T& t) {
  return t;
}

}  // namespace log_internal
}  // namespace absl

// The condition is spliced in as a string literal, so CHECK(x > 0) fails with "Check failed: x > 0
// ". Any streamed operands follow it.
#define ORV_CHECK_IMPL(fatal_class, condition, text)                     \
  ORV_LOG_INTERNAL_CONDITION(ABSL_PREDICT_FALSE(!(condition)))           \
  ::absl::log_internal::fatal_class(__FILE__, __LINE__,                  \
                                    "Check failed: " text " ")

// The while condition declares the result, which keeps it alive while the fatal message streams
// it. The body runs at most once, because the fatal message's destructor aborts. Each operand is
// evaluated once and bound by reference.
#define ORV_CHECK_OP_IMPL(fatal_class, name, op, a, b)                    \
  while (::absl::log_internal::CheckOpResult orv_check_op_result{         \
      ::absl::log_internal::name##Impl(                                   \
          ::absl::log_internal::GetReferenceableValue(a),                 \
          ::absl::log_internal::GetReferenceableValue(b),                 \
          #a " " #op " " #b)})                                            \
  ::absl::log_internal::fatal_class(__FILE__, __LINE__,                   \
                                    orv_check_op_result.Message())

// Same shape as above, with the text carrying the status, e.g. "Check failed: Load() is OK
// (NOT_FOUND: x) ".
#define ORV_CHECK_OK_IMPL(fatal_class, expr)                                \
  while (::absl::log_internal::CheckOpResult orv_check_ok_result{           \
      ::absl::log_internal::MakeCheckOkString(                              \
          ::absl::log_internal::AsStatus(expr), #expr)})                    \
  ::absl::log_internal::fatal_class(__FILE__, __LINE__,                     \
                                    orv_check_ok_result.Message())

#define CHECK(condition) ORV_CHECK_IMPL(LogMessageFatal, condition, #condition)
#define CHECK_EQ(a, b) ORV_CHECK_OP_IMPL(LogMessageFatal, Check_EQ, ==, a, b)
#define CHECK_NE(a, b) ORV_CHECK_OP_IMPL(LogMessageFatal, Check_NE, !=, a, b)
#define CHECK_LE(a, b) ORV_CHECK_OP_IMPL(LogMessageFatal, Check_LE, <=, a, b)
#define CHECK_LT(a, b) ORV_CHECK_OP_IMPL(LogMessageFatal, Check_LT, <, a, b)
#define CHECK_GE(a, b) ORV_CHECK_OP_IMPL(LogMessageFatal, Check_GE, >=, a, b)
#define CHECK_GT(a, b) ORV_CHECK_OP_IMPL(LogMessageFatal, Check_GT, >, a, b)
#define CHECK_OK(expr) ORV_CHECK_OK_IMPL(LogMessageFatal, expr)

// The quiet variants use LogMessageQuietFatal, which flushes the sinks and exits with status 1
// without a stack trace.
#define QCHECK(condition) \
  ORV_CHECK_IMPL(LogMessageQuietFatal, condition, #condition)
#define QCHECK_EQ(a, b) ORV_CHECK_OP_IMPL(LogMessageQuietFatal, Check_EQ, ==, a, b)
#define QCHECK_NE(a, b) ORV_CHECK_OP_IMPL(LogMessageQuietFatal, Check_NE, !=, a, b)
#define QCHECK_LE(a, b) ORV_CHECK_OP_IMPL(LogMessageQuietFatal, Check_LE, <=, a, b)
#define QCHECK_LT(a, b) ORV_CHECK_OP_IMPL(LogMessageQuietFatal, Check_LT, <, a, b)
#define QCHECK_GE(a, b) ORV_CHECK_OP_IMPL(LogMessageQuietFatal, Check_GE, >=, a, b)
#define QCHECK_GT(a, b) ORV_CHECK_OP_IMPL(LogMessageQuietFatal, Check_GT, >, a, b)
#define QCHECK_OK(expr) ORV_CHECK_OK_IMPL(LogMessageQuietFatal, expr)

#ifdef NDEBUG
// Compiled, never evaluated.
#define ORV_DCHECK_DISCARD(check) \
  while (false) check
#else
// Outside NDEBUG, a DCHECK is exactly the matching CHECK.
#define ORV_DCHECK_DISCARD(check) check
#endif
#define DCHECK(condition) ORV_DCHECK_DISCARD(CHECK(condition))
#define DCHECK_EQ(a, b) ORV_DCHECK_DISCARD(CHECK_EQ(a, b))
#define DCHECK_NE(a, b) ORV_DCHECK_DISCARD(CHECK_NE(a, b))
#define DCHECK_LE(a, b) ORV_DCHECK_DISCARD(CHECK_LE(a, b))
#define DCHECK_LT(a, b) ORV_DCHECK_DISCARD(CHECK_LT(a, b))
#define DCHECK_GE(a, b) ORV_DCHECK_DISCARD(CHECK_GE(a, b))
#define DCHECK_GT(a, b) ORV_DCHECK_DISCARD(CHECK_GT(a, b))
#define DCHECK_OK(expr) ORV_DCHECK_DISCARD(CHECK_OK(expr))

#endif  // COMPAT_LOG_CHECK_H_
