// Typed calculators built into a graph with the builder and run.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "framework/api2/builder.h"
#include "framework/api2/node.h"
#include "framework/api2/packet.h"
#include "framework/api2/port.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Scales numbers given as int or float by an optional side packet, and
// counts them.
class ScaleNode : public Node {
 public:
  // Accepts int or float packets. Visit below picks the lambda by the packet's actual type.
  static constexpr Input<OneOf<int, float>> kValue{"VALUE"};
  // Optional, so a graph may leave SCALE unconnected; GetOr then yields its fallback.
  static constexpr SideInput<float>::Optional kScale{"SCALE"};
  static constexpr Output<float> kScaled{"SCALED"};
  static constexpr Output<int>::Optional kCount{"COUNT"};
  ORV_NODE_INTERFACE(Api2GraphScaleNode, kValue, kScale, kScaled, kCount);

  absl::Status Process(CalculatorContext* cc) override {
    // Returning early sends nothing on either output, so count_ advances only for real values.
    if (kValue(cc).IsEmpty()) return absl::OkStatus();
    const float value = kValue(cc).Visit(
        [](int v) { return static_cast<float>(v); }, [](float v) { return v; });
    // With scale 3, int 2 gives 6.0 and float 0.5 gives 1.5. Without the side packet the factor is
    // 1.
    kScaled(cc).Send(std::make_unique<float>(value * kScale(cc).GetOr(1.0f)));
    // Pre-increment makes the first value count 1. So COUNT carries 1 at timestamp 1 and 2 at
    // timestamp 2.
    kCount(cc).Send(++count_);
    return absl::OkStatus();
  }

 private:
  // Lives in the node instance, so it persists across Process calls within one run.
  int count_ = 0;
};
ORV_REGISTER_NODE(ScaleNode);

// Forwards, at each timestamp, the packet of the first input that has one.
class FirstOfNode : public Node {
 public:
  // Connected as IN:0, IN:1, and so on. Count() gives how many indexes the node was given.
  static constexpr Input<AnyType>::Multiple kIn{"IN"};
  // The output type follows the inputs, which is how the type a downstream node requests reaches
  // back through this node.
  static constexpr Output<SameType<kIn>> kOut{"OUT"};
  ORV_NODE_INTERFACE(Api2GraphFirstOfNode, kIn, kOut);

  absl::Status Process(CalculatorContext* cc) override {
    // The lowest index wins, so in BuildConfig the scaled value at IN:0 beats the fallback at
    // IN:1. The fallback passes only at timestamp 3, where no value arrived.
    for (int i = 0; i < kIn(cc).Count(); ++i) {
      if (!kIn(cc)[i].IsEmpty()) {
        // The packet is forwarded whole, payload and timestamp unchanged.
        kOut(cc).Send(kIn(cc)[i]);
        break;
      }
    }
    return absl::OkStatus();
  }
};
ORV_REGISTER_NODE(FirstOfNode);

// Forwards the input that SELECT names, given as a stream or a side packet.
class PickNode : public Node {
 public:
  // SideFallback lets the graph connect SELECT as a stream or as a side packet; kSelect(cc) reads
  // whichever was given.
  static constexpr Input<int>::SideFallback kSelect{"SELECT"};
  static constexpr Input<AnyType>::Multiple kIn{"IN"};
  static constexpr Output<SameType<kIn>> kOut{"OUT"};
  ORV_NODE_INTERFACE(Api2GraphPickNode, kSelect, kIn, kOut);

  absl::Status Process(CalculatorContext* cc) override {
    // Fed as a stream, a timestamp without a SELECT packet forwards nothing.
    if (kSelect(cc).IsEmpty()) return absl::OkStatus();
    const int select = *kSelect(cc);
    // An out-of-range index fails Process with a status instead of reading past the inputs.
    RET_CHECK(0 <= select && select < kIn(cc).Count());
    kOut(cc).Send(kIn(cc)[select]);
    return absl::OkStatus();
  }
};
ORV_REGISTER_NODE(PickNode);

// Takes the payload out of its input and sends it on; tells on "ERROR" why
// it could not. "GO", when connected, holds each timestamp back until the
// host has let go of its own copy of the input.
class TakeNode : public Node {
 public:
  static constexpr Input<std::string> kIn{"IN"};
  // GO is never read here; connecting it only adds an input the node's timestamps wait on.
  static constexpr Input<int>::Optional kGo{"GO"};
  static constexpr Output<std::string> kOut{"OUT"};
  static constexpr Output<std::string> kError{"ERROR"};
  ORV_NODE_INTERFACE(Api2GraphTakeNode, kIn, kGo, kOut, kError);

  absl::Status Process(CalculatorContext* cc) override {
    // Consume moves the payload out only when this packet is its sole holder; otherwise it returns
    // an error and leaves the packet alone.
    absl::StatusOr<std::unique_ptr<std::string>> taken = kIn(cc).Consume();
    if (taken.ok()) {
      // A successful Consume leaves the input empty.
      RET_CHECK(kIn(cc).IsEmpty());
      kOut(cc).Send(std::move(*taken));
    } else {
      // A refused consume leaves the input readable.
      kError(cc).Send(absl::StrCat(taken.status().message(), " ", *kIn(cc)));
    }
    return absl::OkStatus();
  }
};
ORV_REGISTER_NODE(TakeNode);

// value -> ScaleNode -> FirstOf(IN:0) -> out, with fallback at FirstOf(IN:1).
kavemi::CalculatorGraphConfig BuildConfig(bool with_scale, bool with_count) {
  builder::Graph graph;
  builder::NodeBase& scale = graph.AddNode<ScaleNode>();
  graph.In("VALUE").SetName("value").ConnectTo(scale.In("VALUE"));
  if (with_scale) {
    graph.SideIn("SCALE").SetName("scale").ConnectTo(scale.SideIn("SCALE"));
  }
  if (with_count) {
    scale.Out("COUNT").SetName("count").ConnectTo(graph.Out("COUNT"));
  }
  builder::NodeBase& first = graph.AddNode<FirstOfNode>();
  // SCALED is left unnamed and gets a generated stream name. Cast<float> only checks the
  // connection at compile time.
  scale.Out("SCALED").Cast<float>().ConnectTo(first.In("IN", 0));
  graph.In("FALLBACK").SetName("fallback").ConnectTo(first.In("IN", 1));
  first.Out("OUT").SetName("out").ConnectTo(graph.Out("OUT"));
  return graph.GetConfig();
}

// Collects the packets an output stream observer delivers. The callback and Values both lock mu_,
// so recording and reading never overlap.
class Recorder {
 public:
  std::function<absl::Status(const orvanta::Packet&)> Callback() {
    // Captures this, so the Recorder must outlive every call the graph makes to the callback.
    return [this](const orvanta::Packet& packet) {
      absl::MutexLock lock(&mu_);
      packets_.push_back(packet);
      return absl::OkStatus();
    };
  }
  template <typename T>
  std::vector<std::pair<int64_t, T>> Values() {
    absl::MutexLock lock(&mu_);
    std::vector<std::pair<int64_t, T>> values;
    for (const orvanta::Packet& packet : packets_) {
      // Get<T> requires the stream's payload type, so Values must be called with it.
      values.emplace_back(packet.Timestamp().Value(), packet.Get<T>());
    }
    return values;
  }

 private:
  absl::Mutex mu_;
  std::vector<orvanta::Packet> packets_ ABSL_GUARDED_BY(mu_);
};

TEST(Api2NodeGraphTest, TypedCalculatorsRunInABuiltGraph) {
  struct Case {
    bool with_scale;
    bool with_count;
    std::vector<std::pair<int64_t, float>> expected;
  };
  // At timestamp 1, 2 times 3 is 6; at 2, 0.5 times 3 is 1.5; at 3, the fallback 7 skips ScaleNode
  // and is not scaled.
  for (const Case& c : std::vector<Case>{
           {true, true, {{1, 6.0f}, {2, 1.5f}, {3, 7.0f}}},
           // Without the side packet GetOr gives 1; without the COUNT stream
           // its sends are dropped.
           {false, false, {{1, 2.0f}, {2, 0.5f}, {3, 7.0f}}},
       }) {
    // Both flags flip together between cases, so with_scale alone tells the cases apart.
    SCOPED_TRACE(c.with_scale);
    CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(BuildConfig(c.with_scale, c.with_count)).ok());
    Recorder out;
    Recorder count;
    // Observers are attached after Initialize and before StartRun.
    ASSERT_TRUE(graph.ObserveOutputStream("out", out.Callback()).ok());
    if (c.with_count) {
      ASSERT_TRUE(graph.ObserveOutputStream("count", count.Callback()).ok());
    }
    std::map<std::string, orvanta::Packet> side_packets;
    // The key must match the name "scale" given in BuildConfig.
    if (c.with_scale) side_packets["scale"] = orvanta::MakePacket<float>(3.0f);
    ASSERT_TRUE(graph.StartRun(side_packets).ok());

    ASSERT_TRUE(graph
                    .AddPacketToInputStream(
                        "value", orvanta::MakePacket<int>(2).At(Timestamp(1)))
                    .ok());
    ASSERT_TRUE(
        graph
            .AddPacketToInputStream(
                "value", orvanta::MakePacket<float>(0.5f).At(Timestamp(2)))
            .ok());
    ASSERT_TRUE(
        graph
            .AddPacketToInputStream(
                "fallback", orvanta::MakePacket<float>(7.0f).At(Timestamp(3)))
            .ok());
    // Closing the sources lets the run end; after WaitUntilDone every output has been observed, so
    // the Recorders hold the full results.
    ASSERT_TRUE(graph.CloseAllPacketSources().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());

    EXPECT_EQ(out.Values<float>(), c.expected);
    if (c.with_count) {
      // Only two counts appear, because timestamp 3 brought no value and ScaleNode returned early.
      EXPECT_THAT(count.Values<int>(), ElementsAre(Pair(1, 1), Pair(2, 2)));
    }
  }
}

TEST(Api2NodeGraphTest, APacketOfAnUndeclaredTypeIsRefusedWithAStatus) {
  // A string where ScaleNode takes int or float.
  builder::Graph graph;
  builder::NodeBase& scale = graph.AddNode<ScaleNode>();
  builder::NodeBase& first = graph.AddNode<FirstOfNode>();
  graph.In("VALUE").SetName("value").ConnectTo(first.In("IN"));
  // FirstOfNode feeds ScaleNode although ScaleNode was added first; node order in the config need
  // not follow data flow.
  first.Out("OUT").SetName("text").ConnectTo(scale.In("VALUE"));
  scale.Out("SCALED").SetName("out").ConnectTo(graph.Out("OUT"));

  CalculatorGraph calculator_graph;
  ASSERT_TRUE(calculator_graph.Initialize(graph.GetConfig()).ok());
  ASSERT_TRUE(calculator_graph.StartRun({}).ok());
  absl::Status added = calculator_graph.AddPacketToInputStream(
      "value", orvanta::MakePacket<std::string>("x").At(Timestamp(1)));
  ASSERT_TRUE(calculator_graph.CloseAllPacketSources().ok());
  absl::Status done = calculator_graph.WaitUntilDone();
  // The OneOf of ScaleNode's input reaches back through FirstOfNode's
  // SameType output and any-typed input to the graph input.
  const char* kMismatch = "but one of \"int\", \"float\" was requested.";
  // The type check happens at the graph input, so adding the packet itself fails, and the run's
  // final status carries the same error.
  EXPECT_THAT(added.message(), HasSubstr(kMismatch));
  EXPECT_THAT(done.message(), HasSubstr(kMismatch));
}

TEST(Api2NodeGraphTest, SideFallbackReadsTheStreamOrTheSidePacket) {
  for (const bool as_stream : {true, false}) {
    SCOPED_TRACE(as_stream);
    builder::Graph graph;
    builder::NodeBase& pick = graph.AddNode<PickNode>();
    if (as_stream) {
      graph.In("SELECT").SetName("select").ConnectTo(pick.In("SELECT"));
    } else {
      // The same SELECT tag is used either way; only stream versus side packet differs.
      graph.SideIn("SELECT").SetName("select").ConnectTo(pick.SideIn("SELECT"));
    }
    graph.In("A").SetName("a").ConnectTo(pick.In("IN", 0));
    graph.In("B").SetName("b").ConnectTo(pick.In("IN", 1));
    pick.Out("OUT").SetName("out").ConnectTo(graph.Out("OUT"));

    CalculatorGraph calculator_graph;
    ASSERT_TRUE(calculator_graph.Initialize(graph.GetConfig()).ok());
    Recorder out;
    ASSERT_TRUE(
        calculator_graph.ObserveOutputStream("out", out.Callback()).ok());
    std::map<std::string, orvanta::Packet> side_packets;
    // A side packet of 1 selects b at every timestamp.
    if (!as_stream) side_packets["select"] = orvanta::MakePacket<int>(1);
    ASSERT_TRUE(calculator_graph.StartRun(side_packets).ok());
    for (int t : {1, 2}) {
      for (const char* stream : {"a", "b"}) {
        ASSERT_TRUE(calculator_graph
                        .AddPacketToInputStream(
                            stream, orvanta::MakePacket<std::string>(
                                        absl::StrCat(stream, t))
                                        .At(Timestamp(t)))
                        .ok());
      }
      // As a stream, the selection alternates: b at 1, a at 2.
      if (as_stream) {
        ASSERT_TRUE(
            calculator_graph
                .AddPacketToInputStream(
                    "select", orvanta::MakePacket<int>(2 - t).At(Timestamp(t)))
                .ok());
      }
    }
    ASSERT_TRUE(calculator_graph.CloseAllPacketSources().ok());
    ASSERT_TRUE(calculator_graph.WaitUntilDone().ok());
    if (as_stream) {
      EXPECT_THAT(out.Values<std::string>(),
                  ElementsAre(Pair(1, "b1"), Pair(2, "a2")));
    } else {
      EXPECT_THAT(out.Values<std::string>(),
                  ElementsAre(Pair(1, "b1"), Pair(2, "b2")));
    }
  }
}

TEST(Api2NodeGraphTest, ConsumeTakesAnInputPayloadOnlyFromItsSoleOwner) {
  builder::Graph graph;
  builder::NodeBase& take = graph.AddNode<TakeNode>();
  graph.In("IN").SetName("in").ConnectTo(take.In("IN"));
  graph.In("GO").SetName("go").ConnectTo(take.In("GO"));
  take.Out("OUT").SetName("out").ConnectTo(graph.Out("OUT"));
  take.Out("ERROR").SetName("error").ConnectTo(graph.Out("ERROR"));

  CalculatorGraph calculator_graph;
  ASSERT_TRUE(calculator_graph.Initialize(graph.GetConfig()).ok());
  Recorder out;
  Recorder error;
  ASSERT_TRUE(calculator_graph.ObserveOutputStream("out", out.Callback()).ok());
  ASSERT_TRUE(
      calculator_graph.ObserveOutputStream("error", error.Callback()).ok());
  ASSERT_TRUE(calculator_graph.StartRun({}).ok());
  ASSERT_TRUE(
      calculator_graph
          .AddPacketToInputStream(
              "in", orvanta::MakePacket<std::string>("a").At(Timestamp(1)))
          .ok());
  // The call's copy of "a" is gone: the node may run and own it alone.
  ASSERT_TRUE(calculator_graph
                  .AddPacketToInputStream(
                      "go", orvanta::MakePacket<int>(0).At(Timestamp(1)))
                  .ok());
  // Waiting until idle makes timestamp 1 finish before "b" is added.
  ASSERT_TRUE(calculator_graph.WaitUntilIdle().ok());
  // Held here as well, so the node is not its sole owner.
  const orvanta::Packet kept =
      orvanta::MakePacket<std::string>("b").At(Timestamp(2));
  // Timestamp 2 gets no GO packet; closing all sources below lets the node process it anyway, and
  // Consume fails because kept still holds the payload.
  ASSERT_TRUE(calculator_graph.AddPacketToInputStream("in", kept).ok());
  ASSERT_TRUE(calculator_graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(calculator_graph.WaitUntilDone().ok());

  EXPECT_THAT(out.Values<std::string>(), ElementsAre(Pair(1, "a")));
  EXPECT_THAT(
      error.Values<std::string>(),
      ElementsAre(Pair(2, "Packet isn't the sole owner of the holder. b")));
  // The refused Consume left kept's payload intact.
  EXPECT_EQ(kept.Get<std::string>(), "b");
}

}  // namespace
}  // namespace api2
}  // namespace orvanta
