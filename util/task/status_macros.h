/*
 * Turns status checks into early returns. RETURN_IF_ERROR wraps its expression in
 * StatusAdaptorForMacros, whose bool test is true for OK. On error the macro returns the
 * StatusBuilder from Consume(), so any trailing `<< text` is streamed into that builder before it
 * converts to the function's return type. ASSIGN_OR_RETURN evaluates a StatusOr into a uniquely
 * named local, then either returns an error expression built from a StatusBuilder named `_` or
 * moves the value into the left-hand side. The RET_CHECK forms hide a return of the ret_check.h
 * slow path behind a loop header, so trailing text binds to the returned value.
 */
#ifndef UTIL_TASK_STATUS_MACROS_H_
#define UTIL_TASK_STATUS_MACROS_H_

// Propagation and return-check macros for functions returning absl::Status
// or absl::StatusOr<T>. Every form can be followed by `<< text` to add
// context (annotated onto the message with "; ").
//
//   RETURN_IF_ERROR(Open(path)) << "while opening " << path;
//   ASSIGN_OR_RETURN(std::string bytes, ReadFile(path));
//   ASSIGN_OR_RETURN(auto model, Load(bytes), _ << "model " << path);
//   RET_CHECK(size > 0) << "empty input";
//   RET_CHECK_EQ(a.size(), b.size());
//   RET_CHECK_OK(Validate(config));
//   RET_CHECK_FAIL() << "unreachable";
//
// In ASSIGN_OR_RETURN's third argument `_` is the util::StatusBuilder of the
// failure; the expression's value is returned. A left-hand side containing
// commas goes in parentheses: ASSIGN_OR_RETURN((auto [a, b]), Pair()).

#include <utility>

#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "compat/source_location.h"
#include "util/task/ret_check.h"
#include "util/task/status_builder.h"

namespace util {
namespace status_macro_internal {

// Holds the status of RETURN_IF_ERROR's expression; true when it is OK.
class StatusAdaptorForMacros {
 public:
  // Each overload keeps only a status and the macro's location; StatusOr arguments keep their
  // status and drop any value.
  StatusAdaptorForMacros(const absl::Status& status,
                         absl::SourceLocation location)
      : status_(status), location_(location) {}
  StatusAdaptorForMacros(absl::Status&& status, absl::SourceLocation location)
      : status_(std::move(status)), location_(location) {}
  template <typename T>
  StatusAdaptorForMacros(const absl::StatusOr<T>& status_or,
                         absl::SourceLocation location)
      : status_(status_or.status()), location_(location) {}
  template <typename T>
  StatusAdaptorForMacros(absl::StatusOr<T>&& status_or,
                         absl::SourceLocation location)
      : status_(std::move(status_or).status()), location_(location) {}
  // A builder is finished here, so any logging it asks for happens when the macro evaluates its
  // expression, before the OK test.
  StatusAdaptorForMacros(const StatusBuilder& builder,
                         absl::SourceLocation location)
      : status_(builder), location_(location) {}
  StatusAdaptorForMacros(StatusBuilder&& builder, absl::SourceLocation location)
      : status_(std::move(builder)), location_(location) {}

  // Copying is deleted; the adaptor lives only as the variable declared in RETURN_IF_ERROR's
  // condition.
  StatusAdaptorForMacros(const StatusAdaptorForMacros&) = delete;
  StatusAdaptorForMacros& operator=(const StatusAdaptorForMacros&) = delete;

  // True means OK, so the macro's empty then-branch runs on success and only errors reach the
  // else. ABSL_PREDICT_TRUE marks success as the likely branch.
  explicit operator bool() const { return ABSL_PREDICT_TRUE(status_.ok()); }

  // Moves the status out, so it must be called at most once; the macro calls it only in its else
  // branch. The builder keeps the macro's location, so logging points at the caller's line.
  StatusBuilder Consume() { return StatusBuilder(std::move(status_), location_); }

 private:
  absl::Status status_;
  absl::SourceLocation location_;
};

}  // namespace status_macro_internal
}  // namespace util

// `switch` keeps a following `else` bound to the caller's `if`.
#define ORV_STATUS_MACROS_ELSE_BLOCKER_ \
  switch (0)                            \
  case 0:                               \
  default:  // NOLINT

// The extra level lets arguments such as __COUNTER__ expand before ## pastes them; pasting
// directly would produce orv_status_or_value___COUNTER__.
#define ORV_STATUS_MACROS_CONCAT_INNER_(x, y) x##y
#define ORV_STATUS_MACROS_CONCAT_(x, y) ORV_STATUS_MACROS_CONCAT_INNER_(x, y)

// Removes one pair of parentheses around `x` when present.
#define ORV_STATUS_MACROS_UNPAREN_(x) \
  ORV_STATUS_MACROS_UNPAREN_ESC_(ORV_STATUS_MACROS_UNPAREN_ISH_ x)
// Re-emits its own name before the contents, so a parenthesized x and a bare x end up behind the
// same prefix. (auto [a, b]) becomes ORV_STATUS_MACROS_UNPAREN_ISH_ auto [a, b], while int x,
// having no parentheses to invoke it, stays ORV_STATUS_MACROS_UNPAREN_ISH_ int x.
#define ORV_STATUS_MACROS_UNPAREN_ISH_(...) ORV_STATUS_MACROS_UNPAREN_ISH_ __VA_ARGS__
#define ORV_STATUS_MACROS_UNPAREN_ESC_(...) \
  ORV_STATUS_MACROS_UNPAREN_ESC_INNER_(__VA_ARGS__)
// Pasting VAN_ onto that prefix forms the empty macro below, which deletes the prefix and leaves
// auto [a, b] or int x.
#define ORV_STATUS_MACROS_UNPAREN_ESC_INNER_(...) \
  ORV_STATUS_MACROS_UNPAREN_VAN_##__VA_ARGS__
#define ORV_STATUS_MACROS_UNPAREN_VAN_ORV_STATUS_MACROS_UNPAREN_ISH_

// The adaptor is declared in the if condition so it is still in scope in the else branch. The
// trailing return has no semicolon, so the caller's `<< text;` completes it.
#define RETURN_IF_ERROR(expr)                                             \
  ORV_STATUS_MACROS_ELSE_BLOCKER_                                         \
  if (::util::status_macro_internal::StatusAdaptorForMacros               \
          orv_status_macro_adaptor{(expr), ABSL_LOC}) {                   \
  } else /* NOLINT */                                                     \
    return orv_status_macro_adaptor.Consume()

// Picks the fourth argument. With two arguments the list is lhs, rexpr, _3_, _2_, unused, and the
// pick is the two-argument form. A third argument shifts the list, so the pick becomes the
// three-argument form.
#define ORV_STATUS_MACROS_GET_ASSIGN_OR_RETURN_(_1, _2, _3, NAME, ...) NAME
#define ASSIGN_OR_RETURN(...)                                                \
  ORV_STATUS_MACROS_GET_ASSIGN_OR_RETURN_(                                   \
      __VA_ARGS__, ORV_STATUS_MACROS_ASSIGN_OR_RETURN_3_,                    \
      ORV_STATUS_MACROS_ASSIGN_OR_RETURN_2_, unused)(__VA_ARGS__)

// The two-argument form passes `_` itself as the error expression, so the failure's builder is
// returned unchanged. __COUNTER__ gives each expansion its own local, so several uses can share a
// scope.
#define ORV_STATUS_MACROS_ASSIGN_OR_RETURN_2_(lhs, rexpr)                    \
  ORV_STATUS_MACROS_ASSIGN_OR_RETURN_IMPL_(                                  \
      ORV_STATUS_MACROS_CONCAT_(orv_status_or_value_, __COUNTER__), lhs,     \
      rexpr, _)
#define ORV_STATUS_MACROS_ASSIGN_OR_RETURN_3_(lhs, rexpr, error_expression) \
  ORV_STATUS_MACROS_ASSIGN_OR_RETURN_IMPL_(                                  \
      ORV_STATUS_MACROS_CONCAT_(orv_status_or_value_, __COUNTER__), lhs,     \
      rexpr, error_expression)
// The StatusOr is a plain local in the caller's scope, not inside a block, because the final line
// may declare the left-hand side, which must stay visible afterwards. `(void)_` keeps an error
// expression that ignores `_`, such as a constant, from leaving an unused variable. The returned
// value converts to the function's return type.
#define ORV_STATUS_MACROS_ASSIGN_OR_RETURN_IMPL_(statusor, lhs, rexpr,       \
                                                 error_expression)          \
  auto statusor = (rexpr);                                                   \
  if (ABSL_PREDICT_FALSE(!statusor.ok())) {                                  \
    ::util::StatusBuilder _(std::move(statusor).status(), ABSL_LOC);         \
    (void)_;                                                                 \
    return (error_expression);                                               \
  }                                                                          \
  ORV_STATUS_MACROS_UNPAREN_(lhs) = std::move(statusor).value()

// The return statement is the loop body, so trailing `<< text` joins the returned value. The body
// runs at most once because it returns.
#define RET_CHECK(cond)                                                     \
  while (ABSL_PREDICT_FALSE(!(cond)))                                       \
  return ::util::internal_status_macros_ret_check::RetCheckFailSlowPath(    \
      ABSL_LOC, #cond)

// Passes no condition text, so the message is the failure prefix followed by any streamed text.
#define RET_CHECK_FAIL() \
  return ::util::internal_status_macros_ret_check::RetCheckFailSlowPath(ABSL_LOC)

// The for header evaluates the status once into a loop-scoped local. GetStatus lets a StatusOr be
// checked too, and the failed status is handed to the slow path for the message.
#define RET_CHECK_OK(status)                                                 \
  for (const ::absl::Status orv_ret_check_status =                           \
           ::util::internal_status_macros_ret_check::GetStatus(status);      \
       ABSL_PREDICT_FALSE(!orv_ret_check_status.ok());)                      \
  return ::util::internal_status_macros_ret_check::RetCheckFailSlowPath(     \
      ABSL_LOC, #status, orv_ret_check_status)

// The Impl function gets both values and the text 'val1 op val2', and yields a string pointer. A
// non-null pointer means failure and its message goes to the slow path; a null pointer ends the
// loop without a return.
#define ORV_RET_CHECK_OP_(name, op, val1, val2)                              \
  while (std::string* orv_ret_check_message =                                \
             ::util::internal_status_macros_ret_check::name##Impl(           \
                 (val1), (val2), #val1 " " #op " " #val2))                   \
  return ::util::internal_status_macros_ret_check::RetCheckFailSlowPath(     \
      ABSL_LOC, orv_ret_check_message)

#define RET_CHECK_EQ(val1, val2) ORV_RET_CHECK_OP_(Check_EQ, ==, val1, val2)
#define RET_CHECK_NE(val1, val2) ORV_RET_CHECK_OP_(Check_NE, !=, val1, val2)
#define RET_CHECK_LT(val1, val2) ORV_RET_CHECK_OP_(Check_LT, <, val1, val2)
#define RET_CHECK_LE(val1, val2) ORV_RET_CHECK_OP_(Check_LE, <=, val1, val2)
#define RET_CHECK_GT(val1, val2) ORV_RET_CHECK_OP_(Check_GT, >, val1, val2)
#define RET_CHECK_GE(val1, val2) ORV_RET_CHECK_OP_(Check_GE, >=, val1, val2)

#endif  // UTIL_TASK_STATUS_MACROS_H_
