/*
 * Runs the calculator in small graphs through RunGraphForTest and checks what reaches its outputs.
 * StreamConfig wraps node fields in a graph with a "tick" input, Ticks makes the TICK packets and
 * SidePackets the shared side packets. One table test checks each mode's values and timestamps,
 * and another checks that each contract error fails with its message. The last checks that a
 * reserved TIMESTAMP value fails Close with nothing emitted.
 */
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "calculators/core/run_graph_for_test.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// One node between graph input "tick", graph side packets "a", "b", "ts" and
// the graph outputs named in `ports`.
std::string StreamConfig(const std::string& ports) {
  // The raw string stops inside the node block, so ports must hold node fields; the appended "\n}"
  // closes the node.
  return absl::StrCat(R"(
    input_stream: "tick"
    node {
      calculator: "SidePacketToStreamCalculator"
      )",
                      ports, "\n}");
}

// Payloads are a dummy 0, since the calculator reads only timestamps. An empty list gives no
// packets, which the modes without TICK use.
std::vector<Packet> Ticks(const std::vector<int64_t>& times) {
  std::vector<Packet> ticks;
  for (int64_t t : times) ticks.push_back(MakePacket<int>(0).At(Timestamp(t)));
  return ticks;
}

// Built once and never freed. "ts" holds 1000, the time the AT_TIMESTAMP case expects.
const std::map<std::string, Packet>& SidePackets() {
  static const auto* side_packets =
      new std::map<std::string, Packet>{{"a", MakePacket<float>(1.0f)},
                                        {"b", MakePacket<std::string>("b")},
                                        {"ts", MakePacket<int64_t>(1000)}};
  return *side_packets;
}

TEST(SidePacketToStreamCalculatorTest, EachModeEmitsAtItsTime) {
  struct Case {
    std::string ports;
    std::vector<int64_t> ticks;
    // Expected timestamps on "out0" (a float 1.0) and "out1" (a string).
    std::vector<Timestamp> out0;
    std::vector<Timestamp> out1;
  };
  // AT_FIRST_TICK gets three ticks but expects one packet per output, at 10. The once modes get no
  // ticks and emit from Close.
  const std::vector<Case> cases = {
      {R"(input_stream: "TICK:tick" input_side_packet: "a"
          output_stream: "AT_TICK:out0")",
       {10, 20, 30},
       {Timestamp(10), Timestamp(20), Timestamp(30)},
       {}},
      {R"(input_stream: "TICK:tick" input_side_packet: "a"
          input_side_packet: "b" output_stream: "AT_FIRST_TICK:0:out0"
          output_stream: "AT_FIRST_TICK:1:out1")",
       {10, 20, 30},
       {Timestamp(10)},
       {Timestamp(10)}},
      {R"(input_side_packet: "a" input_side_packet: "b"
          output_stream: "AT_ZERO:0:out0" output_stream: "AT_ZERO:1:out1")",
       {},
       {Timestamp(0)},
       {Timestamp(0)}},
      {R"(input_side_packet: "a" output_stream: "AT_PRESTREAM:out0")",
       {},
       {Timestamp::PreStream()},
       {}},
      {R"(input_side_packet: "a" output_stream: "AT_POSTSTREAM:out0")",
       {},
       {Timestamp::PostStream()},
       {}},
      {R"(input_side_packet: "a" input_side_packet: "TIMESTAMP:ts"
          output_stream: "AT_TIMESTAMP:out0")",
       {},
       {Timestamp(1000)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ports);
    std::vector<std::string> outputs = {"out0"};
    // out1 is requested only when a case expects packets there; otherwise its loop below is
    // expected to see nothing.
    if (!c.out1.empty()) outputs.push_back("out1");
    absl::StatusOr<PacketsByStream> out =
        RunGraphForTest(StreamConfig(c.ports), {{"tick", Ticks(c.ticks)}},
                        outputs, SidePackets());
    ASSERT_TRUE(out.ok()) << out.status();
    std::vector<Timestamp> out0, out1;
    for (const Packet& p : (*out)["out0"]) {
      EXPECT_EQ(p.Get<float>(), 1.0f);
      out0.push_back(p.Timestamp());
    }
    for (const Packet& p : (*out)["out1"]) {
      EXPECT_EQ(p.Get<std::string>(), "b");
      out1.push_back(p.Timestamp());
    }
    // Comparing whole vectors checks count and order as well as each timestamp.
    EXPECT_EQ(out0, c.out0);
    EXPECT_EQ(out1, c.out1);
  }
}

// Each text is copied from the calculator's RET_CHECK messages, so changing one there needs the
// same change here.
TEST(SidePacketToStreamCalculatorTest, ContractErrors) {
  const std::string kTags =
      "Only one of AT_PRESTREAM, AT_POSTSTREAM, AT_ZERO, AT_TICK, "
      "AT_FIRST_TICK and AT_TIMESTAMP tags is allowed and required to "
      "specify output stream(s).";
  const std::string kTick =
      "Either both TICK input and tick (AT_TICK/AT_FIRST_TICK) output should "
      "be used or none of them.";
  const std::string kTimestamp =
      "Either both TIMESTAMP and AT_TIMESTAMP should be used or none of them.";
  struct Case {
    std::string ports;
    std::string error;
  };
  // The cases, in order: two tags, an unknown tag, an untagged output, AT_TICK without TICK, TICK
  // with AT_ZERO, AT_TIMESTAMP without TIMESTAMP and TIMESTAMP without AT_TIMESTAMP. Then come the
  // two count checks, whose messages carry the compared values: 1 vs. 2 for one output and two
  // side packets, and 2 vs. 3 for AT_TIMESTAMP with three.
  const std::vector<Case> cases = {
      {R"(input_side_packet: "a" input_side_packet: "b"
          output_stream: "AT_ZERO:out0" output_stream: "AT_PRESTREAM:out1")",
       kTags},
      {R"(input_side_packet: "a" output_stream: "AT_ONCE:out0")", kTags},
      {R"(input_side_packet: "a" output_stream: "out0")", kTags},
      {R"(input_side_packet: "a" output_stream: "AT_TICK:out0")", kTick},
      {R"(input_stream: "TICK:tick" input_side_packet: "a"
          output_stream: "AT_ZERO:out0")",
       kTick},
      {R"(input_side_packet: "a" output_stream: "AT_TIMESTAMP:out0")",
       kTimestamp},
      {R"(input_side_packet: "a" input_side_packet: "TIMESTAMP:ts"
          output_stream: "AT_ZERO:out0")",
       kTimestamp},
      {R"(input_side_packet: "a" input_side_packet: "b"
          output_stream: "AT_ZERO:out0")",
       "num_entries == cc->InputSidePackets().NumEntries() (1 vs. 2) Same "
       "number of input side packets and output streams is required."},
      {R"(input_side_packet: "a" input_side_packet: "b"
          input_side_packet: "TIMESTAMP:ts"
          output_stream: "AT_TIMESTAMP:out0")",
       "num_entries + 1 == cc->InputSidePackets().NumEntries() (2 vs. 3) For "
       "AT_TIMESTAMP tag, 2 input side packets are required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ports);
    // Contract errors arise before any packet moves, so no ticks are sent and no output is
    // observed.
    absl::StatusOr<PacketsByStream> out =
        RunGraphForTest(StreamConfig(c.ports), {}, {}, SidePackets());
    ASSERT_FALSE(out.ok());
    // RET_CHECK failures are expected to surface as kInternal.
    EXPECT_EQ(out.status().code(), absl::StatusCode::kInternal);
    EXPECT_THAT(out.status().message(), HasSubstr(c.error));
  }
}

TEST(SidePacketToStreamCalculatorTest,
     SpecialTimestampFailsCloseAndEmitsNothing) {
  // Every value here is refused by the Min()/Max() range check in Close.
  for (int64_t special :
       {Timestamp::PostStream().Value(), Timestamp::Unset().Value(),
        Timestamp::Max().Value(), Timestamp::Min().Value()}) {
    SCOPED_TRACE(special);
    PacketsByStream received;
    // This run gets its own side packets so "ts" can vary. received lets the test see what out0
    // got, although out holds only the error.
    absl::StatusOr<PacketsByStream> out = RunGraphForTest(
        StreamConfig(R"(input_side_packet: "a" input_side_packet: "TIMESTAMP:ts"
                  output_stream: "AT_TIMESTAMP:out0")"),
        {}, {"out0"},
        {{"a", MakePacket<float>(1.0f)}, {"ts", MakePacket<int64_t>(special)}},
        /*observe_bounds=*/false, &received);
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.status().message(),
                HasSubstr(absl::StrCat(
                    "Cannot directly create a Timestamp with a special value: ",
                    special)));
    // Close returns before its emit loop, so out0 must stay empty.
    EXPECT_TRUE(received["out0"].empty());
  }
}

}  // namespace
}  // namespace orvanta
