#ifndef COMPAT_SOURCE_LOCATION_H_
#define COMPAT_SOURCE_LOCATION_H_

// Stand-in for absl::SourceLocation, which this Abseil lacks.

#include <cstdint>

namespace absl {

class SourceLocation {
 public:
  constexpr SourceLocation() = default;

  // Captures the caller's position when used as a default argument.
  static constexpr SourceLocation current(
      std::uint_least32_t line = __builtin_LINE(),
      const char* file_name = __builtin_FILE()) {
    return SourceLocation(line, file_name);
  }

  static constexpr SourceLocation DoNotInvokeDirectly(
      std::uint_least32_t line, const char* file_name) {
    return SourceLocation(line, file_name);
  }

  constexpr std::uint_least32_t line() const { return line_; }
  // Static storage; never null.
  constexpr const char* file_name() const { return file_name_; }

 private:
  constexpr SourceLocation(std::uint_least32_t line, const char* file_name)
      : line_(line), file_name_(file_name) {}

  std::uint_least32_t line_ = 0;
  const char* file_name_ = "";
};

}  // namespace absl

// The location of the expanding line.
#define ABSL_LOC ::absl::SourceLocation::DoNotInvokeDirectly(__LINE__, __FILE__)

#endif  // COMPAT_SOURCE_LOCATION_H_
