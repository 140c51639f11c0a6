/*
 * Tests the calculators of sink.h by running small graphs built from text configs. RunGraph
 * initializes and starts the graph, feeds int packets, closes the sources and waits. It returns
 * the first error, so failures from GetContract or Open show up as its status. Callbacks capture
 * local vectors by reference, and each test checks the values, timestamps and empty packets the
 * host received. EvenOnlyCalculator supplies a stream with gaps where only the bound advances.
 */
#include "framework/tool/sink.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "thread/closure.h"

namespace orvanta {
namespace tool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// EXPECT rather than ASSERT, so a bad text records a failure and yields an empty config.
kavemi::CalculatorGraphConfig ParseConfig(const std::string& text) {
  kavemi::CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config))
      << text;
  return config;
}

// Passes even values on and only advances the timestamp bound for odd ones.
class EvenOnlyCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).Set<int>();
    cc->Outputs().Get("", 0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    const Packet& packet = cc->Inputs().Get("", 0).Value();
    if (packet.Get<int>() % 2 == 0) {
      cc->Outputs().Get("", 0).AddPacket(packet);
    } else {
      // For odd values the next bound becomes the following timestamp. Downstream then learns that
      // no packet will arrive at this one.
      cc->Outputs().Get("", 0).SetNextTimestampBound(
          cc->InputTimestamp().NextAllowedInStream());
    }
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(EvenOnlyCalculator);

// Runs `config` once: feeds `inputs` (stream name, value, timestamp) in order
// and closes the sources. Returns the first error.
struct Input {
  std::string stream;
  int value;
  Timestamp timestamp;
};
absl::Status RunGraph(const std::string& config,
                      const std::map<std::string, Packet>& side_packets,
                      const std::vector<Input>& inputs,
                      const std::map<std::string, Packet>& stream_headers = {}) {
  CalculatorGraph graph;
  absl::Status status = graph.Initialize(ParseConfig(config), side_packets);
  if (!status.ok()) return status;
  // Headers are passed per stream name; the header test uses this for the "in" stream.
  status = graph.StartRun({}, stream_headers);
  if (!status.ok()) return status;
  for (const Input& input : inputs) {
    status = graph.AddPacketToInputStream(
        input.stream, MakePacket<int>(input.value).At(input.timestamp));
    // After the first failed add, the loop stops feeding but still closes the sources and waits,
    // so the graph can finish.
    if (!status.ok()) break;
  }
  absl::Status close_status = graph.CloseAllPacketSources();
  absl::Status done_status = graph.WaitUntilDone();
  // Errors are reported in precedence order: add first, then close, then the wait's status.
  if (!status.ok()) return status;
  if (!close_status.ok()) return close_status;
  return done_status;
}

// Values of packets, -1 for empty ones.
std::vector<int> Values(const std::vector<Packet>& packets) {
  std::vector<int> values;
  for (const Packet& packet : packets) {
    // -1 is safe as a marker for empty packets because every value fed in these tests is
    // nonnegative.
    values.push_back(packet.IsEmpty() ? -1 : packet.Get<int>());
  }
  return values;
}

constexpr char kCallbackGraph[] = R"pb(
  input_stream: "in"
  node {
    calculator: "CallbackCalculator"
    input_stream: "in"
    input_side_packet: "CALLBACK:callback"
  }
)pb";

TEST(CallbackCalculatorTest, CallsHostCallbackWithEveryPacket) {
  std::vector<Packet> received;
  PacketCallback callback = [&received](const Packet& packet) {
    received.push_back(packet);
  };
  ASSERT_TRUE(RunGraph(kCallbackGraph,
                       {{"callback", MakePacket<PacketCallback>(callback)}},
                       {{"in", 1, Timestamp(10)},
                        {"in", 2, Timestamp(20)},
                        {"in", 3, Timestamp(30)}})
                  .ok());
  EXPECT_THAT(Values(received), ElementsAre(1, 2, 3));
  ASSERT_EQ(received.size(), 3u);
  // The callback receives the packet with its timestamp intact.
  EXPECT_EQ(received[2].Timestamp(), Timestamp(30));
}

TEST(CallbackCalculatorTest, OldStyleCallbackMustBeRepeatable) {
  constexpr char kGraph[] = R"pb(
    input_stream: "in"
    node {
      calculator: "CallbackCalculator"
      input_stream: "in"
      input_side_packet: "callback"
    }
  )pb";
  std::vector<int> received;
  // A permanent callback is repeatable, and the packet owns it as the unique_ptr type
  // OldPacketCallback expects.
  Packet repeatable = AdoptAsUniquePtr(
      util::functional::NewPermanentCallback<const Packet&>(
          [&received](const Packet& packet) {
            received.push_back(packet.Get<int>());
          }));
  ASSERT_TRUE(RunGraph(kGraph, {{"callback", repeatable}},
                       {{"in", 4, Timestamp(1)}, {"in", 5, Timestamp(2)}})
                  .ok());
  EXPECT_THAT(received, ElementsAre(4, 5));

  // A run-once closure deletes itself when run; the side packet owns it.
  class RunOnce : public Callback1<const Packet&> {
   public:
    void Run(const Packet&) override { delete this; }
  };
  // RunOnce is not repeatable, so Open fails before any packet arrives, and its delete this never
  // runs.
  absl::Status status = RunGraph(
      kGraph, {{"callback", AdoptAsUniquePtr<Callback1<const Packet&>>(
                                new RunOnce)}},
      {{"in", 4, Timestamp(1)}});
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("must hold a repeatable callback"));
}

TEST(CallbackCalculatorTest, OpenRejectsMissingCallbackAndFalseBoundFlag) {
  constexpr char kBoundsGraph[] = R"pb(
    input_stream: "in"
    node {
      calculator: "CallbackCalculator"
      input_stream: "in"
      input_side_packet: "CALLBACK:callback"
      input_side_packet: "OBSERVE_TIMESTAMP_BOUNDS:observe"
    }
  )pb";
  PacketCallback ignore = [](const Packet&) {};
  struct Case {
    const char* label;
    const char* config;
    std::map<std::string, Packet> side_packets;
    const char* message;
  };
  // Each case fails in Open, before any input: an empty std::function, a null unique_ptr, or a
  // false bounds flag.
  for (const Case& c : std::vector<Case>{
           {"empty function",
            kCallbackGraph,
            {{"callback", MakePacket<PacketCallback>()}},
            "missing callback."},
           {"null old-style callback",
            R"pb(
              input_stream: "in"
              node {
                calculator: "CallbackCalculator"
                input_stream: "in"
                input_side_packet: "callback"
              }
            )pb",
            {{"callback", MakePacket<OldPacketCallback>()}},
            "missing callback."},
           {"bound flag false",
            kBoundsGraph,
            {{"callback", MakePacket<PacketCallback>(ignore)},
             {"observe", MakePacket<bool>(false)}},
            "The value of the OBSERVE_TIMESTAMP_BOUNDS input side packet must "
            "be set to true"},
       }) {
    SCOPED_TRACE(c.label);
    absl::Status status = RunGraph(c.config, c.side_packets, {});
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.message));
  }
}

TEST(CallbackCalculatorTest, ObservesTimestampBoundsAsEmptyPackets) {
  constexpr char kGraph[] = R"pb(
    input_stream: "in"
    node { calculator: "EvenOnlyCalculator" input_stream: "in" output_stream: "even" }
    node {
      calculator: "CallbackCalculator"
      input_stream: "even"
      input_side_packet: "CALLBACK:callback"
      input_side_packet: "OBSERVE_TIMESTAMP_BOUNDS:observe"
    }
  )pb";
  std::vector<Packet> received;
  PacketCallback callback = [&received](const Packet& packet) {
    received.push_back(packet);
  };
  // 2 at timestamp 1 passes through. 3 at timestamp 2 only moves the bound, so the callback gets
  // an empty packet. 4 at timestamp 3 passes through.
  ASSERT_TRUE(RunGraph(kGraph,
                       {{"callback", MakePacket<PacketCallback>(callback)},
                        {"observe", MakePacket<bool>(true)}},
                       {{"in", 2, Timestamp(1)},
                        {"in", 3, Timestamp(2)},
                        {"in", 4, Timestamp(3)}})
                  .ok());
  // The bound-only invocation shows as an empty packet between the two.
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(Values(received)[0], 2);
  EXPECT_EQ(Values(received)[1], -1);
  EXPECT_EQ(Values(received)[2], 4);
  // Later bound updates, such as those at close, may add more empty packets; however many there
  // are, all must be empty.
  for (size_t i = 3; i < received.size(); ++i) {
    EXPECT_TRUE(received[i].IsEmpty());
  }
}

TEST(CallbackCalculatorTest, VectorCallbackGetsAllInputsWithEmptyOnes) {
  constexpr char kGraph[] = R"pb(
    input_stream: "a"
    input_stream: "b"
    input_stream: "c"
    node {
      calculator: "CallbackCalculator"
      input_stream: "a"
      input_stream: "b"
      input_stream: "c"
      input_side_packet: "VECTOR_CALLBACK:callback"
    }
  )pb";
  std::vector<std::vector<int>> received;
  VectorPacketCallback callback =
      [&received](const std::vector<Packet>& packets) {
        received.push_back(Values(packets));
      };
  // At timestamp 2 stream b has no packet. Its packet 8 at timestamp 3 settles timestamp 2, so the
  // call for 2 gets b as empty, which Values turns into -1.
  ASSERT_TRUE(RunGraph(kGraph,
                       {{"callback", MakePacket<VectorPacketCallback>(callback)}},
                       {{"a", 1, Timestamp(1)},
                        {"b", 2, Timestamp(1)},
                        {"c", 3, Timestamp(1)},
                        {"a", 4, Timestamp(2)},
                        {"c", 6, Timestamp(2)},
                        {"b", 8, Timestamp(3)}})
                  .ok());
  ASSERT_GE(received.size(), 2u);
  EXPECT_THAT(received[0], ElementsAre(1, 2, 3));
  EXPECT_THAT(received[1], ElementsAre(4, -1, 6));
}

constexpr char kHeaderGraph[] = R"pb(
  input_stream: "in"
  input_stream: "header"
  node {
    calculator: "CallbackWithHeaderCalculator"
    input_stream: "INPUT:in"
    input_stream: "HEADER:header"
    input_side_packet: "CALLBACK:callback"
  }
)pb";

TEST(CallbackWithHeaderCalculatorTest, PairsInputsWithTheEarlierHeader) {
  std::vector<std::pair<int, int>> received;
  HeaderCallback callback = [&received](const Packet& packet,
                                        const Packet& header) {
    received.emplace_back(packet.Get<int>(), header.Get<int>());
  };
  const std::map<std::string, Packet> side_packets = {
      {"callback", MakePacket<HeaderCallback>(callback)}};

  // The header arrives at PreStream, ahead of every input, so both inputs pair with 100.
  ASSERT_TRUE(RunGraph(kHeaderGraph, side_packets,
                       {{"header", 100, Timestamp::PreStream()},
                        {"in", 1, Timestamp(1)},
                        {"in", 2, Timestamp(2)}})
                  .ok());
  EXPECT_THAT(received, ElementsAre(std::pair(1, 100), std::pair(2, 100)));

  // The input stream's own header serves as well.
  received.clear();
  // No HEADER packets arrive at all; the header of "in" supplies 200.
  ASSERT_TRUE(RunGraph(kHeaderGraph, side_packets, {{"in", 3, Timestamp(1)}},
                       {{"in", MakePacket<int>(200)}})
                  .ok());
  EXPECT_THAT(received, ElementsAre(std::pair(3, 200)));

  // A header at the same timestamp as the first input comes too late.
  received.clear();
  // Process at timestamp 1 sees the input before any header has been stored, so the callback never
  // runs.
  absl::Status status = RunGraph(
      kHeaderGraph, side_packets,
      {{"header", 100, Timestamp(1)}, {"in", 1, Timestamp(1)}});
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  EXPECT_THAT(std::string(status.message()), HasSubstr("Header not available!"));
  EXPECT_TRUE(received.empty());
}

TEST(CallbackWithHeaderCalculatorTest, OldStyleCallbackOnUntaggedSidePacket) {
  std::vector<std::pair<int, int>> received;
  Packet callback = AdoptAsUniquePtr(
      util::functional::NewPermanentCallback<const Packet&, const Packet&>(
          [&received](const Packet& packet, const Packet& header) {
            received.emplace_back(packet.Get<int>(), header.Get<int>());
          }));
  // Untagged side packets select the old-style closure path. The header at timestamp 0 precedes
  // the input at 5.
  ASSERT_TRUE(RunGraph(R"pb(
                         input_stream: "in"
                         input_stream: "header"
                         node {
                           calculator: "CallbackWithHeaderCalculator"
                           input_stream: "INPUT:in"
                           input_stream: "HEADER:header"
                           input_side_packet: "callback"
                         }
                       )pb",
                       {{"callback", callback}},
                       {{"header", 7, Timestamp(0)}, {"in", 1, Timestamp(5)}})
                  .ok());
  EXPECT_THAT(received, ElementsAre(std::pair(1, 7)));
}

TEST(CallbackWithHeaderCalculatorTest, RejectsIncompleteConfigurations) {
  HeaderCallback ignore = [](const Packet&, const Packet&) {};
  struct Case {
    const char* label;
    const char* config;
    std::map<std::string, Packet> side_packets;
    absl::StatusCode code;
    const char* message;
  };
  // A FUNCTION tag makes the side packets count as tagged, so the missing CALLBACK fails in
  // GetContract with kInternal. The missing-stream cases pass GetContract, because it only
  // declares the tags that are present, and Open rejects them.
  for (const Case& c : std::vector<Case>{
           {"tagged side packets without CALLBACK",
            R"pb(
              input_stream: "in"
              input_stream: "header"
              node {
                calculator: "CallbackWithHeaderCalculator"
                input_stream: "INPUT:in"
                input_stream: "HEADER:header"
                input_side_packet: "FUNCTION:callback"
              }
            )pb",
            {{"callback", MakePacket<HeaderCallback>(ignore)}},
            absl::StatusCode::kInternal,
            "cc->InputSidePackets().HasTag(\"CALLBACK\")"},
           {"empty callback",
            kHeaderGraph,
            {{"callback", MakePacket<HeaderCallback>()}},
            absl::StatusCode::kInvalidArgument,
            "callback is nullptr."},
           {"no header stream",
            R"pb(
              input_stream: "in"
              node {
                calculator: "CallbackWithHeaderCalculator"
                input_stream: "INPUT:in"
                input_side_packet: "CALLBACK:callback"
              }
            )pb",
            {{"callback", MakePacket<HeaderCallback>(ignore)}},
            absl::StatusCode::kInvalidArgument,
            "No header stream connected."},
           {"no input stream",
            R"pb(
              input_stream: "header"
              node {
                calculator: "CallbackWithHeaderCalculator"
                input_stream: "HEADER:header"
                input_side_packet: "CALLBACK:callback"
              }
            )pb",
            {{"callback", MakePacket<HeaderCallback>(ignore)}},
            absl::StatusCode::kInvalidArgument,
            "No input stream connected."},
       }) {
    SCOPED_TRACE(c.label);
    absl::Status status = RunGraph(c.config, c.side_packets, {});
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.message));
  }
}

TEST(SidePacketToPacketStreamCalculatorTest, EmitsOnePostStreamPacket) {
  CalculatorGraph graph;
  // The graph has no input streams, so the node runs as a source that needs only its side packet.
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    node {
                      calculator: "KavemiInternalSidePacketToPacketStreamCalculator"
                      input_side_packet: "value"
                      output_stream: "out"
                    }
                  )pb"))
                  .ok());
  std::vector<Packet> received;
  ASSERT_TRUE(graph
                  .ObserveOutputStream("out",
                                       [&received](const Packet& packet) {
                                         received.push_back(packet);
                                         return absl::OkStatus();
                                       })
                  .ok());
  // Run() returns only once the source node closed itself.
  ASSERT_TRUE(graph.Run({{"value", MakePacket<int>(42)}}).ok());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Get<int>(), 42);
  // The side packet's value arrives restamped at PostStream.
  EXPECT_EQ(received[0].Timestamp(), Timestamp::PostStream());
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
