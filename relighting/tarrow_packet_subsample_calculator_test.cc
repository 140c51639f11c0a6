/*
 * Tests the subsample calculator by building a one-node graph from text, feeding it packets with
 * RunGraphForTest, and reading back the timestamps that reached "out". SubsampleRun gathers the
 * options, data timestamps and control packets of one run. Passed turns a run into a graph and its
 * inputs, and returns the passed timestamps or the run's error status. Table tests cover which
 * phases pass and which option or stream values are refused. Two further tests check the timestamp
 * bound on a drop and the need for DATA tags.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/core/run_graph_for_test.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A subsample node on "data" with the given options; the control streams are
// wired when `controls` is set.
std::string Graph(std::optional<int> factor, std::optional<int> offset,
                  bool controls) {
  // Options, if any, are written as text-format fields; with none the extension block stays empty
  // and the defaults apply.
  std::string options;
  if (factor) absl::StrAppend(&options, "subsample_factor: ", *factor, " ");
  if (offset) absl::StrAppend(&options, "subsample_offset: ", *offset, " ");
  // The graph always declares the factor and offset streams; only `controls` wires them into the
  // node.
  return absl::StrCat(
      R"(input_stream: "data" input_stream: "factor" input_stream: "offset"
         node {
           calculator: "TarrowPacketSubsampleCalculator"
           input_stream: "DATA:data" )",
      controls ? R"(input_stream: "SUBSAMPLE_FACTOR:factor"
                    input_stream: "SUBSAMPLE_OFFSET:offset" )"
               : "",
      R"(output_stream: "DATA:out"
           options { [kavemi.TarrowPacketSubsampleCalculatorOptions.ext] { )",
      options, "} } }");
}

std::vector<Packet> Ints(const std::vector<std::pair<int64_t, int>>& at) {
  std::vector<Packet> packets;
  for (const auto& [t, value] : at) {
    // Each value becomes an int packet at its own timestamp.
    packets.push_back(MakePacket<int>(value).At(Timestamp(t)));
  }
  return packets;
}

// Data packets whose value is their timestamp.
std::vector<Packet> Data(const std::vector<int64_t>& timestamps) {
  std::vector<std::pair<int64_t, int>> at;
  // A packet's value equals its timestamp, so Passed can tell that the forwarded packet is the one
  // received.
  for (int64_t t : timestamps) at.push_back({t, static_cast<int>(t)});
  return Ints(at);
}

struct SubsampleRun {
  std::optional<int> factor = {};
  std::optional<int> offset = {};
  std::vector<int64_t> data = {};
  std::vector<std::pair<int64_t, int>> factor_stream = {};
  std::vector<std::pair<int64_t, int>> offset_stream = {};
};

absl::StatusOr<std::vector<int64_t>> Passed(const SubsampleRun& run) {
  // Both control streams are wired and fed when either has packets; the other one is then fed no
  // packets.
  const bool controls =
      !run.factor_stream.empty() || !run.offset_stream.empty();
  PacketsByStream inputs = {{"data", Data(run.data)}};
  if (controls) {
    inputs["factor"] = Ints(run.factor_stream);
    inputs["offset"] = Ints(run.offset_stream);
  }
  absl::StatusOr<PacketsByStream> out =
      RunGraphForTest(Graph(run.factor, run.offset, controls), inputs, {"out"});
  if (!out.ok()) return out.status();
  std::vector<int64_t> timestamps;
  for (const Packet& p : (*out)["out"]) {
    EXPECT_EQ(p.Get<int>(), p.Timestamp().Value());  // The same packet.
    timestamps.push_back(p.Timestamp().Value());
  }
  return timestamps;
}

// Nine data packets at timestamps 1 to 9, seen as counts 0 to 8.
const std::vector<int64_t> kNine = {1, 2, 3, 4, 5, 6, 7, 8, 9};

// Factor 3 passes counts 0, 3 and 6, the timestamps 1, 4 and 7; offset 2 moves this to counts 2, 5
// and 8. A negative offset from the options is accepted, but count % factor is never negative, so
// nothing passes.
TEST(TarrowPacketSubsampleCalculatorTest, PassesThePhasesItIsGiven) {
  struct Case {
    const char* name;
    SubsampleRun run;
    std::vector<int64_t> expected;
  };
  // In "offset change without data", t 1 passes at count 0 and t 3 holds only the offset packet,
  // so t 4 has count 2 and is dropped while counts 3 and 5 at t 5 and t 7 pass; in "negative
  // offset from the stream", counts 0 and 2 pass at t 1 and t 3 before the offset becomes -1 at t
  // 4.
  for (const Case& c : std::vector<Case>{
           {"no options", {.data = kNine}, kNine},
           {"factor 3", {.factor = 3, .data = kNine}, {1, 4, 7}},
           {"factor 3, offset 0",
            {.factor = 3, .offset = 0, .data = kNine},
            {1, 4, 7}},
           {"factor 3, offset 2",
            {.factor = 3, .offset = 2, .data = kNine},
            {3, 6, 9}},
           {"factor 2, offset 1",
            {.factor = 2, .offset = 1, .data = kNine},
            {2, 4, 6, 8}},
           {"negative offset", {.factor = 3, .offset = -1, .data = kNine}, {}},
           // Offset 3 folds to 1 under factor 2; the count (2 at t 3) runs
           // on.
           {"factor 5 offset 3, then factor 2",
            {.factor = 5,
            .offset = 3,
            .data = kNine,
            .factor_stream = {{3, 2}}},
            {4, 6, 8}},
           // A control packet at a timestamp without data counts nothing.
           {"offset change without data",
            {.factor = 2,
            .data = {1, 2, 4, 5, 6, 7},
            .offset_stream = {{3, 1}}},
            {1, 5, 7}},
           {"same factor again",
            {.factor = 3,
            .offset = 0,
            .data = kNine,
            .factor_stream = {{2, 3}, {5, 3}}},
            {1, 4, 7}},
           {"same offset again",
            {.factor = 3,
            .offset = 2,
            .data = kNine,
            .offset_stream = {{4, 2}}},
            {3, 6, 9}},
           {"negative offset from the stream",
            {.factor = 2, .data = kNine, .offset_stream = {{4, -1}}},
            {1, 3}},
       }) {
    SCOPED_TRACE(c.name);
    // A failed graph run fails the case with its status.
    absl::StatusOr<std::vector<int64_t>> passed = Passed(c.run);
    ASSERT_TRUE(passed.ok()) << passed.status();
    EXPECT_THAT(*passed, ElementsAreArray(c.expected));
  }
}

TEST(TarrowPacketSubsampleCalculatorTest, RefusesOutOfRangeValues) {
  struct Case {
    const char* name;
    SubsampleRun run;
    std::string message;
  };
  // The calculator's message, matched as a substring.
  const std::string kOffset =
      "Subsample offset is greater than subsample factor";
  // Without a factor option the factor is 1, so offset 1 is already out of range; a factor packet
  // of 0 differs from the current 1 and is checked, and an offset packet of 3 at t 2 meets factor
  // 3.
  for (const Case& c : std::vector<Case>{
           {"offset equal to the factor",
            {.factor = 3, .offset = 3, .data = kNine},
            kOffset},
           {"offset above the factor",
            {.factor = 3, .offset = 7, .data = kNine},
            kOffset},
           {"offset without factor", {.offset = 1, .data = kNine}, kOffset},
           {"offset stream equal to the factor",
            {.factor = 3, .data = kNine, .offset_stream = {{2, 3}}},
            kOffset},
           {"factor 0",
            {.factor = 0, .data = kNine},
            "factor must be at least 1"},
           {"negative factor",
            {.factor = -2, .data = kNine},
            "factor must be at least 1"},
           {"factor stream 0",
            {.data = kNine, .factor_stream = {{2, 0}}},
            "factor must be at least 1"},
       }) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<int64_t>> passed = Passed(c.run);
    ASSERT_FALSE(passed.ok());
    EXPECT_EQ(passed.status().code(), absl::StatusCode::kInvalidArgument)
        << passed.status();
    EXPECT_THAT(passed.status().message(), HasSubstr(c.message));
  }
}

TEST(TarrowPacketSubsampleCalculatorTest, DroppedPacketMovesTheBound) {
  // Factor 2 with offset 0 passes 10 and 30 and drops 20; with observe_bounds the output list also
  // holds empty packets for bound updates.
  absl::StatusOr<PacketsByStream> out =
      RunGraphForTest(Graph(2, 0, false), {{"data", Data({10, 20, 30})}},
                      {"out"}, {}, /*observe_bounds=*/true);
  ASSERT_TRUE(out.ok()) << out.status();
  std::vector<std::string> seen;
  for (const Packet& p : (*out)["out"]) {
    seen.push_back(absl::StrCat(p.IsEmpty() ? "bound " : "packet ",
                                p.Timestamp().Value()));
  }
  // Bound observers report the last timestamp settled.
  EXPECT_THAT(seen, ::testing::Contains("packet 10"));
  EXPECT_THAT(seen, ::testing::Contains("bound 20"));
  EXPECT_THAT(seen, ::testing::Contains("packet 30"));
  // At 20 only the bound moves; the packet itself never reaches the output.
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains("packet 20")));
}

TEST(TarrowPacketSubsampleCalculatorTest, ContractNeedsDataOnBothSides) {
  // Each node lacks DATA on one side, so FillExpectations fails with the matching RET_CHECK
  // message.
  for (const auto& [node, message] :
       std::vector<std::pair<std::string, std::string>>{
           {R"(input_stream: "IN:data" output_stream: "DATA:out")",
            "No DATA tag for input"},
           {R"(input_stream: "DATA:data" output_stream: "OUT:out")",
            "No DATA tag for output"}}) {
    // No inputs are fed; the run must fail with the contract's message.
    absl::StatusOr<PacketsByStream> out =
        RunGraphForTest(absl::StrCat(R"(input_stream: "data"
                       node { calculator: "TarrowPacketSubsampleCalculator" )",
                                     node, "}"),
                        {}, {"out"});
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.status().message(), HasSubstr(message));
  }
}

}  // namespace
}  // namespace orvanta
