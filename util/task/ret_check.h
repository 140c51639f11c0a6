#ifndef UTIL_TASK_RET_CHECK_H_
#define UTIL_TASK_RET_CHECK_H_

// The out-of-line parts of the RET_CHECK family (see status_macros.h). Each
// slow path returns an INTERNAL builder that logs at error (fatal with
// --ret_check_abort_on_failure) with a stack trace when finished, holding
// "RET_CHECK failure (<file>:<line>) " and the failure's text.

#include <cstddef>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "absl/base/optimization.h"
#include "absl/flags/declare.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "compat/source_location.h"
#include "util/task/status_builder.h"

ABSL_DECLARE_FLAG(bool, ret_check_abort_on_failure);

namespace util {
namespace internal_status_macros_ret_check {

StatusBuilder RetCheckFailSlowPath(absl::SourceLocation location);
// Streams the condition text and " ".
StatusBuilder RetCheckFailSlowPath(absl::SourceLocation location,
                                   const char* condition);
// Streams the message and " "; takes ownership of `message`.
StatusBuilder RetCheckFailSlowPath(absl::SourceLocation location,
                                   std::string* message);
// Streams "<expression> returned <StatusToString(status)> ".
StatusBuilder RetCheckFailSlowPath(absl::SourceLocation location,
                                   const char* expression,
                                   const absl::Status& status);

// Builds "<expression> (<v1> vs. <v2>)".
class CheckOpMessageBuilder {
 public:
  explicit CheckOpMessageBuilder(const char* exprtext);
  CheckOpMessageBuilder(const CheckOpMessageBuilder&) = delete;
  CheckOpMessageBuilder& operator=(const CheckOpMessageBuilder&) = delete;
  ~CheckOpMessageBuilder();

  std::ostream* ForVar1() { return stream_.get(); }
  // Writes " vs. " and returns the stream for the second value.
  std::ostream* ForVar2();
  // Writes ")" and returns the text; the caller owns it.
  std::string* NewString();

 private:
  std::unique_ptr<std::ostringstream> stream_;
};

template <typename T>
void MakeCheckOpValueString(std::ostream& os, const T& v) {
  if constexpr (std::is_enum_v<T>) {
    os << static_cast<std::underlying_type_t<T>>(v);
  } else {
    os << v;
  }
}
void MakeCheckOpValueString(std::ostream& os, std::nullptr_t);
void MakeCheckOpValueString(std::ostream& os, const char* v);
inline void MakeCheckOpValueString(std::ostream& os, char* v) {
  MakeCheckOpValueString(os, static_cast<const char*>(v));
}

template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2,
                               const char* exprtext) {
  CheckOpMessageBuilder builder(exprtext);
  MakeCheckOpValueString(*builder.ForVar1(), v1);
  MakeCheckOpValueString(*builder.ForVar2(), v2);
  return builder.NewString();
}

// Integers of different signedness compare by value (-1 < 0u holds), which
// also keeps -Wsign-compare quiet at every call site.
template <typename T>
inline constexpr bool kIsPlainInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> &&
    !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

#define ORV_RET_CHECK_DEFINE_OP_(name, op, std_cmp)                        \
  template <typename T1, typename T2>                                        \
  std::string* name##Impl(const T1& v1, const T2& v2,                       \
                          const char* exprtext) {                           \
    bool holds;                                                             \
    if constexpr (kIsPlainInteger<T1> && kIsPlainInteger<T2>) {             \
      holds = std::std_cmp(v1, v2);                                         \
    } else {                                                                \
      holds = static_cast<bool>(v1 op v2);                                  \
    }                                                                       \
    if (ABSL_PREDICT_TRUE(holds)) return nullptr;                           \
    return MakeCheckOpString(v1, v2, exprtext);                             \
  }
ORV_RET_CHECK_DEFINE_OP_(Check_EQ, ==, cmp_equal)
ORV_RET_CHECK_DEFINE_OP_(Check_NE, !=, cmp_not_equal)
ORV_RET_CHECK_DEFINE_OP_(Check_LT, <, cmp_less)
ORV_RET_CHECK_DEFINE_OP_(Check_LE, <=, cmp_less_equal)
ORV_RET_CHECK_DEFINE_OP_(Check_GT, >, cmp_greater)
ORV_RET_CHECK_DEFINE_OP_(Check_GE, >=, cmp_greater_equal)
#undef ORV_RET_CHECK_DEFINE_OP_

inline const absl::Status& GetStatus(const absl::Status& status) {
  return status;
}
template <typename T>
const absl::Status& GetStatus(const absl::StatusOr<T>& status_or) {
  return status_or.status();
}

}  // namespace internal_status_macros_ret_check
}  // namespace util

#endif  // UTIL_TASK_RET_CHECK_H_
