/*
 * Tests OutputStreamManager against three real InputStreamManagers. Each sits behind a
 * RecordingHandler that logs whether packets arrive by copy or by move. The fixture sets up the
 * downstream streams and handlers, then the output stream and a shard seeded from it; AddMirrors
 * connects them only in tests that need mirrors. Output-side errors collect in errors_, downstream
 * errors in downstream_errors_, and header notifications are counted in headers_ready_. The tests
 * cover shard validation, bound derivation, copy versus move delivery, Close, and the locking of
 * header and offset after opening.
 */
#include "framework/output_stream_manager.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_context_manager.h"
#include "framework/calculator_state.h"
#include "framework/input_stream_handler.h"
#include "framework/input_stream_manager.h"
#include "framework/output_stream_shard.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A downstream node's handler that records how packets reach it.
class RecordingHandler : public InputStreamHandler {
 public:
  RecordingHandler(std::shared_ptr<tool::TagMap> tag_map,
                   CalculatorContextManager* manager)
      : InputStreamHandler(std::move(tag_map), manager,
                           kavemi::KavemiOptions(), false) {}

  // Records the call, then forwards to the base so the downstream queue still fills.
  void AddPackets(CollectionItemId id,
                  const std::vector<Packet>& packets) override {
    calls.push_back("add");
    InputStreamHandler::AddPackets(id, packets);
  }
  void MovePackets(CollectionItemId id, std::vector<Packet>* packets) override {
    calls.push_back("move");
    InputStreamHandler::MovePackets(id, packets);
  }

  std::vector<std::string> calls;

 protected:
  // Always not ready, and FillInputSet does nothing. The handler only receives, leaving packets
  // queued for the test to read.
  NodeReadiness GetNodeReadiness(Timestamp*) override {
    return NodeReadiness::kNotReady;
  }
  void FillInputSet(Timestamp, InputStreamShardSet*) override {}
};

// One output stream feeding three downstream nodes.
class OutputStreamManagerTest : public ::testing::Test {
 protected:
  static constexpr int kMirrors = 3;

  // Serves as the downstream node's state for the context manager.
  OutputStreamManagerTest()
      : state_("down", 1, "Calc", kavemi::CalculatorGraphConfig::Node(),
               nullptr) {}

  void SetUp() override {
    type_.Set<int>();
    auto tag_map = tool::TagMap::Create(std::vector<std::string>{"in"});
    ASSERT_TRUE(tag_map.ok());
    // The same one-tag map serves as both the input and the output map.
    context_manager_.Initialize(&state_, *tag_map, *tag_map, false);
    for (int i = 0; i < kMirrors; ++i) {
      // Each downstream stream is named "in" and takes the same int type as the output.
      ASSERT_TRUE(inputs_[i].Initialize("in", &type_, false).ok());
      handlers_.push_back(
          std::make_unique<RecordingHandler>(*tag_map, &context_manager_));
      ASSERT_TRUE(handlers_[i]->InitializeInputStreamManagers(&inputs_[i]).ok());
      // The first callback counts header notifications. The error callback records downstream
      // failures, which the tests expect to stay empty.
      handlers_[i]->PrepareForRun(
          [this] { ++headers_ready_; }, [] {}, [](CalculatorContext*) {},
          [this](absl::Status status) { downstream_errors_.push_back(status); });
    }
    ASSERT_TRUE(output_.Initialize("out", &type_).ok());
    output_.PrepareForRun(
        [this](absl::Status status) { errors_.push_back(status); });
    // The shard needs the spec before ResetShard, so its checks report through this stream's name,
    // type and callback.
    shard_.SetSpec(output_.Spec());
    output_.ResetShard(&shard_);
  }

  void AddMirrors() {
    // Every mirror uses id 0, the only entry in each downstream tag map.
    for (auto& handler : handlers_) output_.AddMirror(handler.get(), CollectionItemId(0));
  }

  // The bound downstream stream `i` has settled after popping `t`.
  Timestamp DownstreamBoundAfter(int i, Timestamp t) {
    int dropped;
    bool done;
    // Popping the packet at t leaves only the bound, which MinTimestampOrBound then reports.
    inputs_[i].PopPacketAtTimestamp(t, &dropped, &done);
    return inputs_[i].MinTimestampOrBound(nullptr);
  }

  PacketType type_;
  CalculatorState state_;
  CalculatorContextManager context_manager_;
  InputStreamManager inputs_[kMirrors];
  std::vector<std::unique_ptr<RecordingHandler>> handlers_;
  OutputStreamManager output_;
  OutputStreamShard shard_;
  std::vector<absl::Status> errors_;
  std::vector<absl::Status> downstream_errors_;
  int headers_ready_ = 0;
};

// Each case writes one bad output into a freshly reset shard. It expects exactly one error with
// the given code and text, and no packet kept.
TEST_F(OutputStreamManagerTest, ShardReportsBadOutputs) {
  struct Case {
    const char* label;
    std::function<void(OutputStreamShard&)> write;
    absl::StatusCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"closed",
       [](OutputStreamShard& s) {
         s.Close();
         s.AddPacket(MakePacket<int>(1).At(Timestamp(1)));
       },
       absl::StatusCode::kFailedPrecondition,
       "Packet sent to closed stream \"out\"."},
      {"unset timestamp",
       [](OutputStreamShard& s) { s.AddPacket(MakePacket<int>(1)); },
       absl::StatusCode::kInvalidArgument,
       "In stream \"out\", timestamp not specified or set to illegal value: "
       "Timestamp::Unset()"},
      {"wrong type",
       [](OutputStreamShard& s) {
         s.AddPacket(MakePacket<std::string>("x").At(Timestamp(1)));
       },
       absl::StatusCode::kInvalidArgument,
       "Packet type mismatch on calculator outputting to stream \"out\": "},
      {"illegal bound",
       [](OutputStreamShard& s) {
         s.SetNextTimestampBound(Timestamp::Unstarted());
       },
       absl::StatusCode::kInvalidArgument,
       "In stream \"out\", timestamp bound set to illegal value: "
       "Timestamp::Unstarted()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    errors_.clear();
    // Reopens the shard from the manager, which is not closed, so the "closed" case does not carry
    // into later cases.
    output_.ResetShard(&shard_);
    c.write(shard_);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].code(), c.code);
    EXPECT_THAT(std::string(errors_[0].message()), HasSubstr(c.message));
    EXPECT_EQ(shard_.LastAddedPacketTimestamp(), Timestamp::Unset());
  }
}

// An empty packet at 10 queues nothing but still moves the shard's bound to 11.
TEST_F(OutputStreamManagerTest, EmptyPacketOnlyAdvancesTheBound) {
  shard_.AddPacket(Packet().At(Timestamp(10)));
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(shard_.NextTimestampBound(), Timestamp(11));
  EXPECT_EQ(shard_.LastAddedPacketTimestamp(), Timestamp::Unset());
}

// Each case builds its own stream and shard so that offsets and bounds do not carry over, and any
// error fails the test.
TEST_F(OutputStreamManagerTest, ComputesBoundsFromOffsetsAndOutputs) {
  struct Case {
    const char* label;
    std::optional<int64_t> offset;
    Timestamp input;
    std::function<void(OutputStreamShard&)> write;
    Timestamp expected;
  };
  auto nothing = [](OutputStreamShard&) {};
  // Offset 0 at 10 gives 11 and offset -5 gives 6. At Max(), offset 0 gives PostStream() and -5
  // gives Max()-4. PreStream() gives Min() whatever the offset. Without an offset, only explicit
  // bounds or packets yield a bound, and Unstarted() never uses the offset.
  const std::vector<Case> cases = {
      {"offset 0", 0, Timestamp(10), nothing, Timestamp(11)},
      {"offset -5", -5, Timestamp(10), nothing, Timestamp(6)},
      {"offset 0 at max", 0, Timestamp::Max(), nothing,
       Timestamp::PostStream()},
      {"offset -5 at max", -5, Timestamp::Max(), nothing,
       Timestamp::Max() - TimestampDiff(4)},
      {"pre stream", 3, Timestamp::PreStream(), nothing, Timestamp::Min()},
      {"post stream", 0, Timestamp::PostStream(), nothing,
       Timestamp::OneOverPostStream()},
      {"no offset", std::nullopt, Timestamp(10), nothing, Timestamp::Unset()},
      {"no offset, explicit bound", std::nullopt, Timestamp(10),
       [](OutputStreamShard& s) { s.SetNextTimestampBound(Timestamp(30)); },
       Timestamp(30)},
      {"explicit bound above offset", 0, Timestamp(10),
       [](OutputStreamShard& s) { s.SetNextTimestampBound(Timestamp(20)); },
       Timestamp(20)},
      {"packet above offset", 0, Timestamp(10),
       [](OutputStreamShard& s) {
         s.AddPacket(MakePacket<int>(1).At(Timestamp(15)));
       },
       Timestamp(16)},
      {"opening", 0, Timestamp::Unstarted(), nothing, Timestamp::Unset()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OutputStreamManager output;
    ASSERT_TRUE(output.Initialize("out", &type_).ok());
    output.PrepareForRun([](absl::Status status) { FAIL() << status; });
    OutputStreamShard shard;
    shard.SetSpec(output.Spec());
    output.ResetShard(&shard);
    if (c.offset) shard.SetOffset(TimestampDiff(*c.offset));
    c.write(shard);
    EXPECT_EQ(output.ComputeOutputTimestampBound(shard, c.input), c.expected);
  }
}

// After 30 is published, the reset shard starts at 30. Offset 0 at input 10 gives 11, which is not
// above 30, so Unset() is returned.
TEST_F(OutputStreamManagerTest, OffsetBoundNotAbovePublishedBoundIsNotSent) {
  shard_.SetOffset(TimestampDiff(0));
  output_.PropagateUpdatesToMirrors(Timestamp(30), &shard_);
  output_.ResetShard(&shard_);
  EXPECT_EQ(shard_.NextTimestampBound(), Timestamp(30));
  EXPECT_EQ(output_.ComputeOutputTimestampBound(shard_, Timestamp(10)),
            Timestamp::Unset());

  // Done() is not allowed in a stream, so this call reports exactly one error.
  output_.ComputeOutputTimestampBound(shard_, Timestamp::Done());
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(std::string(errors_[0].message()),
              HasSubstr("Invalid input timestamp to compute the output "
                        "timestamp bound. Stream: \"out\", Timestamp: "
                        "Timestamp::Done()."));
}

// With three mirrors, the first two receive copies and the last receives the moved packets. Each
// queue head holds 7, the shard is emptied and the published bound becomes 11.
TEST_F(OutputStreamManagerTest, CopiesToMirrorsAndMovesIntoTheLast) {
  AddMirrors();
  shard_.AddPacket(MakePacket<int>(7).At(Timestamp(10)));
  output_.PropagateUpdatesToMirrors(
      output_.ComputeOutputTimestampBound(shard_, Timestamp(10)), &shard_);
  for (int i = 0; i < kMirrors; ++i) {
    EXPECT_THAT(handlers_[i]->calls,
                ElementsAre(i == kMirrors - 1 ? "move" : "add"));
    EXPECT_EQ(inputs_[i].QueueHead().Get<int>(), 7);
  }
  EXPECT_EQ(shard_.LastAddedPacketTimestamp(), Timestamp::Unset());
  EXPECT_EQ(output_.NextTimestampBound(), Timestamp(11));
  EXPECT_TRUE(downstream_errors_.empty());
}

TEST_F(OutputStreamManagerTest, PacketImpliesItsBoundUnlessABoundFollows) {
  AddMirrors();
  // A bound set before the packet is replaced by the packet's own.
  shard_.SetNextTimestampBound(Timestamp(20));
  shard_.AddPacket(MakePacket<int>(1).At(Timestamp(10)));
  output_.PropagateUpdatesToMirrors(
      output_.ComputeOutputTimestampBound(shard_, Timestamp(10)), &shard_);
  // The packet at 10 implies bound 11, and popping it leaves that bound.
  EXPECT_EQ(DownstreamBoundAfter(0, Timestamp(10)), Timestamp(11));

  output_.ResetShard(&shard_);
  shard_.AddPacket(MakePacket<int>(2).At(Timestamp(12)));
  // This time the bound 20 follows the packet at 12, so it is sent on its own and survives the
  // pop.
  shard_.SetNextTimestampBound(Timestamp(20));
  output_.PropagateUpdatesToMirrors(
      output_.ComputeOutputTimestampBound(shard_, Timestamp(12)), &shard_);
  EXPECT_EQ(DownstreamBoundAfter(0, Timestamp(12)), Timestamp(20));
}

TEST_F(OutputStreamManagerTest, CloseSendsDone) {
  AddMirrors();
  output_.Close();
  // The second Close must do nothing; every downstream stream still reports Done().
  output_.Close();
  EXPECT_TRUE(output_.IsClosed());
  for (InputStreamManager& input : inputs_) {
    EXPECT_EQ(input.MinTimestampOrBound(nullptr), Timestamp::Done());
  }
  // A shard reset from a closed stream starts closed, and only PrepareForRun reopens the stream.
  output_.ResetShard(&shard_);
  EXPECT_TRUE(shard_.IsClosed());
  output_.PrepareForRun([](absl::Status) {});
  EXPECT_FALSE(output_.IsClosed());
}

// Before LockIntroData, the header reaches all three mirrors and each one signals once. After the
// lock, each late call yields one error, in call order.
TEST_F(OutputStreamManagerTest, HeaderAndOffsetOnlyWhileOpening) {
  AddMirrors();
  shard_.SetHeader(MakePacket<int>(42));
  shard_.SetOffset(TimestampDiff(2));
  output_.PropagateHeader();
  EXPECT_EQ(headers_ready_, kMirrors);
  EXPECT_EQ(inputs_[2].Header().Get<int>(), 42);
  output_.LockIntroData();

  // Four failing calls: header and offset after the lock, PropagateHeader after the lock, and
  // SetHeader on a closed shard.
  shard_.SetHeader(MakePacket<int>(1));
  shard_.SetOffset(TimestampDiff(5));
  output_.PropagateHeader();
  shard_.Close();
  shard_.SetHeader(MakePacket<int>(1));
  std::vector<std::string> messages;
  for (const absl::Status& status : errors_) {
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
    messages.emplace_back(status.message());
  }
  EXPECT_THAT(
      messages,
      ElementsAre(
          HasSubstr("SetHeader must be called from Calculator::Open(). "
                    "Stream: \"out\"."),
          HasSubstr("SetOffset must be called from Calculator::Open(). "
                    "Stream: \"out\"."),
          HasSubstr("PropagateHeader must be called in "
                    "CalculatorNode::OpenNode(). Stream: \"out\"."),
          HasSubstr("SetHeader must be called before the stream is closed. "
                    "Stream: \"out\".")));
  // The rejected calls leave the header at 42 and the offset at 2, as set while opening.
  EXPECT_EQ(shard_.Header().Get<int>(), 42);
  EXPECT_EQ(shard_.Offset(), TimestampDiff(2));
}

}  // namespace
}  // namespace orvanta
