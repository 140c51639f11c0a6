/*
 * Tests output side packets and input side packet handlers, without a graph. OutputSidePacketImpl
 * checks each packet it is given, reports problems through the callback from PrepareForRun rather
 * than a return value, and copies an accepted packet into every mirrored handler.
 * InputSidePacketHandler counts its missing packets, calls its ready callback once when the last
 * one arrives, and says whether its packets changed since the previous run. Recorder captures both
 * callbacks.
 */
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "framework/input_side_packet_handler.h"
#include "framework/output_side_packet_impl.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "framework/tool/tag_map.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// Every entry is an int. A bad name list aborts through CHECK.
std::unique_ptr<PacketTypeSet> IntTypes(std::vector<std::string> names) {
  auto tag_map = tool::TagMap::Create(names);
  CHECK_OK(tag_map.status());
  auto types = std::make_unique<PacketTypeSet>(*tag_map);
  for (PacketType& type : *types) type.Set<int>();
  return types;
}

// Collects what a handler or side packet reports.
struct Recorder {
  std::function<void(absl::Status)> ErrorCallback() {
    return [this](absl::Status status) { errors.push_back(status); };
  }
  std::function<void()> ReadyCallback() {
    return [this] { ++ready; };
  }
  std::vector<absl::Status> errors;
  // Atomic because two threads may complete a handler at once. errors is plain, so error callbacks
  // must not race.
  std::atomic<int> ready{0};
};

TEST(OutputSidePacketTest, RejectsBadPackets) {
  PacketType type;
  type.Set<int>();
  struct Case {
    const char* label;
    Packet packet;
    absl::StatusCode code;
    const char* message;
  };
  // Each bad packet gives exactly one error through the callback and leaves the side packet empty.
  // The type-mismatch text is checked only as a prefix.
  for (const Case& c : std::vector<Case>{
           {"empty", Packet(), absl::StatusCode::kInvalidArgument,
            "Empty packet set on output side packet \"sp\"."},
           {"stamped", MakePacket<int>(1).At(Timestamp(0)),
            absl::StatusCode::kInvalidArgument,
            "Output side packet \"sp\" has a timestamp 0."},
           {"wrong type", MakePacket<std::string>("x"),
            absl::StatusCode::kInvalidArgument,
            "Packet type mismatch on calculator output side packet \"sp\": "},
       }) {
    SCOPED_TRACE(c.label);
    OutputSidePacketImpl side_packet;
    ASSERT_TRUE(side_packet.Initialize("sp", &type).ok());
    Recorder recorder;
    side_packet.PrepareForRun(recorder.ErrorCallback());
    side_packet.Set(c.packet);
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_EQ(recorder.errors[0].code(), c.code);
    EXPECT_THAT(std::string(recorder.errors[0].message()),
                HasSubstr(c.message));
    EXPECT_TRUE(side_packet.GetPacket().IsEmpty());
  }
}

TEST(OutputSidePacketTest, SetOncePerRunAndFeedsEveryReader) {
  PacketType type;
  type.Set<int>();
  // `type` describes the output side packet. `types` gives each reader's expected packets.
  auto types = IntTypes({"sp"});
  InputSidePacketHandler first_reader, second_reader;
  Recorder first, second, producer;
  OutputSidePacketImpl side_packet;
  ASSERT_TRUE(side_packet.Initialize("sp", &type).ok());
  side_packet.AddMirror(&first_reader, CollectionItemId(0));
  side_packet.AddMirror(&second_reader, CollectionItemId(0));

  // Each run re-prepares both readers and the producer, so a packet set in the previous run does
  // not block the next one.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(first_reader
                    .PrepareForRun(types.get(), {}, first.ReadyCallback(),
                                   first.ErrorCallback())
                    .ok());
    ASSERT_TRUE(second_reader
                    .PrepareForRun(types.get(), {}, second.ReadyCallback(),
                                   second.ErrorCallback())
                    .ok());
    side_packet.PrepareForRun(producer.ErrorCallback());
    side_packet.Set(MakePacket<int>(run));
    EXPECT_EQ(second_reader.InputSidePackets()->Get("", 0).Get<int>(), run);
    // A second Set in the same run is reported as AlreadyExists.
    side_packet.Set(MakePacket<int>(9));
    ASSERT_EQ(producer.errors.size(), 1u);
    EXPECT_EQ(producer.errors[0].code(), absl::StatusCode::kAlreadyExists);
    EXPECT_THAT(std::string(producer.errors[0].message()),
                HasSubstr("Output side packet \"sp\" was already set."));
    producer.errors.clear();
  }
  // Each reader became ready once per run, two runs in all.
  EXPECT_EQ(first.ready, 2);
  EXPECT_EQ(second.ready, 2);
  EXPECT_TRUE(first.errors.empty());
}

// A mirror that already had the packet from the host reports an internal error, and the next
// mirror still receives the packet.
TEST(OutputSidePacketTest, ReaderErrorDoesNotStopLaterReaders) {
  PacketType type;
  type.Set<int>();
  auto types = IntTypes({"sp"});
  InputSidePacketHandler done_reader, waiting_reader;
  Recorder done, waiting, producer;
  // The first reader got the packet from the host already.
  ASSERT_TRUE(done_reader
                  .PrepareForRun(types.get(), {{"sp", MakePacket<int>(1)}},
                                 done.ReadyCallback(), done.ErrorCallback())
                  .ok());
  ASSERT_TRUE(waiting_reader
                  .PrepareForRun(types.get(), {}, waiting.ReadyCallback(),
                                 waiting.ErrorCallback())
                  .ok());
  OutputSidePacketImpl side_packet;
  ASSERT_TRUE(side_packet.Initialize("sp", &type).ok());
  side_packet.AddMirror(&done_reader, CollectionItemId(0));
  side_packet.AddMirror(&waiting_reader, CollectionItemId(0));
  side_packet.PrepareForRun(producer.ErrorCallback());
  side_packet.Set(MakePacket<int>(2));
  ASSERT_EQ(done.errors.size(), 1u);
  EXPECT_EQ(done.errors[0].code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(done.errors[0].message()),
              HasSubstr("missing_input_side_packet_count_"));
  EXPECT_EQ(done.ready, 0);  // complete from the start: never called
  EXPECT_EQ(waiting.ready, 1);
  EXPECT_EQ(waiting_reader.InputSidePackets()->Get("", 0).Get<int>(), 2);
}

TEST(InputSidePacketHandlerTest, ReadyRunsOnceWhenTheLastArrives) {
  auto types = IntTypes({"a", "b", "c", "d"});
  InputSidePacketHandler handler;
  Recorder recorder;
  ASSERT_TRUE(handler
                  .PrepareForRun(types.get(), {{"a", MakePacket<int>(0)}},
                                 recorder.ReadyCallback(),
                                 recorder.ErrorCallback())
                  .ok());
  // Four expected packets, one given: 3 missing.
  EXPECT_EQ(handler.MissingInputSidePacketCount(), 3);
  handler.Set(CollectionItemId(1), MakePacket<int>(1));
  EXPECT_EQ(recorder.ready, 0);
  // The duplicate Set of id 1 and the wrong-typed Set of id 2 each give one error. Neither lowers
  // the count, so ready stays 0.
  handler.Set(CollectionItemId(1), MakePacket<int>(1));
  handler.Set(CollectionItemId(2), MakePacket<std::string>("x"));
  ASSERT_EQ(recorder.errors.size(), 2u);
  EXPECT_THAT(std::string(recorder.errors[0].message()),
              HasSubstr("Input side packet with id 1 was already set."));
  EXPECT_THAT(
      std::string(recorder.errors[1].message()),
      HasSubstr("Packet type mismatch on calculator input side packet with "
                "id 2: "));
  EXPECT_EQ(recorder.ready, 0);

  // The last two arrive from different threads at once.
  std::thread c([&] { handler.Set(CollectionItemId(2), MakePacket<int>(2)); });
  std::thread d([&] { handler.Set(CollectionItemId(3), MakePacket<int>(3)); });
  c.join();
  d.join();
  EXPECT_EQ(recorder.ready, 1);
  EXPECT_EQ(handler.MissingInputSidePacketCount(), 0);
}

// "Changed" compares packet objects, not values: a copy of the same packet counts as unchanged,
// while a new packet holding the same 5 counts as changed.
TEST(InputSidePacketHandlerTest, ChangedMeansOtherObjects) {
  auto types = IntTypes({"a"});
  InputSidePacketHandler handler;
  Recorder recorder;
  Packet packet = MakePacket<int>(5);
  auto prepare = [&](Packet p) {
    return handler.PrepareForRun(types.get(), {{"a", p}},
                                 recorder.ReadyCallback(),
                                 recorder.ErrorCallback());
  };
  ASSERT_TRUE(prepare(packet).ok());
  EXPECT_TRUE(handler.InputSidePacketsChanged());  // no previous run
  ASSERT_TRUE(prepare(packet).ok());
  EXPECT_FALSE(handler.InputSidePacketsChanged());
  ASSERT_TRUE(prepare(MakePacket<int>(5)).ok());
  EXPECT_TRUE(handler.InputSidePacketsChanged());

  // A wrongly typed packet fails the prepare, leaves no packets, and counts as changed.
  absl::Status status = prepare(MakePacket<std::string>("x"));
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(handler.InputSidePackets(), nullptr);
  EXPECT_TRUE(handler.InputSidePacketsChanged());
}

}  // namespace
}  // namespace orvanta
