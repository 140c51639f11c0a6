/*
 * Tests InputStreamManager through a fixture that owns one int-typed stream named "in" and counts
 * calls to its two fullness callbacks. Each test drives the stream only through its public calls:
 * adding packets and bounds, popping at timestamps, closing, resetting with PrepareForRun and
 * changing the queue limit. It then checks queue sizes, notify flags, statuses, messages and
 * callback counts. The table test reuses the one stream by calling PrepareForRun before each case,
 * so every case starts empty and open.
 */
#include "framework/input_stream_manager.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// The payload equals the timestamp, so a later Get<int>() shows which queued packet was returned.
Packet IntAt(int64_t timestamp) {
  return MakePacket<int>(static_cast<int>(timestamp)).At(Timestamp(timestamp));
}

class InputStreamManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The int type is what makes the "wrong type" case below fail for a string payload.
    packet_type_.Set<int>();
    ASSERT_TRUE(stream_.Initialize("in", &packet_type_, false).ok());
    // Both callbacks keep the flag pointer the stream passes them, so the last fullness test can
    // check that PrepareForRun resets the owner's flag.
    stream_.SetQueueSizeCallbacks(
        [this](InputStreamManager* stream, bool* fullness) {
          EXPECT_EQ(stream, &stream_);
          fullness_flag_ = fullness;
          ++becomes_full_;
        },
        [this](InputStreamManager* stream, bool* fullness) {
          EXPECT_EQ(stream, &stream_);
          fullness_flag_ = fullness;
          ++becomes_not_full_;
        });
  }

  // Callers that don't care about notify still hand AddPackets a valid pointer, to a local that is
  // then ignored.
  absl::Status Add(std::vector<Packet> packets, bool* notify = nullptr) {
    bool ignored;
    return stream_.AddPackets(packets, notify ? notify : &ignored);
  }

  PacketType packet_type_;
  InputStreamManager stream_;
  int becomes_full_ = 0;
  int becomes_not_full_ = 0;
  bool* fullness_flag_ = nullptr;
};

// Each case reopens the stream, adds its `earlier` packets one per call, then adds `packet`. A
// rejected packet must not be queued, so the expected size is the earlier count plus one only on
// success. For example, in "repeated timestamp" the packet at 5 makes 6 the minimum expected, so a
// second 5 fails and the size stays 1.
TEST_F(InputStreamManagerTest, AcceptsOnlyIncreasingStreamTimestamps) {
  struct Case {
    const char* label;
    std::vector<Timestamp> earlier;
    Packet packet;
    absl::StatusCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"first", {}, IntAt(0), absl::StatusCode::kOk, ""},
      {"post stream first",
       {},
       MakePacket<int>(1).At(Timestamp::PostStream()),
       absl::StatusCode::kOk,
       ""},
      {"post stream after a packet",
       {Timestamp(3)},
       MakePacket<int>(1).At(Timestamp::PostStream()),
       absl::StatusCode::kInvalidArgument,
       "In stream \"in\", a packet at Timestamp::PostStream() must be the "
       "only Packet in an InputStream."},
      {"after pre stream",
       {Timestamp::PreStream()},
       IntAt(0),
       absl::StatusCode::kInvalidArgument,
       "Packet timestamp mismatch on a calculator receiving from stream "
       "\"in\". Current minimum expected timestamp is "
       "Timestamp::OneOverPostStream() but received 0."},
      {"repeated timestamp",
       {Timestamp(5)},
       IntAt(5),
       absl::StatusCode::kInvalidArgument,
       "Current minimum expected timestamp is 6 but received 5."},
      {"unset", {}, MakePacket<int>(1), absl::StatusCode::kInvalidArgument,
       "In stream \"in\", timestamp not specified or set to illegal value: "
       "Timestamp::Unset()"},
      {"done",
       {},
       MakePacket<int>(1).At(Timestamp::Done()),
       absl::StatusCode::kInvalidArgument,
       "timestamp not specified or set to illegal value: Timestamp::Done()"},
      {"wrong type",
       {},
       MakePacket<std::string>("x").At(Timestamp(1)),
       absl::StatusCode::kInvalidArgument,
       "Packet type mismatch on a calculator receiving from stream \"in\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this reset, packets from the previous case would stay queued and raise the minimum
    // expected timestamp.
    stream_.PrepareForRun();
    for (Timestamp t : c.earlier) {
      ASSERT_TRUE(Add({MakePacket<int>(0).At(t)}).ok());
    }
    absl::Status status = Add({c.packet});
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.message));
    EXPECT_EQ(stream_.QueueSize(),
              static_cast<int>(c.earlier.size()) + (status.ok() ? 1 : 0));
  }
}

// A PostStream packet must be the stream's only one, so the minimum expected becomes
// OneOverPostStream. A bound of PostStream is then lower and is refused.
TEST_F(InputStreamManagerTest, PostStreamPacketSettlesTheStream) {
  ASSERT_TRUE(Add({MakePacket<int>(1).At(Timestamp::PostStream())}).ok());
  bool notify;
  absl::Status status =
      stream_.SetNextTimestampBound(Timestamp::PostStream(), &notify);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("Current minimum expected timestamp is "
                        "Timestamp::OneOverPostStream()"));
}

// The limit is 2 and the list is 1, 2, 2. The third packet fails as a repeated timestamp, but 1
// and 2 stay queued. The empty-to-non-empty change still sets notify, and reaching the limit still
// runs the full callback once.
TEST_F(InputStreamManagerTest, PartlyFailedAddStillAnnouncesWhatItQueued) {
  stream_.SetMaxQueueSize(2);
  bool notify = false;
  absl::Status status = Add({IntAt(1), IntAt(2), IntAt(2)}, &notify);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(stream_.QueueSize(), 2);
  EXPECT_TRUE(notify);
  EXPECT_EQ(becomes_full_, 1);

  // A list whose first packet fails adds nothing and announces nothing.
  stream_.PrepareForRun();
  stream_.SetMaxQueueSize(1);
  becomes_full_ = 0;
  // A packet with no timestamp is Unset and fails first, so nothing is queued and neither notify
  // nor the full callback fires.
  status = Add({MakePacket<int>(1)}, &notify);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(notify);
  EXPECT_EQ(becomes_full_, 0);
  EXPECT_EQ(stream_.QueueSize(), 0);
}

TEST_F(InputStreamManagerTest, MovePacketsTakesThePayloads) {
  std::vector<Packet> packets = {IntAt(1), IntAt(2)};
  bool notify = false;
  // Moving leaves the caller's packets empty, while the queue head still carries the first
  // payload.
  ASSERT_TRUE(stream_.MovePackets(&packets, &notify).ok());
  EXPECT_TRUE(notify);
  for (const Packet& p : packets) EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(stream_.QueueHead().Get<int>(), 1);
  // Adding to a non-empty stream does not notify again.
  ASSERT_TRUE(Add({IntAt(3)}, &notify).ok());
  EXPECT_FALSE(notify);
}

// The first bound of 10 moves the bound on an empty queue. Repeating 10 does not move it, so
// notify is cleared. A bound of 9 is lower and fails. Once packet 12 is queued, raising the bound
// to 20 does not notify, and MinTimestampOrBound reports the front packet, 12, rather than the
// bound.
TEST_F(InputStreamManagerTest, BoundsOnlyGrow) {
  bool notify = true;
  ASSERT_TRUE(stream_.SetNextTimestampBound(Timestamp(10), &notify).ok());
  EXPECT_TRUE(notify);
  ASSERT_TRUE(stream_.SetNextTimestampBound(Timestamp(10), &notify).ok());
  EXPECT_FALSE(notify);
  absl::Status status = stream_.SetNextTimestampBound(Timestamp(9), &notify);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("In stream \"in\". Current minimum expected timestamp "
                        "is 10 but received 9"));
  ASSERT_TRUE(Add({IntAt(12)}).ok());
  ASSERT_TRUE(stream_.SetNextTimestampBound(Timestamp(20), &notify).ok());
  EXPECT_FALSE(notify);  // the queue is not empty
  EXPECT_EQ(stream_.MinTimestampOrBound(nullptr), Timestamp(12));
}

// After Close, packet 0 would be below the minimum expected of 2, yet it is dropped with an OK
// status and no notify. The lower bound 0 is ignored too. The packet queued before closing stays
// until PrepareForRun, which empties the stream and brings the bound back to PreStream.
TEST_F(InputStreamManagerTest, ClosedStreamDropsPacketsAndIgnoresBounds) {
  ASSERT_TRUE(Add({IntAt(1)}).ok());
  stream_.Close();
  bool notify = true;
  EXPECT_TRUE(Add({IntAt(0)}, &notify).ok());
  EXPECT_FALSE(notify);
  EXPECT_TRUE(stream_.SetNextTimestampBound(Timestamp(0), &notify).ok());
  EXPECT_EQ(stream_.QueueSize(), 1);
  bool empty;
  EXPECT_EQ(stream_.MinTimestampOrBound(&empty), Timestamp(1));

  stream_.PrepareForRun();
  EXPECT_EQ(stream_.QueueSize(), 0);
  EXPECT_EQ(stream_.MinTimestampOrBound(&empty), Timestamp::PreStream());
}

// With the bound at 10, popping 3 finds nothing, so the result is an empty packet stamped 9, the
// latest settled timestamp. Popping 12 returns an empty packet at 12 and pushes the bound to 13,
// which is why 15 and 17 may still be added. Popping 16 removes 15 (one dropped) and returns an
// empty packet at 16. Popping 17 then returns the packet itself.
TEST_F(InputStreamManagerTest, PopReturnsThePacketOrTheSettledBound) {
  int dropped;
  bool done;
  bool notify;
  ASSERT_TRUE(stream_.SetNextTimestampBound(Timestamp(10), &notify).ok());
  Packet p = stream_.PopPacketAtTimestamp(Timestamp(3), &dropped, &done);
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.Timestamp(), Timestamp(9));
  EXPECT_EQ(dropped, 0);
  p = stream_.PopPacketAtTimestamp(Timestamp(12), &dropped, &done);
  EXPECT_EQ(p.Timestamp(), Timestamp(12));
  EXPECT_EQ(stream_.MinTimestampOrBound(nullptr), Timestamp(13));

  ASSERT_TRUE(Add({IntAt(15), IntAt(17)}).ok());
  p = stream_.PopPacketAtTimestamp(Timestamp(16), &dropped, &done);
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.Timestamp(), Timestamp(16));
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(stream_.QueueSize(), 1);
  p = stream_.PopPacketAtTimestamp(Timestamp(17), &dropped, &done);
  EXPECT_EQ(p.Get<int>(), 17);
  EXPECT_EQ(dropped, 0);
  EXPECT_FALSE(done);
}

// The bound is already Done, but done is reported only once the last queued packet has been
// popped.
TEST_F(InputStreamManagerTest, DoneOnlyOnceDrained) {
  bool notify;
  ASSERT_TRUE(Add({IntAt(1), IntAt(2)}).ok());
  ASSERT_TRUE(stream_.SetNextTimestampBound(Timestamp::Done(), &notify).ok());
  int dropped;
  bool done;
  stream_.PopPacketAtTimestamp(Timestamp(1), &dropped, &done);
  EXPECT_FALSE(done);
  stream_.PopPacketAtTimestamp(Timestamp(2), &dropped, &done);
  EXPECT_TRUE(done);
}

// With a limit of 2, the full callback runs when the size reaches 2, not on the third packet.
// Popping 1 leaves 2 queued, still at the limit. Popping 2 leaves 1, which crosses back and runs
// the not-full callback once. Popping 3 empties the queue without another callback.
TEST_F(InputStreamManagerTest, FullnessCallbacksRunOnTransitionsOnly) {
  stream_.SetMaxQueueSize(2);
  ASSERT_TRUE(Add({IntAt(1)}).ok());
  EXPECT_EQ(becomes_full_, 0);
  ASSERT_TRUE(Add({IntAt(2)}).ok());
  EXPECT_EQ(becomes_full_, 1);
  ASSERT_TRUE(Add({IntAt(3)}).ok());
  EXPECT_EQ(becomes_full_, 1);
  EXPECT_TRUE(stream_.IsFull());

  int dropped;
  bool done;
  stream_.PopPacketAtTimestamp(Timestamp(1), &dropped, &done);
  EXPECT_EQ(becomes_not_full_, 0);
  stream_.PopPacketAtTimestamp(Timestamp(2), &dropped, &done);
  EXPECT_EQ(becomes_not_full_, 1);
  stream_.PopPacketAtTimestamp(Timestamp(3), &dropped, &done);
  EXPECT_EQ(becomes_not_full_, 1);

  // Changing the limit itself may cross it either way.
  ASSERT_TRUE(Add({IntAt(4)}).ok());
  // One packet is queued, so a limit of 1 makes the stream full. The limit -1 removes the limit,
  // which makes it not full.
  stream_.SetMaxQueueSize(1);
  EXPECT_EQ(becomes_full_, 2);
  stream_.SetMaxQueueSize(-1);
  EXPECT_EQ(becomes_not_full_, 2);
  EXPECT_FALSE(stream_.IsFull());

  ASSERT_TRUE(Add({IntAt(5), IntAt(6)}).ok());
  // Three packets, 4, 5 and 6, meet the new limit of 3. Erasing those before 6 leaves one, which
  // crosses back below the limit.
  stream_.SetMaxQueueSize(3);
  EXPECT_EQ(becomes_full_, 3);
  stream_.ErasePacketsEarlierThan(Timestamp(6));
  EXPECT_EQ(becomes_not_full_, 3);
  EXPECT_EQ(stream_.QueueSize(), 1);

  // The callbacks share one flag that the owner keeps; a run resets it.
  ASSERT_NE(fullness_flag_, nullptr);
  *fullness_flag_ = true;
  // PrepareForRun clears the owner's flag, so a new run starts treating the stream as not full.
  stream_.PrepareForRun();
  EXPECT_FALSE(*fullness_flag_);
}

// A header with a timestamp is refused and the earlier header is kept. PrepareForRun then clears
// the header.
TEST_F(InputStreamManagerTest, HeaderHasNoTimestamp) {
  ASSERT_TRUE(stream_.SetHeader(MakePacket<int>(7)).ok());
  absl::Status status = stream_.SetHeader(MakePacket<int>(8).At(Timestamp(0)));
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("Headers must not have a timestamp.  Stream: \"in\"."));
  EXPECT_EQ(stream_.Header().Get<int>(), 7);
  stream_.PrepareForRun();
  EXPECT_TRUE(stream_.Header().IsEmpty());
}

// With 1, 2 and 3 queued, n = 2 gives 2. An n past the queue size gives the oldest packet, and n =
// 0 or an empty queue gives Unset.
TEST_F(InputStreamManagerTest, MinTimestampAmongNewestPackets) {
  EXPECT_EQ(stream_.GetMinTimestampAmongNLatest(2), Timestamp::Unset());
  ASSERT_TRUE(Add({IntAt(1), IntAt(2), IntAt(3)}).ok());
  EXPECT_EQ(stream_.GetMinTimestampAmongNLatest(1), Timestamp(3));
  EXPECT_EQ(stream_.GetMinTimestampAmongNLatest(2), Timestamp(2));
  EXPECT_EQ(stream_.GetMinTimestampAmongNLatest(5), Timestamp(1));
  EXPECT_EQ(stream_.GetMinTimestampAmongNLatest(0), Timestamp::Unset());
}

}  // namespace
}  // namespace orvanta
