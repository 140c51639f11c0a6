/*
 * Runs ConstantSidePacketCalculator inside a real graph for each supported value kind and for the
 * three ways a configuration fails. Config builds the graph text and republishes each side packet
 * on a stream through SidePacketToStreamCalculator ("AT_ZERO"), so the run returns it as a packet
 * at Timestamp 0. A table pairs each options text with an output count and either a check on out0
 * or an expected error substring.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "calculators/core/run_graph_for_test.h"
#include "framework/formats/body_rig.pb.h"
#include "framework/formats/classification.pb.h"
#include "framework/formats/landmark.pb.h"
#include "framework/formats/matrix_data.pb.h"
#include "framework/formats/time_series_header.pb.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// The constants of `packets` (text of `packet` entries), as `num_outputs`
// "PACKET" side packets republished on streams out0, out1, ...
std::string Config(const std::string& packets, int num_outputs) {
  // `side_packets` collects the node's "PACKET:i:spi" entries; `republish` collects one forwarding
  // node per side packet.
  std::string side_packets, republish;
  for (int i = 0; i < num_outputs; ++i) {
    absl::StrAppend(&side_packets, "output_side_packet: \"PACKET:", i, ":sp", i,
                    "\"\n");
    absl::StrAppend(&republish,
                    "node { calculator: \"SidePacketToStreamCalculator\" "
                    "input_side_packet: \"sp", i,
                    "\" output_stream: \"AT_ZERO:out", i, "\" }\n");
  }
  // The calculator's node is closed before the republish nodes, so those nodes sit at graph level,
  // not inside its options.
  return absl::StrCat(
      "node { calculator: \"ConstantSidePacketCalculator\"\n", side_packets,
      "options { [kavemi.ConstantSidePacketCalculatorOptions.ext] {\n",
      packets, "\n} } }\n", republish);
}

TEST(ConstantSidePacketCalculatorTest, EveryKindAndBothErrors) {
  struct Case {
    std::string packets;
    int num_outputs;
    // Checks the packet on out0; unused for error cases.
    std::function<void(const Packet&)> check;
    std::string error = "";  // empty when the run succeeds
  };
  // The table ends with three failures: two count mismatches, one matched by the custom message
  // and one by the check's own text with both counts "(2 vs. 1)", and an entry with no value.
  const std::vector<Case> cases = {
      {"packet { int_value: -7 }", 1,
       [](const Packet& p) { EXPECT_EQ(p.Get<int>(), -7); }},
      {"packet { float_value: 1.0 }", 1,
       [](const Packet& p) { EXPECT_EQ(p.Get<float>(), 1.0f); }},
      {"packet { bool_value: true }", 1,
       [](const Packet& p) { EXPECT_TRUE(p.Get<bool>()); }},
      {"packet { string_value: \"text\" }", 1,
       [](const Packet& p) { EXPECT_EQ(p.Get<std::string>(), "text"); }},
      {"packet { string_value: \"\" }", 1,
       [](const Packet& p) { EXPECT_EQ(p.Get<std::string>(), ""); }},
      {"packet { uint64_value: 18446744073709551615 }", 1,
       [](const Packet& p) {
         // UINT64_MAX shows the full 64-bit range is kept, and the failed int check shows the
         // packet holds uint64_t.
         EXPECT_EQ(p.Get<uint64_t>(), UINT64_MAX);
         EXPECT_FALSE(p.ValidateAsType<int>().ok());
       }},
      {"packet { int64_value: -9000000000 }", 1,
       [](const Packet& p) {
         // -9000000000 does not fit in 32 bits, so this shows the value is stored as int64_t.
         EXPECT_EQ(p.Get<int64_t>(), -9000000000LL);
         EXPECT_FALSE(p.ValidateAsType<int>().ok());
       }},
      {"packet { double_value: 0.25 }", 1,
       [](const Packet& p) { EXPECT_EQ(p.Get<double>(), 0.25); }},
      {"packet { classification_list_value { classification { index: 3 } } }",
       1,
       [](const Packet& p) {
         EXPECT_EQ(
             p.Get<kavemi::ClassificationList>().classification(0).index(), 3);
       }},
      {"packet { landmark_list_value { landmark { x: 2 } } }", 1,
       [](const Packet& p) {
         EXPECT_EQ(p.Get<kavemi::LandmarkList>().landmark(0).x(), 2.0f);
       }},
      {"packet { joint_list_value { joint { rotation_6d: [1, 2] } } }", 1,
       [](const Packet& p) {
         EXPECT_EQ(p.Get<kavemi::JointList>().joint(0).rotation_6d_size(), 2);
       }},
      {"packet { time_series_header_value { num_channels: 2 } }", 1,
       [](const Packet& p) {
         EXPECT_EQ(p.Get<kavemi::TimeSeriesHeader>().num_channels(), 2);
       }},
      {"packet { matrix_data_value { rows: 1 cols: 1 packed_data: 5 } }", 1,
       [](const Packet& p) {
         EXPECT_EQ(p.Get<kavemi::MatrixData>().packed_data(0), 5.0f);
       }},
      // Two entries, in index order.
      {"packet { int_value: 1 } packet { string_value: \"b\" }", 2,
       [](const Packet& p) { EXPECT_EQ(p.Get<int>(), 1); }},
      {"packet { int_value: 1 } packet { int_value: 2 }", 1, nullptr,
       "Number of output side packets has to be same as number of packets "
       "configured in options."},
      {"packet { int_value: 1 }", 2, nullptr,
       "cc->OutputSidePackets().NumEntries(kPacketTag) == "
       "options.packet_size() (2 vs. 1)"},
      {"packet { }", 1, nullptr,
       "None of supported values were specified in options."},
  };
  // Each case builds and runs its own graph, and SCOPED_TRACE tags any failure with that case's
  // options text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packets);
    std::vector<std::string> outputs;
    for (int i = 0; i < c.num_outputs; ++i) {
      outputs.push_back(absl::StrCat("out", i));
    }
    absl::StatusOr<PacketsByStream> out =
        RunGraphForTest(Config(c.packets, c.num_outputs), {}, outputs);
    // Error cases stop once the message matches; their `check` is null and must not be called.
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_THAT(out.status().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.status();
    // Each side packet yields exactly one packet on its stream, at Timestamp 0.
    ASSERT_EQ((*out)["out0"].size(), 1u);
    EXPECT_EQ((*out)["out0"][0].Timestamp(), Timestamp(0));
    c.check((*out)["out0"][0]);
    // Only the two-output case has out1, whose expected "b" is written here rather than in the
    // table.
    if (c.num_outputs == 2) {
      ASSERT_EQ((*out)["out1"].size(), 1u);
      EXPECT_EQ((*out)["out1"][0].Get<std::string>(), "b");
    }
  }
}

}  // namespace
}  // namespace orvanta
