/*
 * Pins down Timestamp's contract: the order, raw values and printed names of the eight named
 * values, and which of them count as special, range or allowed in a stream. It also covers
 * saturating arithmetic at Min and Max, the successor and predecessor rules, and the checks that
 * stop the process on misuse.
 */
#include "framework/timestamp.h"

#include <cstdint>
#include <sstream>
#include <vector>

#include "gtest/gtest.h"

namespace orvanta {
namespace {

constexpr int64_t kInt64Max = INT64_MAX;

// Comparing only neighbours is enough: a strict < between each adjacent pair gives the whole chain
// from Unset to Done.
TEST(TimestampTest, NamedValuesAreOrderedAndPrinted) {
  const std::vector<std::pair<Timestamp, const char*>> named = {
      {Timestamp::Unset(), "Timestamp::Unset()"},
      {Timestamp::Unstarted(), "Timestamp::Unstarted()"},
      {Timestamp::PreStream(), "Timestamp::PreStream()"},
      {Timestamp::Min(), "Timestamp::Min()"},
      {Timestamp::Max(), "Timestamp::Max()"},
      {Timestamp::PostStream(), "Timestamp::PostStream()"},
      {Timestamp::OneOverPostStream(), "Timestamp::OneOverPostStream()"},
      {Timestamp::Done(), "Timestamp::Done()"},
  };
  for (size_t i = 0; i < named.size(); ++i) {
    EXPECT_EQ(named[i].first.DebugString(), named[i].second);
    if (i > 0) {
      EXPECT_LT(named[i - 1].first, named[i].first);
    }
  }
  // Four named values sit at each end of int64, so the public constructor accepts only values from
  // INT64_MIN + 4 to INT64_MAX - 4.
  EXPECT_EQ(Timestamp::Unset().Value(), INT64_MIN);
  EXPECT_EQ(Timestamp::Min().Value(), INT64_MIN + 3);
  EXPECT_EQ(Timestamp::Max().Value(), kInt64Max - 3);
  EXPECT_EQ(Timestamp::Done().Value(), kInt64Max);

  EXPECT_EQ(Timestamp().DebugString(), "Timestamp::Unset()");
  EXPECT_EQ(Timestamp(-42).DebugString(), "-42");
  EXPECT_EQ(Timestamp(1500000).DebugString(), "1500000");
  std::ostringstream os;
  // TimestampDiff prints its bare microsecond count, with no name lookup.
  os << Timestamp(0) << " " << TimestampDiff(-7);
  EXPECT_EQ(os.str(), "0 -7");
}

// Min and Max are the only values that are both special and range. PreStream and PostStream are
// allowed in a stream without being range values.
TEST(TimestampTest, Classification) {
  struct Case {
    Timestamp t;
    bool special, range, allowed;
  };
  for (const Case& c : std::vector<Case>{
           {Timestamp::Unset(), true, false, false},
           {Timestamp::Unstarted(), true, false, false},
           {Timestamp::PreStream(), true, false, true},
           {Timestamp::Min(), true, true, true},
           {Timestamp(0), false, true, true},
           {Timestamp::Max(), true, true, true},
           {Timestamp::PostStream(), true, false, true},
           {Timestamp::OneOverPostStream(), true, false, false},
           {Timestamp::Done(), true, false, false},
       }) {
    SCOPED_TRACE(c.t.DebugString());
    EXPECT_EQ(c.t.IsSpecialValue(), c.special);
    EXPECT_EQ(c.t.IsRangeValue(), c.range);
    EXPECT_EQ(c.t.IsAllowedInStream(), c.allowed);
  }
}

TEST(TimestampTest, ArithmeticSaturatesAtMinAndMax) {
  const Timestamp min = Timestamp::Min();
  const Timestamp max = Timestamp::Max();
  struct Case {
    Timestamp t;
    int64_t d;
    Timestamp expected;
  };
  // Take Min + INT64_MAX: here Max - d is -3, and Min's value is below that, so the sum does not
  // saturate and comes back exact as INT64_MIN + 3 + INT64_MAX = 2. For Timestamp(0) + INT64_MIN,
  // Min - d is 3 and 0 <= 3, so the result is Min.
  for (const Case& c : std::vector<Case>{
           {max, 1, max},
           {max - TimestampDiff(1), 1, max},
           {min, -1, min},
           {min, 0, min},
           {max, 0, max},
           {min, kInt64Max, Timestamp(2)},
           {min + TimestampDiff(1), -1, min},
           {max - TimestampDiff(5), 3, Timestamp(max.Value() - 2)},
           {Timestamp(0), kInt64Max, max},
           {Timestamp(0), INT64_MIN, min},
       }) {
    SCOPED_TRACE(c.t.DebugString() + " + " + std::to_string(c.d));
    EXPECT_EQ(c.t + TimestampDiff(c.d), c.expected);
  }
  // Subtraction negates the offset first. -INT64_MAX fits, and INT64_MAX - 3 - INT64_MAX gives -3
  // without saturating.
  EXPECT_EQ(max - TimestampDiff(kInt64Max), Timestamp(-3));
  EXPECT_EQ(Timestamp(5) - Timestamp(8), TimestampDiff(-3));
  EXPECT_EQ(Timestamp(10) - TimestampDiff(4), Timestamp(6));
}

// Outside [Min, Max] the rules jump. Anything up to Unstarted is followed by Min, while PreStream
// and anything from Max up are followed by OneOverPostStream. Going back, anything up to Min and
// PostStream leads to Unstarted, and OneOverPostStream or Done leads to Max.
TEST(TimestampTest, SuccessorRules) {
  struct Case {
    Timestamp t, next, previous;
  };
  const Timestamp min = Timestamp::Min();
  const Timestamp max = Timestamp::Max();
  const Timestamp unstarted = Timestamp::Unstarted();
  const Timestamp oops = Timestamp::OneOverPostStream();
  for (const Case& c : std::vector<Case>{
           {Timestamp::Unset(), min, unstarted},
           {unstarted, min, unstarted},
           {Timestamp::PreStream(), oops, unstarted},
           {min, Timestamp(min.Value() + 1), unstarted},
           {Timestamp(0), Timestamp(1), Timestamp(-1)},
           {Timestamp(10), Timestamp(11), Timestamp(9)},
           {Timestamp(max.Value() - 1), max, Timestamp(max.Value() - 2)},
           {max, oops, Timestamp(max.Value() - 1)},
           {Timestamp::PostStream(), oops, unstarted},
           {oops, oops, max},
           {Timestamp::Done(), oops, max},
       }) {
    SCOPED_TRACE(c.t.DebugString());
    EXPECT_EQ(c.t.NextAllowedInStream(), c.next);
    EXPECT_EQ(c.t.PreviousAllowedInStream(), c.previous);
  }
}

// Each misuse dies with a message that names the offending values.
TEST(TimestampDeathTest, MisuseStopsTheProcess) {
  EXPECT_DEATH(Timestamp(Timestamp::Max().Value()),
               "Cannot directly create a Timestamp with a special value: "
               "Timestamp::Max\\(\\)");
  EXPECT_DEATH(Timestamp::PostStream() + TimestampDiff(1),
               "IsRangeValue\\(\\).*Timestamp is: Timestamp::PostStream\\(\\)");
  EXPECT_DEATH(Timestamp::Unset() - Timestamp(0),
               "This timestamp is Timestamp::Unset\\(\\) and other was 0");
  // Negating INT64_MIN overflows inside SafeInt before operator+ gets a chance to saturate.
  EXPECT_DEATH(Timestamp(0) - TimestampDiff(INT64_MIN),
               "SafeInt: overflow: \\(-9223372036854775808 \\* -1\\)");
  // Timestamp differences are exact rather than saturated, and Max - Min does not fit in int64, so
  // SafeInt stops the process.
  EXPECT_DEATH(Timestamp::Max() - Timestamp::Min(),
               "SafeInt: overflow: \\(9223372036854775804 - "
               "-9223372036854775805\\)");
  EXPECT_DEATH(Timestamp::Min() - Timestamp::Max(), "SafeInt: underflow");
}

}  // namespace
}  // namespace orvanta
