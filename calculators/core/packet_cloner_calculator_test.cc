/*
 * Checks PacketClonerCalculator by running small graphs through RunGraphForTest and comparing each
 * output stream, rendered as "t:v" strings, with an expected list. Every graph uses the same data
 * streams a and b and the same tick stream. The tests differ only in the node's options, in
 * whether TICK is tagged, and in whether bound-only updates are recorded. The last test builds
 * graphs whose contract is refused and matches the error text.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "calculators/core/run_graph_for_test.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

std::vector<Packet> Ints(const std::vector<std::pair<int64_t, int>>& items) {
  std::vector<Packet> packets;
  for (const auto& [t, v] : items) {
    packets.push_back(MakePacket<int>(v).At(Timestamp(t)));
  }
  return packets;
}

// "t:v" for packets, "t:bound" for bound-only notifications.
std::vector<std::string> Describe(const std::vector<Packet>& packets) {
  std::vector<std::string> out;
  for (const Packet& p : packets) {
    // With observe_bounds, a bound that moves without a packet is recorded as an empty packet, so
    // emptiness alone selects the ":bound" form.
    out.push_back(p.IsEmpty()
                      ? absl::StrCat(p.Timestamp().Value(), ":bound")
                      : absl::StrCat(p.Timestamp().Value(), ":", p.Get<int>()));
  }
  return out;
}

// The options text goes inside the node's extension block, so an empty string leaves every option
// at its default.
std::string TwoInputConfig(const std::string& options) {
  return absl::StrCat(R"(
    input_stream: "a"
    input_stream: "b"
    input_stream: "tick"
    node {
      calculator: "PacketClonerCalculator"
      input_stream: "a"
      input_stream: "b"
      input_stream: "TICK:tick"
      output_stream: "a_out"
      output_stream: "b_out"
      options { [kavemi.PacketClonerCalculatorOptions.ext] { )",
                      options, R"( } }
    })");
}

// "a" arrives at 15 and 30, "b" only at 25; ticks at 10, 20, 30 and 40.
const PacketsByStream& Inputs() {
  // Built once on the heap and never freed, so the returned reference stays valid in every test
  // that calls this.
  static const auto* inputs =
      new PacketsByStream{{"a", Ints({{15, 1}, {30, 3}})},
                          {"b", Ints({{25, 2}})},
                          {"tick", Ints({{10, 0}, {20, 0}, {30, 0}, {40, 0}})}};
  return *inputs;
}

TEST(PacketClonerCalculatorTest, RepeatsLatestDataAtEveryTick) {
  // At tick 20, b has no packet yet. The node skips that output but still moves every bound, so
  // b_out shows 20:bound while a_out shows 20:1.
  absl::StatusOr<PacketsByStream> out =
      RunGraphForTest(TwoInputConfig(""), Inputs(), {"a_out", "b_out"}, {},
                      /*observe_bounds=*/true);
  ASSERT_TRUE(out.ok()) << out.status();
  // Tick 10 comes before any data: only bounds move. Data at the tick's
  // own timestamp (a at 30) is already used at that tick; data between
  // ticks waits for the next one.
  EXPECT_EQ(Describe((*out)["a_out"]),
            (std::vector<std::string>{"10:bound", "20:1", "30:3", "40:3"}));
  EXPECT_EQ(Describe((*out)["b_out"]),
            (std::vector<std::string>{"10:bound", "20:bound", "30:2", "40:2"}));
}

TEST(PacketClonerCalculatorTest, WaitsForAllInputsWhenAsked) {
  struct Case {
    std::string options;
    std::vector<std::string> a_out;
  };
  // The first option only gates packets. The second sets both flags, and
  // output_empty_packets_before_all_inputs_received_ keeps the bounds moving at ticks 10 and 20
  // while no packet may go out.
  const std::vector<Case> cases = {
      // Neither packets nor bounds before b has arrived.
      {"output_only_when_all_inputs_received: true", {"30:3", "40:3"}},
      // No packets, but the bounds follow the ticks.
      {"output_packets_only_when_all_inputs_received: true",
       {"10:bound", "20:bound", "30:3", "40:3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    absl::StatusOr<PacketsByStream> out = RunGraphForTest(
        TwoInputConfig(c.options), Inputs(), {"a_out", "b_out"}, {},
        /*observe_bounds=*/true);
    ASSERT_TRUE(out.ok()) << out.status();
    EXPECT_EQ(Describe((*out)["a_out"]), c.a_out);
    // b_out matches a_out except that every packet entry carries b's only value, 2. Replacing the
    // last character works because every value here is one digit.
    std::vector<std::string> b_out = c.a_out;
    for (std::string& s : b_out) {
      if (!absl::EndsWith(s, "bound")) s.back() = '2';
    }
    EXPECT_EQ(Describe((*out)["b_out"]), b_out);
  }
}

TEST(PacketClonerCalculatorTest, LastUntaggedInputIsTheTickWithoutTickTag) {
  // Without the TICK tag, the last untagged input, tick, becomes the tick, so the packets match
  // the first test. Bounds are not observed, so the bound entries drop out.
  absl::StatusOr<PacketsByStream> out = RunGraphForTest(
      R"pb(
        input_stream: "a"
        input_stream: "b"
        input_stream: "tick"
        node {
          calculator: "PacketClonerCalculator"
          input_stream: "a"
          input_stream: "b"
          input_stream: "tick"
          output_stream: "a_out"
          output_stream: "b_out"
        })pb",
      Inputs(), {"a_out", "b_out"});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(Describe((*out)["a_out"]),
            (std::vector<std::string>{"20:1", "30:3", "40:3"}));
  EXPECT_EQ(Describe((*out)["b_out"]),
            (std::vector<std::string>{"30:2", "40:2"}));
}

// Without a tick, or with outputs that do not match the data inputs one for
// one, the graph does not start.
TEST(PacketClonerCalculatorTest, ContractErrors) {
  struct Case {
    const char* graph;
    const char* message;
  };
  // Case one has no inputs, so no tick can be found. Case two has two data inputs but one output.
  // In case three the untagged tick leaves one data input against two outputs.
  for (const Case& c : std::vector<Case>{
           {R"(node { calculator: "PacketClonerCalculator"
                      output_stream: "a_out" })",
            "The tick input is missing."},
           {R"(input_stream: "a" input_stream: "b" input_stream: "tick"
               node { calculator: "PacketClonerCalculator"
                      input_stream: "a" input_stream: "b"
                      input_stream: "TICK:tick" output_stream: "a_out" })",
            "One untagged output is required per data input."},
           {R"(input_stream: "a" input_stream: "tick"
               node { calculator: "PacketClonerCalculator"
                      input_stream: "a" input_stream: "tick"
                      output_stream: "a_out" output_stream: "b_out" })",
            "One untagged output is required per data input."},
       }) {
    SCOPED_TRACE(c.graph);
    // The error comes from GetIds during GetContract, so no input packets are needed.
    absl::StatusOr<PacketsByStream> out = RunGraphForTest(c.graph, {}, {});
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.status().message(), ::testing::HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace orvanta
