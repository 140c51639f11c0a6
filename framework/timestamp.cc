#include "framework/timestamp.h"

#include "absl/strings/str_cat.h"
#include "compat/log/check.h"

namespace orvanta {

namespace {

// Printed forms of the named values, indexed from either end of the range.
const char* NamedValueName(Timestamp t) {
  if (t == Timestamp::Unset()) return "Timestamp::Unset()";
  if (t == Timestamp::Unstarted()) return "Timestamp::Unstarted()";
  if (t == Timestamp::PreStream()) return "Timestamp::PreStream()";
  if (t == Timestamp::Min()) return "Timestamp::Min()";
  if (t == Timestamp::Max()) return "Timestamp::Max()";
  if (t == Timestamp::PostStream()) return "Timestamp::PostStream()";
  if (t == Timestamp::OneOverPostStream()) {
    return "Timestamp::OneOverPostStream()";
  }
  if (t == Timestamp::Done()) return "Timestamp::Done()";
  return nullptr;
}

}  // namespace

Timestamp::Timestamp(int64_t microseconds) : value_(microseconds) {
  CHECK(!IsSpecialValue())
      << "Cannot directly create a Timestamp with a special value: "
      << DebugString();
}

std::string Timestamp::DebugString() const {
  if (const char* name = NamedValueName(*this)) return name;
  return absl::StrCat(Value());
}

Timestamp Timestamp::operator+(TimestampDiff offset) const {
  CHECK(IsRangeValue()) << "Timestamp is: " << DebugString();
  const int64_t d = offset.Value();
  // Neither Max() - d (d >= 0) nor Min() - d (d <= 0) can overflow.
  if (d >= 0 && Value() >= Max().Value() - d) return Max();
  if (d <= 0 && Value() <= Min().Value() - d) return Min();
  return Timestamp(Value() + d, Raw{});
}

Timestamp Timestamp::operator-(TimestampDiff offset) const {
  return *this + (-offset);
}

TimestampDiff Timestamp::operator-(Timestamp other) const {
  CHECK(IsRangeValue() && other.IsRangeValue())
      << "This timestamp is " << DebugString() << " and other was "
      << other.DebugString();
  return TimestampDiff((value_ - other.value_).value());
}

Timestamp Timestamp::NextAllowedInStream() const {
  if (*this <= Unstarted()) return Min();
  if (*this == PreStream() || *this >= Max()) return OneOverPostStream();
  // In [Min, Max): one more stays in range. Asked several times per packet
  // and node, so without the checked addition.
  return Timestamp(Value() + 1, Raw{});
}

Timestamp Timestamp::PreviousAllowedInStream() const {
  if (*this <= Min() || *this == PostStream()) return Unstarted();
  if (*this >= OneOverPostStream()) return Max();
  // In (Min, Max]: one less stays in range.
  return Timestamp(Value() - 1, Raw{});
}

std::ostream& operator<<(std::ostream& os, Timestamp t) {
  return os << t.DebugString();
}

std::ostream& operator<<(std::ostream& os, TimestampDiff d) {
  return os << d.Value();
}

}  // namespace orvanta
