/*
 * Checks the adapter through Recorder, which logs the timestamp of every delivered and overflowed
 * packet. The cases cover immediate delivery without barriers, holding above a barrier until it is
 * removed, ordering within a range, which packet overflows, the barrier ordering rules, and
 * flushing. Failures are matched on the RET_CHECK condition text and message, so rewording a check
 * in the adapter changes what these cases expect.
 */
#include "effect/internal/output_packet_callback_adapter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/packet.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace ombrix::effect::internal {
namespace {

using ::orvanta::MakePacket;
using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An adapter that records the timestamps it delivers and overflows.
struct Recorder {
  // adapter is declared after the vectors, so it is built after them and destroyed before them,
  // and its callbacks never write to a vector that is gone.
  explicit Recorder(int32_t max_queue_size)
      : adapter(OutputPacketCallbackAdapter::Make(
            max_queue_size,
            [this](const Packet& p) { out.push_back(p.Timestamp().Value()); },
            [this](const Packet& p) {
              overflow.push_back(p.Timestamp().Value());
            })) {}

  absl::Status Enqueue(int64_t t) {
    return adapter->EnqueueOutputPacket(MakePacket<int>(0).At(Timestamp(t)));
  }
  absl::Status Add(int64_t t) {
    return adapter->AddBarrierTimestampBound(Timestamp(t));
  }
  absl::Status Remove(int64_t t) {
    return adapter->RemoveBarrierTimestampBound(Timestamp(t));
  }

  std::vector<int64_t> out;
  std::vector<int64_t> overflow;
  std::unique_ptr<OutputPacketCallbackAdapter> adapter;
};

// A failed RET_CHECK yields an Internal status whose message holds both the condition and the
// streamed text.
void ExpectRetCheck(const absl::Status& status, const std::string& condition,
                    const std::string& message) {
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(status.message()), HasSubstr(condition));
  EXPECT_THAT(std::string(status.message()), HasSubstr(message));
}

TEST(OutputPacketCallbackAdapterTest, WithoutBarrierDeliversAtOnceInOrder) {
  Recorder r(500);
  ASSERT_TRUE(r.Enqueue(10).ok());
  ASSERT_TRUE(r.Enqueue(20).ok());
  // Equal to the last output, so refused: the check is strict.
  ExpectRetCheck(r.Enqueue(20),
                 "last_output_packet_timestamp_ < packet_timestamp",
                 "Cannot enqueue a packet that has a lower timestamp than has "
                 "already been output");
  EXPECT_THAT(r.out, ElementsAre(10, 20));
}

TEST(OutputPacketCallbackAdapterTest, BarrierHoldsLaterPacketsUntilRemoved) {
  Recorder r(500);
  ASSERT_TRUE(r.Add(1000).ok());
  // At the barrier, not above it, so delivered at once.
  ASSERT_TRUE(r.Enqueue(1000).ok());
  ASSERT_TRUE(r.Enqueue(1001).ok());
  ASSERT_TRUE(r.Enqueue(1002).ok());
  EXPECT_THAT(r.out, ElementsAre(1000));
  // Delivers 1001 and 1002 and records 1002 as the last output, which refuses the next 1002.
  ASSERT_TRUE(r.Remove(1000).ok());
  EXPECT_THAT(r.out, ElementsAre(1000, 1001, 1002));
  ExpectRetCheck(r.Enqueue(1002),
                 "last_output_packet_timestamp_ < packet_timestamp",
                 "already been output");
  EXPECT_THAT(r.overflow, IsEmpty());
}

TEST(OutputPacketCallbackAdapterTest, HeldPacketsMustIncreaseWithinRange) {
  Recorder r(500);
  ASSERT_TRUE(r.Add(1000).ok());
  ASSERT_TRUE(r.Enqueue(1005).ok());
  // 1003 falls in the same range as 1005 but below it.
  ExpectRetCheck(r.Enqueue(1003), "packet_timestamp > queue.back().Timestamp()",
                 "Packets must have increasing timestamps within a barrier "
                 "range. Current range begins with barrier: 1000");
}

TEST(OutputPacketCallbackAdapterTest, OverflowTable) {
  struct Case {
    const char* name;
    int32_t max_queue_size;
    std::vector<int64_t> barriers;
    std::vector<int64_t> packets;
    std::vector<int64_t> overflow;
  };
  for (const Case& c : std::vector<Case>{
           // The oldest held packet makes room for a newer one.
           {"oldest out", 2, {1000}, {1001, 1002, 1003}, {1001}},
           // The oldest held packet is not older than the new one.
           {"new one out", 2, {1000, 1005}, {1006, 1007, 1001}, {1001}},
           {"no room at all", 0, {1000}, {999, 1001, 1002}, {1001, 1002}},
       }) {
    // In the first case 1001 and 1002 fill the limit of two, then 1003 evicts 1001. In the second,
    // 1006 and 1007 sit above 1005 and 1001 is not newer than 1006, so 1001 itself overflows. In
    // the third, 999 is below the barrier and delivered, while 1001 and 1002 overflow because
    // nothing may be held.
    SCOPED_TRACE(c.name);
    Recorder r(c.max_queue_size);
    for (int64_t b : c.barriers) ASSERT_TRUE(r.Add(b).ok());
    for (int64_t t : c.packets) ASSERT_TRUE(r.Enqueue(t).ok());
    EXPECT_EQ(r.overflow, c.overflow);
  }
  // After "oldest out", removing the barrier delivers only what stayed.
  Recorder r(2);
  ASSERT_TRUE(r.Add(1000).ok());
  for (int64_t t : {1001, 1002, 1003}) ASSERT_TRUE(r.Enqueue(t).ok());
  ASSERT_TRUE(r.Remove(1000).ok());
  // 1001 was evicted, so only 1002 and 1003 remain to deliver.
  EXPECT_THAT(r.out, ElementsAre(1002, 1003));
}

TEST(OutputPacketCallbackAdapterTest, BarrierRules) {
  {
    Recorder r(500);
    ASSERT_TRUE(r.Enqueue(50).ok());
    // 40 is below the 50 already enqueued.
    ExpectRetCheck(
        r.Add(40), "bound >= max_input_packet_timestamp_",
        "Barrier is not greater than max timestamp already enqueued");
    ASSERT_TRUE(r.Add(60).ok());
    // Equal to the last barrier, not above it.
    ExpectRetCheck(r.Add(60), "bound > last_added_barrier_bound_",
                   "Barrier must be greater than all previous added barriers");
    ASSERT_TRUE(r.Add(70).ok());
    // 70 is not the lowest outstanding barrier; 60 is.
    ExpectRetCheck(r.Remove(70), "it->first == bound.Microseconds()",
                   "Barriers must be removed in the order they are added");
    ASSERT_TRUE(r.Remove(60).ok());
    ASSERT_TRUE(r.Remove(70).ok());
    ExpectRetCheck(r.Remove(70), "!barrier_bounded_packet_queues_.empty()",
                   "There are no barriers to remove");
    // A removal does not forget the last added barrier.
    EXPECT_FALSE(r.Add(65).ok());
  }
  {
    // A session that received no audio gives the unset bound.
    Recorder r(500);
    // The unset bound works as an ordinary key: packet 5 lies above it and is held until that
    // bound is removed.
    ASSERT_TRUE(r.adapter->AddBarrierTimestampBound(Timestamp::Unset()).ok());
    ASSERT_TRUE(r.Enqueue(5).ok());
    EXPECT_THAT(r.out, IsEmpty());
    ASSERT_TRUE(
        r.adapter->RemoveBarrierTimestampBound(Timestamp::Unset()).ok());
    EXPECT_THAT(r.out, ElementsAre(5));
  }
}

TEST(OutputPacketCallbackAdapterTest, FlushDeliversInRangeOrderAndResets) {
  Recorder r(500);
  ASSERT_TRUE(r.Add(1000).ok());
  ASSERT_TRUE(r.Add(2000).ok());
  for (int64_t t : {1001, 1002, 2001, 2002, 2003}) {
    ASSERT_TRUE(r.Enqueue(t).ok());
  }
  // Flush delivers both ranges in bound order without removing barriers one by one.
  r.adapter->FlushAndReset();
  EXPECT_THAT(r.out, ElementsAre(1001, 1002, 2001, 2002, 2003));
  // Accepted only because the flush cleared the last output timestamp.
  ASSERT_TRUE(r.Enqueue(1).ok());
  // Accepted because the flush cleared the earlier barriers, and 5 is above the only packet since,
  // at 1.
  ASSERT_TRUE(r.Add(5).ok());
  EXPECT_THAT(r.out, ElementsAre(1001, 1002, 2001, 2002, 2003, 1));
}

}  // namespace
}  // namespace ombrix::effect::internal
