/*
 * Tests the switch demultiplexer, the switch multiplexer and the switch container by building
 * small graphs from text and checking what reaches their outputs. Table tests describe each case
 * as a SwitchCase: extra node lines, a list of Steps and the expected (timestamp, value) records.
 * DemuxGraph or MuxGraph turn a case into graph text, with a TestGateCalculator node in front of
 * each data stream. RunSteps feeds the steps one at a time and waits for the graph to go idle
 * after each, so a case's step order is the order the node sees. It records empty packets as value
 * -1, so timestamp bounds can be checked alongside packets. RunContainer instead feeds whole
 * sequences without waiting, in four orders including two threads, to check that the container's
 * output does not depend on arrival order.
 */
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/core/graph_for_test.h"
#include "framework/calculator_base.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Adds 1000 to each int, so frames that went through it are recognisable.
class TestAddThousandCalculator : public CalculatorBase {
 public:
  // Zero offset promises that each output packet carries its input's timestamp, which Process
  // keeps, so channel 1's output stays aligned with the frames that entered it.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("INPUT", 0).Set<int>();
    cc->Outputs().Get("OUTPUT", 0).Set<int>();
    cc->SetTimestampOffset(TimestampDiff(0));
    return absl::OkStatus();
  }
  // Frame 5 at timestamp 15 leaves as 1005 at 15. That is why the container tests can expect i +
  // 1000 * selection for frame i.
  absl::Status Process(CalculatorContext* cc) override {
    cc->Outputs()
        .Get("OUTPUT", 0)
        .AddPacket(
            MakePacket<int>(cc->Inputs().Get("INPUT", 0).Get<int>() + 1000)
                .At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(TestAddThousandCalculator);

// One packet to add to a graph input stream at a given timestamp.
struct Step {
  // Graph input name. Only "enable" is fed as a bool; every other stream gets an int.
  std::string stream;
  int64_t timestamp;
  int value;  // "enable" gets value != 0; through a gate -1 is a bound only
};

using Records = std::vector<std::pair<int64_t, int>>;  // value -1: bound

// Outcome of one RunSteps call: the first non-ok status met, and every recorded packet per
// observed stream.
struct RunResult {
  absl::Status status;
  // RunSteps creates an entry for each requested output even when an early stage fails, so
  // records.at only throws for names that were never requested.
  std::map<std::string, Records> records;
  // The non-empty packets only.
  Records Packets(const std::string& stream) const {
    // Drops the -1 records kept for bounds. For example, {(10,-1),(20,3)} becomes {(20,3)}.
    Records result;
    for (const auto& record : records.at(stream)) {
      if (record.second != -1) result.push_back(record);
    }
    return result;
  }
};

// Feeds the steps one at a time, each handled before the next.
RunResult RunSteps(const std::string& graph_text,
                   const std::vector<std::string>& outputs,
                   const std::vector<Step>& steps,
                   const std::map<std::string, Packet>& side_packets = {}) {
  // Each stage below runs only while the status is still ok, so the status returned is the first
  // failure and later stages are skipped.
  RunResult result;
  CalculatorGraph graph;
  result.status = graph.Initialize(ParseGraph(graph_text));
  std::map<std::string, StreamRecorder> recorders;
  for (const std::string& output : outputs) {
    // Ensures an entry exists even if the stream never gets a packet or Observe is never reached.
    result.records[output];
    if (result.status.ok()) {
      // Recorders are attached before StartRun so that packets from the first step are captured.
      result.status = recorders[output].Observe(graph, output, true);
    }
  }
  if (result.status.ok()) result.status = graph.StartRun(side_packets);
  for (const Step& step : steps) {
    if (!result.status.ok()) break;
    // Example: {"enable", 10, 1} becomes a bool true at 10; {"select", 20, 0} becomes int 0 at 20.
    Packet packet = step.stream == "enable" ? MakePacket<bool>(step.value != 0)
                                            : MakePacket<int>(step.value);
    result.status = graph.AddPacketToInputStream(
        step.stream, packet.At(Timestamp(step.timestamp)));
    // Waiting for idle after every step makes the table order meaningful. "selection after its
    // data" and "selection before its data" differ only in which packet the node has already
    // processed.
    if (result.status.ok()) result.status = graph.WaitUntilIdle();
  }
  // Closing settles every stream, which can release held or queued packets. The bound tests
  // therefore look only at records stamped at the step's own timestamp.
  if (result.status.ok()) result.status = graph.CloseAllPacketSources();
  if (result.status.ok()) result.status = graph.WaitUntilDone();
  // Converts after WaitUntilDone, so every packet the run produced is in the recorder. Empty
  // packets become -1 and others are read as int.
  for (auto& [name, recorder] : recorders) {
    for (const Packet& p : recorder.packets()) {
      result.records[name].emplace_back(p.Timestamp().Value(),
                                        p.IsEmpty() ? -1 : p.Get<int>());
    }
  }
  return result;
}

// Graph input lines for the gated streams and the control streams that the
// node's extra lines name.
std::string InputStreams(std::set<std::string> streams,
                         const std::string& node) {
  // Adds a control stream only when the node text names it as a stream source ending in :select"
  // or :enable". kSelectStream matches, but kSideSelect ends in :select_side" and does not, so
  // side-packet cases get no select input stream.
  for (const char* control : {"select", "enable"}) {
    if (node.find(absl::StrCat(":", control, "\"")) != std::string::npos) {
      streams.insert(control);
    }
  }
  std::string text;
  // The set orders the names and removes duplicates, so each graph input is declared once.
  for (const std::string& stream : streams) {
    absl::StrAppend(&text, "input_stream: \"", stream, "\"\n");
  }
  return text;
}

// Example: Gate("frame") makes a node reading "frame_in" and writing "frame". Tests feed the _in
// stream and the switch node reads the gated one.
std::string Gate(const std::string& stream) {
  return absl::StrCat("node { calculator: \"TestGateCalculator\" ",
                      "input_stream: \"", stream, "_in\" output_stream: \"",
                      stream, "\" }\n");
}

// -1 means "no side packet". Example: SidePackets(0, 1) gives select_side = 0 and enable_side =
// true. SidePackets(-1, -1) gives an empty map.
std::map<std::string, Packet> SidePackets(int select, int enable) {
  std::map<std::string, Packet> side_packets;
  if (select != -1) side_packets["select_side"] = MakePacket<int>(select);
  if (enable != -1) side_packets["enable_side"] = MakePacket<bool>(enable != 0);
  return side_packets;
}

// One table row. The name is used in SCOPED_TRACE. expected maps an output stream to its non-empty
// packets, and only the streams listed there are checked.
struct SwitchCase {
  const char* name;
  // Extra node lines: control inputs, side packets, options.
  std::string node;
  std::vector<Step> steps;
  std::map<std::string, Records> expected;
  // -1 leaves the side packet out; any other value is passed through SidePackets.
  int select_side = -1;
  int enable_side = -1;
};

// Channel 0 has both INPUT and AUX outputs, channel 1 only INPUT. c.node is placed before the
// closing brace, so control inputs, side packets and options all land inside the demultiplexer
// node.
std::string DemuxGraph(const SwitchCase& c) {
  return InputStreams({"frame_in", "aux_in"}, c.node) + Gate("frame") +
         Gate("aux") +
         R"pb(node { calculator: "SwitchDemuxCalculator"
                     input_stream: "INPUT:frame"
                     input_stream: "AUX:aux"
                     output_stream: "C0__INPUT:c0"
                     output_stream: "C1__INPUT:c1"
                     output_stream: "C0__AUX:c0_aux"
         )pb" +
         c.node + "}";
}

constexpr char kSelectStream[] = "input_stream: \"SELECT:select\"";
constexpr char kEnableStream[] = "input_stream: \"ENABLE:enable\"";
constexpr char kSideSelect[] = "input_side_packet: \"SELECT:select_side\"";
constexpr char kSideEnable[] = "input_side_packet: \"ENABLE:enable_side\"";

// Example: Options("select: 1") wraps the field in the SwitchContainerOptions extension block that
// both switch nodes read.
std::string Options(const std::string& fields) {
  return "options { [kavemi.SwitchContainerOptions.ext] { " + fields + " } }";
}

TEST(SwitchDemuxCalculatorTest, RoutesEachPacketToTheChannelInForce) {
  // The rows pin down precedence as these cases show. With no control, channel 0 is used. The
  // option's select or enable applies next, and a side packet overrides the option: enable false
  // picks channel 0 despite select: 1. Select wins over enable. Stream selections take effect from
  // their own timestamp. With select 1 at 10 and 0 at 20, frame 15 goes to c1 and frame 25 to c0.
  // A select of -1, or of 5 when no channel 5 exists, drops the data.
  const std::vector<SwitchCase> cases = {
      {"no control: channel 0",
       "",
       {{"frame_in", 10, 1}},
       {{"c0", {{10, 1}}}, {"c1", {}}}},
      {"no control: option select",
       Options("select: 1"),
       {{"frame_in", 10, 1}},
       {{"c0", {}}, {"c1", {{10, 1}}}}},
      {"no control: option enable",
       Options("enable: true"),
       {{"frame_in", 10, 1}},
       {{"c0", {}}, {"c1", {{10, 1}}}}},
      {"side packet select",
       kSideSelect,
       {{"frame_in", 10, 1}},
       {{"c0", {}}, {"c1", {{10, 1}}}},
       1},
      {"side packet enable over the option",
       std::string(kSideEnable) + Options("select: 1"),
       {{"frame_in", 10, 1}},
       {{"c0", {{10, 1}}}, {"c1", {}}},
       -1,
       0},
      {"select wins over enable",
       std::string(kSideSelect) + kSideEnable,
       {{"frame_in", 10, 1}},
       {{"c0", {{10, 1}}}, {"c1", {}}},
       0,
       1},
      {"selection after its data",
       kSelectStream,
       {{"frame_in", 10, 1}, {"select", 10, 1}},
       {{"c0", {}}, {"c1", {{10, 1}}}}},
      {"selection before its data",
       kSelectStream,
       {{"select", 10, 1}, {"frame_in", 10, 1}},
       {{"c0", {}}, {"c1", {{10, 1}}}}},
      {"two selections before the data",
       kSelectStream,
       {{"select", 10, 1},
        {"select", 20, 0},
        {"frame_in", 15, 5},
        {"frame_in", 25, 6}},
       {{"c0", {{25, 6}}}, {"c1", {{15, 5}}}}},
      {"same channel twice",
       kSelectStream,
       {{"select", 10, 0}, {"select", 20, 0}, {"frame_in", 15, 5}},
       {{"c0", {{15, 5}}}, {"c1", {}}}},
      {"enable stream",
       kEnableStream,
       {{"enable", 10, 1},
        {"frame_in", 10, 1},
        {"frame_in", 20, 2},
        {"enable", 20, 0}},
       {{"c0", {{20, 2}}}, {"c1", {{10, 1}}}}},
      {"channel without an output tag",
       kSelectStream,
       {{"select", 10, 1},
        {"aux_in", 10, 7},
        {"frame_in", 10, 1},
        {"select", 20, 0},
        {"aux_in", 20, 8}},
       {{"c0_aux", {{20, 8}}}, {"c1", {{10, 1}}}}},
      {"negative and missing channels drop",
       kSelectStream,
       {{"select", 10, -1},
        {"frame_in", 10, 1},
        {"aux_in", 10, 2},
        {"select", 20, 5},
        {"frame_in", 20, 3},
        {"select", 30, 0},
        {"frame_in", 30, 4}},
       {{"c0", {{30, 4}}}, {"c1", {}}, {"c0_aux", {}}}},
  };
  for (const SwitchCase& c : cases) {
    // Names the failing row in every assertion message inside this iteration.
    SCOPED_TRACE(c.name);
    const RunResult result =
        RunSteps(DemuxGraph(c), {"c0", "c1", "c0_aux"}, c.steps,
                 SidePackets(c.select_side, c.enable_side));
    ASSERT_TRUE(result.status.ok()) << result.status;
    for (const auto& [stream, expected] : c.expected) {
      EXPECT_THAT(result.Packets(stream), ElementsAreArray(expected)) << stream;
    }
  }
}

TEST(SwitchDemuxCalculatorTest, EmptyPacketMovesOnlyTheActiveChannelsBound) {
  // The -1 step passes through the gate as a bound at 10 with no packet. Option select: 1 makes
  // channel 1 active.
  SwitchCase c{"bound", Options("select: 1"), {{"frame_in", 10, -1}}, {}};
  const RunResult result = RunSteps(DemuxGraph(c), {"c0", "c1"}, c.steps);
  ASSERT_TRUE(result.status.ok()) << result.status;
  // c1 gets no packet, but its first record is the bound at 10. c0 must have nothing stamped at
  // 10, showing the bound went only to the active channel.
  EXPECT_THAT(result.Packets("c1"), IsEmpty());
  ASSERT_FALSE(result.records.at("c1").empty());
  EXPECT_EQ(result.records.at("c1").front(), std::make_pair<int64_t>(10, -1));
  // The inactive channel learns nothing until the stream ends.
  for (const auto& [timestamp, value] : result.records.at("c0")) {
    EXPECT_NE(timestamp, 10);
  }
}

// Channel 0 offers OUTPUT and AUX, channel 1 only OUTPUT. Packets are fed through gates on a_in,
// b_in and aux_in.
std::string MuxGraph(const SwitchCase& c) {
  return InputStreams({"a_in", "b_in", "aux_in"}, c.node) + Gate("a") +
         Gate("b") + Gate("aux") +
         R"pb(node { calculator: "SwitchMuxCalculator"
                     input_stream: "C0__OUTPUT:a"
                     input_stream: "C1__OUTPUT:b"
                     input_stream: "C0__AUX:aux"
                     output_stream: "OUTPUT:out"
                     output_stream: "AUX:out_aux"
         )pb" +
         c.node + "}";
}

TEST(SwitchMuxCalculatorTest, ForwardsSegmentsInOrder) {
  // "switch from 0 to 1" traces the hold-back. b's packet at 20 waits until channel 0 has settled
  // past 20. a at 15 moves a only to 15, so 15 is sent. a at 25 settles a, so b's 20 follows. a's
  // 25 is after the switch and is never sent. In "two switches", b's empty packet at 22 settles
  // channel 1 past the switch at 20, which releases a's 25 after b's 15.
  const std::vector<SwitchCase> cases = {
      {"no control: channel 0",
       "",
       {{"a_in", 10, 1}, {"b_in", 10, 2}, {"a_in", 20, 3}},
       {{"out", {{10, 1}, {20, 3}}}}},
      {"no control: option select",
       Options("select: 1"),
       {{"a_in", 10, 1}, {"b_in", 10, 2}},
       {{"out", {{10, 2}}}}},
      {"switch from 0 to 1",
       kSelectStream,
       {{"select", 5, 0},
        {"a_in", 10, 1},
        {"select", 20, 1},
        {"b_in", 20, 2},
        {"a_in", 15, 3},
        {"a_in", 25, 4}},
       {{"out", {{10, 1}, {15, 3}, {20, 2}}}}},
      {"two switches before channel 1 produced",
       kSelectStream,
       {{"select", 10, 1},
        {"select", 20, 0},
        {"a_in", 25, 1},
        {"b_in", 15, 2},
        {"b_in", 22, -1},
        {"select", 30, 0}},
       {{"out", {{15, 2}, {25, 1}}}}},
      {"negative channel sends nothing",
       kSelectStream,
       {{"select", 10, -1},
        {"a_in", 10, 1},
        {"b_in", 10, 2},
        {"select", 20, 0},
        {"a_in", 20, 3}},
       {{"out", {{20, 3}}}}},
      {"enable stream",
       kEnableStream,
       {{"enable", 10, 1},
        {"a_in", 10, 1},
        {"b_in", 10, 2},
        {"enable", 20, 0},
        {"b_in", 20, 3},
        {"a_in", 20, 4}},
       {{"out", {{10, 2}, {20, 4}}}}},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs are observed, but only "out" is compared in this loop.
    const RunResult result = RunSteps(MuxGraph(c), {"out", "out_aux"}, c.steps);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_THAT(result.Packets("out"), ElementsAreArray(c.expected.at("out")));
  }
}

TEST(SwitchMuxCalculatorTest, ChannelWithoutATagLeavesThatOutputAlone) {
  SwitchCase c{
      "no tag", Options("select: 1"), {{"aux_in", 10, 5}, {"b_in", 10, 2}}, {}};
  const RunResult result = RunSteps(MuxGraph(c), {"out", "out_aux"}, c.steps);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_THAT(result.Packets("out"),
              ElementsAreArray({std::pair<int64_t, int>(10, 2)}));
  // Neither packets nor bounds before the stream ends.
  for (const auto& [timestamp, value] : result.records.at("out_aux")) {
    // A channel lacking a port contributes nothing to that output, not even a bound, so every
    // out_aux record must lie after 10, produced at close.
    EXPECT_GT(timestamp, 10);
  }
  EXPECT_THAT(result.Packets("out_aux"), IsEmpty());
}

TEST(SwitchMuxCalculatorTest, EmptyPacketFromTheActiveChannelMovesTheBound) {
  // No options or control, so channel 0 (input a) is active, and the -1 step reaches the node as a
  // bound at 10.
  SwitchCase c{"bound", "", {{"a_in", 10, -1}}, {}};
  const RunResult result = RunSteps(MuxGraph(c), {"out"}, c.steps);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_THAT(result.Packets("out"), IsEmpty());
  ASSERT_FALSE(result.records.at("out").empty());
  // The bound from the active channel is forwarded as the first record on out, with no packet.
  EXPECT_EQ(result.records.at("out").front(), std::make_pair<int64_t>(10, -1));
}

// While one selection holds, the other channel's packets are released once
// the selection has settled past them, not kept to the end of the run.
TEST(SwitchMuxCalculatorTest, InactiveChannelPacketsGoOnceTheSelectionPasses) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseGraph(R"pb(
                    input_stream: "select"
                    input_stream: "a"
                    input_stream: "b"
                    node {
                      calculator: "SwitchMuxCalculator"
                      input_stream: "SELECT:select"
                      input_stream: "C0__OUTPUT:a"
                      input_stream: "C1__OUTPUT:b"
                      output_stream: "OUTPUT:out"
                    }
                  )pb"))
                  .ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // Waits for idle after each packet, so the expiry checks below see what the node has already
  // processed.
  auto add = [&](const std::string& stream, Packet packet, int64_t t) {
    ASSERT_TRUE(graph.AddPacketToInputStream(stream, packet.At(Timestamp(t)))
                    .ok());
    ASSERT_TRUE(graph.WaitUntilIdle().ok());
  };
  add("select", MakePacket<int>(0), 1);
  // weak_ptrs do not keep the payloads alive. A payload expires only once every Packet holding it
  // has been released, including the node's queue entries.
  std::vector<std::weak_ptr<int>> inactive;
  for (int64_t t = 2; t <= 100; ++t) {
    auto payload = std::make_shared<int>(static_cast<int>(t));
    inactive.push_back(payload);
    add("b", MakePacket<std::shared_ptr<int>>(std::move(payload)), t);
  }
  // Channel 1 could still be selected at 2..100.
  EXPECT_FALSE(inactive[50].expired());
  // Same channel, so no new segment starts, but the selection now settles at 60. The last segment
  // ends at 61, so b's queued packets at 2..60 are dropped and 61..100 stay.
  add("select", MakePacket<int>(0), 60);
  for (int64_t t = 2; t <= 100; ++t) {
    EXPECT_EQ(inactive[t - 2].expired(), t <= 60) << t;
  }
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
}

// Option select: 1 makes channel 1 the opening channel, but only C0__MODEL is wired. Open must
// report the missing "C1__MODEL" index 0 input side packet for output side packet MODEL.
TEST(SwitchMuxCalculatorTest, MissingSidePacketOfTheOpeningChannelFailsOpen) {
  const std::string graph = R"pb(
    input_side_packet: "zero"
    output_side_packet: "chosen"
    input_stream: "a"
    node {
      calculator: "SwitchMuxCalculator"
      input_stream: "C0__OUTPUT:a"
      input_side_packet: "C0__MODEL:zero"
      output_side_packet: "MODEL:chosen"
      output_stream: "OUTPUT:out"
      options {
        [kavemi.SwitchContainerOptions.ext] { select: 1 }
      }
    }
  )pb";
  CalculatorGraph g;
  ASSERT_TRUE(g.Initialize(ParseGraph(graph)).ok());
  absl::Status status = g.StartRun({{"zero", MakePacket<int>(0)}});
  // The error may surface from StartRun or from WaitUntilDone, so the message is taken from
  // whichever call fails first.
  if (status.ok()) status = g.WaitUntilDone();
  EXPECT_THAT(status.message(), HasSubstr("\"C1__MODEL\" index 0"));
}

// A channel number costs nothing however large: the nodes work over the
// ports they have. One past the largest int is no channel, and a port the
// contract cannot type fails validation.
TEST(SwitchDemuxMuxTest, LargeChannelNumbersInTags) {
  for (const char* calculator : {"SwitchDemuxCalculator",
                                 "SwitchMuxCalculator"}) {
    SCOPED_TRACE(calculator);
    const bool demux = std::string(calculator) == "SwitchDemuxCalculator";
    // For the demultiplexer the channel port is its output (C<n>__INPUT:out). For the multiplexer
    // it is its input (C<n>__INPUT:in), and "out" is then the OUTPUT port. Either way, the
    // observed "out" carries the routed packet.
    auto graph_text = [&](const std::string& channel) {
      const std::string channel_port =
          absl::StrCat("C", channel, "__INPUT:", demux ? "out" : "in");
      return absl::StrCat(
          "input_stream: \"in\" input_stream: \"select\" node { calculator: "
          "\"",
          calculator,
          "\" input_stream: \"SELECT:select\" input_stream: \"",
          demux ? "INPUT:in" : channel_port, "\" output_stream: \"",
          demux ? channel_port : "INPUT:out", "\" }");
    };
    CalculatorGraph large;
    ASSERT_TRUE(large.Initialize(ParseGraph(graph_text("2000000000"))).ok());
    StreamRecorder out;
    ASSERT_TRUE(out.Observe(large, "out").ok());
    ASSERT_TRUE(large.StartRun({}).ok());
    // Selecting channel 2000000000 at 1 routes the value 7, sent at the same timestamp, through
    // the single port with that number.
    ASSERT_TRUE(large
                    .AddPacketToInputStream(
                        "select", MakePacket<int>(2000000000).At(Timestamp(1)))
                    .ok());
    ASSERT_TRUE(
        large.AddPacketToInputStream("in", MakePacket<int>(7).At(Timestamp(1)))
            .ok());
    ASSERT_TRUE(large.CloseAllPacketSources().ok());
    ASSERT_TRUE(large.WaitUntilDone().ok());
    EXPECT_THAT(out.values(), ElementsAreArray({7}));

    CalculatorGraph too_large;
    // With 2147483647 in the tag, the graph must not initialize.
    EXPECT_FALSE(
        too_large.Initialize(ParseGraph(graph_text("2147483647"))).ok());
  }
}

TEST(SwitchDemuxMuxTest, SidePacketsAndHeaders) {
  // The demultiplexer copies side packets to every channel and headers to
  // every channel output; the multiplexer takes side packets from the
  // channel selected at open and passes no headers on.
  const std::string graph = R"pb(
    input_stream: "frame"
    input_side_packet: "model"
    input_side_packet: "a_side"
    input_side_packet: "b_side"
    node {
      calculator: "SwitchDemuxCalculator"
      input_stream: "INPUT:frame"
      input_side_packet: "MODEL:model"
      output_stream: "C0__INPUT:c0"
      output_stream: "C1__INPUT:c1"
      output_side_packet: "C0__MODEL:m0"
      output_side_packet: "C1__MODEL:m1"
      options {
        [kavemi.SwitchContainerOptions.ext] { select: 1 }
      }
    }
    node {
      calculator: "SwitchMuxCalculator"
      input_stream: "C0__OUTPUT:c0"
      input_stream: "C1__OUTPUT:c1"
      input_side_packet: "C0__MODEL:a_side"
      input_side_packet: "C1__MODEL:b_side"
      output_stream: "OUTPUT:out"
      output_side_packet: "MODEL:chosen"
      options {
        [kavemi.SwitchContainerOptions.ext] { select: 1 }
      }
    }
    node {
      calculator: "SidePacketToStreamCalculator"
      input_side_packet: "m0"
      input_side_packet: "m1"
      input_side_packet: "chosen"
      output_stream: "AT_ZERO:0:m0_out"
      output_stream: "AT_ZERO:1:m1_out"
      output_stream: "AT_ZERO:2:chosen_out"
    }
    node {
      calculator: "TestHeaderAtOpenCalculator"
      input_stream: "c1"
      output_stream: "c1_header"
    }
    node {
      calculator: "TestHeaderAtOpenCalculator"
      input_stream: "out"
      output_stream: "out_header"
    }
  )pb";
  // m0 and m1 both get 5 because every channel's copy comes from "model". chosen gets 7 because
  // the multiplexer's select: 1 picks C1__MODEL, wired to b_side.
  CalculatorGraph g;
  ASSERT_TRUE(g.Initialize(ParseGraph(graph)).ok());
  std::map<std::string, StreamRecorder> recorders;
  for (const char* stream :
       {"m0_out", "m1_out", "chosen_out", "c1_header", "out_header"}) {
    ASSERT_TRUE(recorders[stream].Observe(g, stream).ok());
  }
  // The second argument supplies 42 as the header of stream "frame". c1_header expects it to reach
  // the channel output. out_header expects -1, not 42, after the multiplexer.
  ASSERT_TRUE(g.StartRun({{"model", MakePacket<int>(5)},
                          {"a_side", MakePacket<int>(6)},
                          {"b_side", MakePacket<int>(7)}},
                         {{"frame", MakePacket<int>(42)}})
                  .ok());
  ASSERT_TRUE(
      g.AddPacketToInputStream("frame", MakePacket<int>(1).At(Timestamp(10)))
          .ok());
  ASSERT_TRUE(g.CloseAllPacketSources().ok());
  ASSERT_TRUE(g.WaitUntilDone().ok());
  EXPECT_THAT(recorders["m0_out"].values(), ElementsAreArray({5}));
  EXPECT_THAT(recorders["m1_out"].values(), ElementsAreArray({5}));
  EXPECT_THAT(recorders["chosen_out"].values(), ElementsAreArray({7}));
  EXPECT_THAT(recorders["c1_header"].values(), ElementsAreArray({42}));
  EXPECT_THAT(recorders["out_header"].values(), ElementsAreArray({-1}));
}

// Channel 0 passes frames through; channel 1 adds 1000. With a control,
// channel 1 instead holds each frame until the control (fed as "control_in"
// through a gate) has settled past it.
std::string ContainerGraph(const std::string& extra_options,
                           bool with_control = false) {
  // Empty unless with_control. The control pieces are spliced into the graph inputs and into the
  // container node's inputs.
  std::string graph_control, container_control;
  std::string channel_1 =
      R"pb(contained_node { calculator: "TestAddThousandCalculator" })pb";
  if (with_control) {
    graph_control = R"pb(
      input_stream: "control_in"
      node {
        calculator: "TestGateCalculator"
        input_stream: "control_in"
        output_stream: "control"
      }
    )pb";
    container_control = R"pb(input_stream: "CONTROL:control")pb";
    // With a control, channel 1 becomes a contained graph whose PassThroughCalculator also reads
    // "control". Its frames then pass only as the node's inputs line up, and no 1000 is added.
    channel_1 = R"pb(
      contained_graph {
        input_stream: "INPUT:in"
        input_stream: "CONTROL:control"
        output_stream: "OUTPUT:out"
        node {
          calculator: "PassThroughCalculator"
          input_stream: "in"
          input_stream: "control"
          output_stream: "out"
          output_stream: "control_out"
        }
      }
    )pb";
  }
  // extra_options lands inside the extension block after both channels, so a field such as
  // synchronize_io: true applies to the container as a whole.
  return absl::StrCat(R"pb(
    input_stream: "select"
    input_stream: "frame"
    output_stream: "out"
  )pb",
                      graph_control, R"pb(
    node {
      calculator: "SwitchContainer"
      input_stream: "SELECT:select"
      input_stream: "INPUT:frame"
      output_stream: "OUTPUT:out"
  )pb",
                      container_control, R"pb(
      options {
        [kavemi.SwitchContainerOptions.ext] {
          contained_graph {
            input_stream: "INPUT:in"
            output_stream: "OUTPUT:out"
            node {
              calculator: "PassThroughCalculator"
              input_stream: "in"
              output_stream: "out"
            }
          }
  )pb",
                      channel_1, extra_options, R"pb(
        }
      }
    }
  )pb");
}

// (timestamp, value) of the packets of `recorder`.
Records ValuesOf(const StreamRecorder& recorder) {
  Records records;
  for (const Packet& p : recorder.packets()) {
    records.emplace_back(p.Timestamp().Value(), p.Get<int>());
  }
  return records;
}

// kControlFirst and kFramesFirst send all of one stream before the other. kInterleaved alternates
// frame and select per timestamp. kTwoThreads feeds the two streams from separate threads, so
// their relative order differs between runs.
enum class Feed { kControlFirst, kFramesFirst, kInterleaved, kTwoThreads };

// Runs the container over frames at 100, 200, ... with selections[i] sent
// at frame i's timestamp; returns (timestamp, value) of "out".
Records RunContainer(const std::vector<int>& selections, Feed feed,
                     const std::string& extra_options) {
  // Unlike RunSteps, packets are added without waiting for idle, so the graph processes while
  // input is still arriving. CHECK_OK stops the test process on any failure.
  CalculatorGraph graph;
  CHECK_OK(graph.Initialize(ParseGraph(ContainerGraph(extra_options))));
  StreamRecorder out;
  CHECK_OK(out.Observe(graph, "out"));
  CHECK_OK(graph.StartRun({}));
  auto send_controls = [&] {
    for (size_t i = 0; i < selections.size(); ++i) {
      // selections[i] is stamped at 100 * (i + 1). Index 0 goes to 100 and index 2 to 300,
      // matching frame i.
      CHECK_OK(graph.AddPacketToInputStream(
          "select",
          MakePacket<int>(selections[i]).At(Timestamp(100 * (i + 1)))));
    }
  };
  auto send_frames = [&] {
    for (size_t i = 0; i < selections.size(); ++i) {
      CHECK_OK(graph.AddPacketToInputStream(
          "frame", MakePacket<int>(i).At(Timestamp(100 * (i + 1)))));
    }
  };
  switch (feed) {
    case Feed::kControlFirst:
      send_controls();
      send_frames();
      break;
    case Feed::kFramesFirst:
      send_frames();
      send_controls();
      break;
    case Feed::kInterleaved:
      for (size_t i = 0; i < selections.size(); ++i) {
        const Timestamp t(100 * (i + 1));
        CHECK_OK(
            graph.AddPacketToInputStream("frame", MakePacket<int>(i).At(t)));
        CHECK_OK(graph.AddPacketToInputStream(
            "select", MakePacket<int>(selections[i]).At(t)));
      }
      break;
    case Feed::kTwoThreads: {
      // Both threads add to the same graph at once. Within each stream, timestamps still increase
      // because each lambda loops in order.
      std::thread controls(send_controls);
      std::thread frames(send_frames);
      controls.join();
      frames.join();
      break;
    }
  }
  CHECK_OK(graph.CloseAllPacketSources());
  CHECK_OK(graph.WaitUntilDone());
  return ValuesOf(out);
}

TEST(SwitchContainerGraphTest, EveryFrameLeavesOnceFromItsChannel) {
  const std::vector<std::vector<int>> runs = {
      {0, 1, 1},  // switched on at 200, as the control stream of an effect
      {0, 1, 0},
      {1, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0},
  };
  for (const std::vector<int>& selections : runs) {
    Records expected;
    for (size_t i = 0; i < selections.size(); ++i) {
      // Example for {0, 1, 1}: (100, 0), (200, 1001), (300, 1002). Frame i carries value i, and
      // channel 1 adds 1000.
      expected.emplace_back(100 * (i + 1),
                            static_cast<int>(i) + 1000 * selections[i]);
    }
    // The demultiplexer running as soon as an input moves, or waiting for
    // all of them.
    for (const char* options : {"", "synchronize_io: true"}) {
      // Every run is checked with and without synchronize_io: true, under all four feed orders,
      // eight runs per selection list.
      for (Feed feed : {Feed::kControlFirst, Feed::kFramesFirst,
                        Feed::kInterleaved, Feed::kTwoThreads}) {
        SCOPED_TRACE(absl::StrCat("feed ", static_cast<int>(feed), ", ",
                                  selections.size(), " frames, ", options));
        // Exact equality covers: once each, the right channel, increasing.
        EXPECT_THAT(RunContainer(selections, feed, options),
                    ElementsAreArray(expected));
      }
    }
  }
}

// Channel 1 holds each frame until a control input has settled past it. The
// control has no value yet, only bounds, and settles past a switch from
// channel 1 to 0 in one step: the channel left behind must still learn that
// the control has settled up to the switch, or its frame, and every frame
// after it, stays in the container until the run ends.
TEST(SwitchContainerGraphTest, ControlSettlingPastASwitchFreesTheOldChannel) {
  CalculatorGraph graph;
  ASSERT_TRUE(
      graph.Initialize(ParseGraph(ContainerGraph("", /*with_control=*/true)))
          .ok());
  StreamRecorder out;
  ASSERT_TRUE(out.Observe(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // As an effect's controls come: the selection with each frame, the switch
  // between the two frames.
  const std::vector<Step> steps = {{"select", 100, 1},
                                   {"frame", 100, 1},
                                   {"select", 200, 0},
                                   {"frame", 200, 2},
                                   {"control_in", 200, -1}};
  for (const Step& step : steps) {
    const Packet packet =
        MakePacket<int>(step.value).At(Timestamp(step.timestamp));
    ASSERT_TRUE(graph.AddPacketToInputStream(step.stream, packet).ok());
    ASSERT_TRUE(graph.WaitUntilIdle().ok());
  }
  // Before the run ends, which settles every stream anyway.
  EXPECT_THAT(ValuesOf(out), ElementsAreArray(Records{{100, 1}, {200, 2}}));
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
}

}  // namespace
}  // namespace orvanta
