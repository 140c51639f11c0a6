#ifndef FRAMEWORK_TIMESTAMP_H_
#define FRAMEWORK_TIMESTAMP_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "framework/deps/safe_int.h"

namespace orvanta {

// Difference of two timestamps, in microseconds. No special values.
class TimestampDiff {
 public:
  constexpr TimestampDiff() = default;
  constexpr explicit TimestampDiff(int64_t microseconds)
      : value_(microseconds) {}

  constexpr int64_t Value() const { return value_.value(); }
  constexpr int64_t Microseconds() const { return value_.value(); }
  double Seconds() const { return static_cast<double>(Value()) / 1e6; }

  TimestampDiff operator+(TimestampDiff other) const {
    return TimestampDiff(value_ + other.value_);
  }
  TimestampDiff operator-(TimestampDiff other) const {
    return TimestampDiff(value_ - other.value_);
  }
  TimestampDiff operator-() const { return TimestampDiff(-value_); }

  friend constexpr auto operator<=>(TimestampDiff, TimestampDiff) = default;

 private:
  constexpr explicit TimestampDiff(SafeInt64 v) : value_(v) {}
  SafeInt64 value_;
};

// The time of a packet or of a stream bound, in microseconds. Eight named
// values sit at the two ends of the range; the stream machinery relies on
// their order: Unset < Unstarted < PreStream < Min <= ordinary <= Max <
// PostStream < OneOverPostStream < Done. Arithmetic is only defined on range
// values [Min, Max] and saturates there; any other misuse is a programming
// error and stops the process.
class Timestamp {
 public:
  // Timestamp::Unset().
  constexpr Timestamp() : value_(kUnsetValue) {}
  // `microseconds` must not be one of the named values.
  explicit Timestamp(int64_t microseconds);

  static constexpr Timestamp Unset() { return Timestamp(kUnsetValue, Raw{}); }
  static constexpr Timestamp Unstarted() {
    return Timestamp(kUnsetValue + 1, Raw{});
  }
  static constexpr Timestamp PreStream() {
    return Timestamp(kUnsetValue + 2, Raw{});
  }
  static constexpr Timestamp Min() { return Timestamp(kUnsetValue + 3, Raw{}); }
  static constexpr Timestamp Max() { return Timestamp(kDoneValue - 3, Raw{}); }
  static constexpr Timestamp PostStream() {
    return Timestamp(kDoneValue - 2, Raw{});
  }
  static constexpr Timestamp OneOverPostStream() {
    return Timestamp(kDoneValue - 1, Raw{});
  }
  static constexpr Timestamp Done() { return Timestamp(kDoneValue, Raw{}); }

  constexpr int64_t Value() const { return value_.value(); }
  constexpr int64_t Microseconds() const { return value_.value(); }
  double Seconds() const { return static_cast<double>(Value()) / 1e6; }

  // Min() and Max() are both special values and range values.
  constexpr bool IsSpecialValue() const {
    return Value() <= Min().Value() || Value() >= Max().Value();
  }
  constexpr bool IsRangeValue() const {
    return Value() >= Min().Value() && Value() <= Max().Value();
  }
  constexpr bool IsAllowedInStream() const {
    return *this != Unset() && *this != Unstarted() &&
           *this != OneOverPostStream() && *this != Done();
  }

  // The smallest timestamp a stream still accepts after a packet here.
  Timestamp NextAllowedInStream() const;
  // The largest timestamp a stream could have accepted before this one.
  Timestamp PreviousAllowedInStream() const;

  std::string DebugString() const;

  // Saturate at Min() and Max(); `*this` must be a range value.
  Timestamp operator+(TimestampDiff offset) const;
  Timestamp operator-(TimestampDiff offset) const;
  // Both operands must be range values; the result is exact.
  TimestampDiff operator-(Timestamp other) const;

  Timestamp& operator+=(TimestampDiff offset) { return *this = *this + offset; }
  Timestamp& operator-=(TimestampDiff offset) { return *this = *this - offset; }
  Timestamp& operator++() { return *this += TimestampDiff(1); }
  Timestamp& operator--() { return *this -= TimestampDiff(1); }

  friend constexpr bool operator==(Timestamp a, Timestamp b) {
    return a.Value() == b.Value();
  }
  friend constexpr auto operator<=>(Timestamp a, Timestamp b) {
    return a.Value() <=> b.Value();
  }

 private:
  struct Raw {};
  static constexpr int64_t kUnsetValue = INT64_MIN;
  static constexpr int64_t kDoneValue = INT64_MAX;

  constexpr Timestamp(int64_t value, Raw) : value_(value) {}

  SafeInt64 value_;
};

std::ostream& operator<<(std::ostream& os, Timestamp t);
std::ostream& operator<<(std::ostream& os, TimestampDiff d);

}  // namespace orvanta

#endif  // FRAMEWORK_TIMESTAMP_H_
