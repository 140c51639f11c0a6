/*
 * Table test of DecodeTavoroApiProto covering each range limit, one past each limit, sign
 * mismatches and cases with a zero part. Valid cases compare the decoded duration exactly. Invalid
 * cases compare the status code and the full message.
 */
#include "util/time/protoutil.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace util_time {
namespace {

TEST(DecodeTavoroApiProtoTest, ChecksRangesAndSigns) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* error;  // Empty when valid.
    absl::Duration expected;
  };
  // Each limit is accepted at its bound and rejected one past it: seconds 315576000000 passes,
  // while 315576000001 fails with its value in the message.
  for (const Case& c : std::vector<Case>{
           {315576000000, 999999999, "",
            absl::Seconds(315576000000) + absl::Nanoseconds(999999999)},
           {-315576000000, -999999999, "",
            absl::Seconds(-315576000000) - absl::Nanoseconds(999999999)},
           {315576000001, 0, "seconds=315576000001", {}},
           {-315576000001, 0, "seconds=-315576000001", {}},
           {0, -1000000000, "nanos=-1000000000", {}},
           {0, 1000000000, "nanos=1000000000", {}},
           {-1, 5, "sign mismatch", {}},
           {1, -5, "sign mismatch", {}},
           {0, -5, "", absl::Nanoseconds(-5)},
           {-3, 0, "", absl::Seconds(-3)},
           {1, 500000000, "", absl::Milliseconds(1500)},
       }) {
    // Labels any failure with the case's seconds and nanos, since the loop body is shared.
    SCOPED_TRACE(testing::Message() << c.seconds << "s " << c.nanos << "ns");
    google::protobuf::Duration proto;
    proto.set_seconds(c.seconds);
    proto.set_nanos(c.nanos);
    absl::StatusOr<absl::Duration> d = DecodeTavoroApiProto(proto);
    // An empty error string marks a valid case, whose decoded value must equal the expected one
    // exactly.
    if (*c.error == '\0') {
      ASSERT_TRUE(d.ok()) << d.status();
      EXPECT_EQ(*d, c.expected);
    } else {
      EXPECT_EQ(d.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(d.status().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace util_time
