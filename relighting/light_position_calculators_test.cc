/*
 * Tests three relighting calculators whose stream types line up. EnvironmentLightTensorCalculator
 * exponentiates a 32 x 32 x 3 tensor or float vector into an HDR probe masked to a disc by
 * BallMask. DominantLightSideCalculator counts bright pixels in the left and right halves of a
 * probe's top-left 32 x 32 block to pick a side. AutoLightPositionCalculator maps that side and an
 * optional bias to a horizontal position. Each graph runs through RunGraphForTest with packets at
 * chosen timestamps.
 */
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "calculators/core/run_graph_for_test.h"
#include "calculators/tflite/tflite_tensors_packet.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "relighting/auto_light_position_calculator.h"
#include "relighting/dominant_light_side.h"
#include "relighting/environment_light_tensor_calculator.h"

namespace lumora {
namespace {

using ::orvanta::MakePacket;
using ::orvanta::OwnedTfLiteTensor;
using ::orvanta::Packet;
using ::orvanta::PacketsByStream;
using ::orvanta::RunGraphForTest;
using ::orvanta::Timestamp;

using Probe = cv::Mat_<cv::Vec3f>;

// One probe holds 32 x 32 x 3 = 3072 floats; the malformed cases try 3071 and 3073 on either side
// of it.
constexpr int kProbeValues = 32 * 32 * 3;

// ---- EnvironmentLightTensorCalculator ----

constexpr char kProbeGraph[] = R"(
  input_stream: "tensors"
  input_stream: "floats"
  node {
    calculator: "EnvironmentLightTensorCalculator"
    input_stream: "TENSORS:tensors"
    input_stream: "FLOATS:floats"
    output_stream: "HDR_PROBE_IMAGE:probe"
  })";

// Builds a float tensor whose element count is the product of `dims`, e.g. {1, 32, 32, 3} gives
// 3072 copies of `value` stored as raw bytes; empty dims give one element.
OwnedTfLiteTensor FloatTensor(std::vector<int> dims, float value) {
  OwnedTfLiteTensor tensor;
  tensor.type = kTfLiteFloat32;
  size_t count = 1;
  for (int d : dims) count *= d;
  std::vector<float> values(count, value);
  tensor.data.assign(reinterpret_cast<const char*>(values.data()),
                     count * sizeof(float));
  tensor.dims = std::move(dims);
  return tensor;
}

// Runs the probe calculator on one timestamp's optional inputs.
absl::StatusOr<std::vector<Packet>> RunProbe(
    std::vector<OwnedTfLiteTensor>* tensors, std::vector<float>* floats) {
  PacketsByStream inputs;
  if (tensors != nullptr) {
    inputs["tensors"].push_back(
        orvanta::MakeTfLiteTensorsPacket(*tensors, Timestamp(1)));
  }
  if (floats != nullptr) {
    inputs["floats"].push_back(
        MakePacket<std::vector<float>>(*floats).At(Timestamp(1)));
  }
  auto out = RunGraphForTest(kProbeGraph, inputs, {"probe"});
  if (!out.ok()) return out.status();
  return (*out)["probe"];
}

TEST(EnvironmentLightTensorCalculatorTest, ZeroInputGivesOnesInsideTheDisc) {
  // With only floats, all 0, exp(0) = 1 fills the disc and the 212 pixels outside it are 0,
  // together 1024 = 32 x 32.
  std::vector<float> zeros(kProbeValues, 0.0f);
  auto out = RunProbe(nullptr, &zeros);
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  const Probe& probe = (*out)[0].Get<Probe>();
  ASSERT_EQ(probe.rows, 32);
  ASSERT_EQ(probe.cols, 32);
  int inside = 0;
  int outside = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const cv::Vec3f p = probe(y, x);
      // Exact equality holds because exp(0) is exactly 1.
      if (p == cv::Vec3f(1, 1, 1)) {
        ++inside;
      } else {
        ASSERT_EQ(p, cv::Vec3f(0, 0, 0)) << x << "," << y;
        ++outside;
      }
      // In the first and last rows only columns 12 to 19 are inside.
      if (y == 0 || y == 31) {
        EXPECT_EQ(p[0] == 1, x >= 12 && x <= 19) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(inside, 812);
  EXPECT_EQ(outside, 212);
}

TEST(EnvironmentLightTensorCalculatorTest, ExponentiatesEachChannelInPlace) {
  // Element (r, c, k) = 0.001 * (r * 96 + c * 3 + k).
  std::vector<float> values(kProbeValues);
  for (int i = 0; i < kProbeValues; ++i) values[i] = 0.001f * i;
  // The tensor is shaped 1 x 32 x 32 x 3 and its bytes are then replaced by the ramp, so each
  // probe element can be predicted from its index.
  std::vector<OwnedTfLiteTensor> tensors = {FloatTensor({1, 32, 32, 3}, 0.0f)};
  tensors[0].data.assign(reinterpret_cast<const char*>(values.data()),
                         values.size() * sizeof(float));
  // Malformed floats beside a good tensor: the tensor is used.
  std::vector<float> short_floats(10, 5.0f);
  auto out = RunProbe(&tensors, &short_floats);
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  const Probe& probe = (*out)[0].Get<Probe>();
  // The points include the centre and the edge-of-disc columns of rows 0 and 31; e.g. (16, 16, 0)
  // has index 16 * 96 + 16 * 3 = 1584 and must equal exp(1.584).
  for (const auto& [r, c] :
       std::vector<std::pair<int, int>>{{16, 16}, {0, 12}, {5, 20}, {31, 19}}) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_FLOAT_EQ(probe(r, c)[k], std::exp(values[r * 96 + c * 3 + k]))
          << r << "," << c << "," << k;
    }
  }
}

TEST(EnvironmentLightTensorCalculatorTest, MalformedInputs) {
  std::vector<float> good_floats(kProbeValues, 0.0f);
  // The same float bytes relabelled as kTfLiteUInt8, so only the element type is wrong.
  OwnedTfLiteTensor uint8_tensor = FloatTensor({1, 32, 32, 3}, 0.0f);
  uint8_tensor.type = kTfLiteUInt8;
  struct Case {
    const char* name;
    std::vector<OwnedTfLiteTensor> tensors;
  };
  // Wrong rank, four channels, two tensors, no tensor and wrong type all fail with the same size
  // message.
  for (Case& c : std::vector<Case>{
           {"three dimensions", {FloatTensor({32, 32, 3}, 0)}},
           {"four channels", {FloatTensor({1, 32, 32, 4}, 0)}},
           {"two tensors",
            {FloatTensor({1, 32, 32, 3}, 0), FloatTensor({1, 32, 32, 3}, 0)}},
           {"no tensor", {}},
           // Bytes of another element type are not read as floats.
           {"uint8", {uint8_tensor}},
       }) {
    SCOPED_TRACE(c.name);
    // Well-formed floats do not rescue a malformed tensor.
    auto out = RunProbe(&c.tensors, &good_floats);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(absl::StrContains(
        out.status().message(), "Tensor passed did not have the expected size"))
        << out.status();
  }
  // Float vectors of the wrong length, including empty ones, are not errors: the run succeeds and
  // no probe is sent.
  for (int count : {3071, 3073, 0}) {
    SCOPED_TRACE(count);
    std::vector<float> floats(count, 0.0f);
    auto out = RunProbe(nullptr, &floats);
    ASSERT_TRUE(out.ok()) << out.status();
    EXPECT_TRUE(out->empty());
  }
}

TEST(BallMaskTest, LeavesEmptyImagesAndMasksAnySize) {
  Probe empty;
  // An empty probe is left empty rather than rejected.
  BallMask(empty);
  EXPECT_TRUE(empty.empty());
  // 8 x 2: v = +-0.25; at the outer columns u = +-0.4375 puts the centre
  // just outside the disc, the others lie inside.
  Probe probe(2, 8, cv::Vec3f(1, 2, 3));
  BallMask(probe);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool inside = x != 0 && x != 7;
      EXPECT_EQ(probe(y, x), inside ? cv::Vec3f(1, 2, 3) : cv::Vec3f(0, 0, 0))
          << x << "," << y;
    }
  }
}

// ---- DominantLightSideCalculator ----

std::string SideGraph(const std::string& options = "") {
  return absl::StrCat(R"(
    input_stream: "probe"
    input_stream: "breakpoint"
    node {
      calculator: "DominantLightSideCalculator"
      input_stream: "HDR_PROBE_IMAGE:probe"
      input_stream: "RATIO_BREAKPOINT:breakpoint"
      output_stream: "DOMINANT_LIGHT_SIDE:side"
      )",
                      options, "\n}");
}

// A dark 32 x 32 probe with `value` at the listed columns, one pixel per
// entry, each in its own row.
Probe ProbeWith(const std::vector<int>& columns,
                cv::Vec3f value = cv::Vec3f(2, 2, 2), int size = 32) {
  Probe probe(size, size, cv::Vec3f(0.5f, 0.5f, 0.5f));
  for (size_t i = 0; i < columns.size(); ++i) {
    probe(static_cast<int>(i), columns[i]) = value;
  }
  return probe;
}

// Left entries fall in columns 0 to 15 and right entries in 16 to 31, wrapping with i % 16, e.g.
// Columns(10, 4) gives 0..9 then 16..19.
std::vector<int> Columns(int left, int right) {
  std::vector<int> columns;
  for (int i = 0; i < left; ++i) columns.push_back(i % 16);
  for (int i = 0; i < right; ++i) columns.push_back(16 + i % 16);
  return columns;
}

TEST(DominantLightSideCalculatorTest, SideFromTheBrightPixelCounts) {
  struct Case {
    const char* name;
    Probe probe;
    float breakpoint_packet;  // < 0: none
    std::string options;
    DominantLightSide expected;
  };
  // Sets the breakpoint through node options instead of a packet.
  const std::string option_2_6 =
      "options { [kavemi.DominantLightSideCalculatorOptions.ext] { "
      "ratio_breakpoint: 2.6 } }";
  // Ten left against four right is a ratio of 2.5, and a breakpoint of 2.6 from a packet or the
  // option turns kLeft into kCenter. Equal counts, even zero against zero, stay kCenter by default
  // but become kRight at breakpoints 0.5 and 1.0. Column 15 counts as left and 16 as right.
  for (Case& c : std::vector<Case>{
           // 10 against 4 is exactly 2.5: the default does not exceed it.
           {"10 vs 4", ProbeWith(Columns(10, 4)), -1, "", kLeft},
           {"10 vs 4 at 2.6", ProbeWith(Columns(10, 4)), 2.6f, "", kCenter},
           {"10 vs 4, option 2.6", ProbeWith(Columns(10, 4)), -1, option_2_6,
            kCenter},
           {"4 vs 10", ProbeWith(Columns(4, 10)), -1, "", kRight},
           {"none", ProbeWith({}), -1, "", kCenter},
           {"none at 1.0", ProbeWith({}), 1.0f, "", kRight},
           {"5 vs 5", ProbeWith(Columns(5, 5)), -1, "", kCenter},
           {"5 vs 5 at 0.5", ProbeWith(Columns(5, 5)), 0.5f, "", kRight},
           {"3 vs 0", ProbeWith(Columns(3, 0)), -1, "", kLeft},
           {"column 15", ProbeWith({15}), -1, "", kLeft},
           {"column 16", ProbeWith({16}), -1, "", kRight},
           // Luminance exactly 1 is not bright.
           {"(1, 1, 1)", ProbeWith({3}, cv::Vec3f(1, 1, 1)), -1, "", kCenter},
           // Only the top-left 32 x 32 block counts.
           {"outside the block", ProbeWith({35, 36}, cv::Vec3f(2, 2, 2), 40),
            -1, "", kCenter},
       }) {
    SCOPED_TRACE(c.name);
    PacketsByStream inputs = {
        {"probe", {MakePacket<Probe>(c.probe).At(Timestamp(1))}}};
    // Non-negative values are sent as a packet at the probe's timestamp.
    if (c.breakpoint_packet >= 0) {
      inputs["breakpoint"] = {
          MakePacket<float>(c.breakpoint_packet).At(Timestamp(1))};
    }
    auto out = RunGraphForTest(SideGraph(c.options), inputs, {"side"});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ((*out)["side"].size(), 1u);
    EXPECT_EQ((*out)["side"][0].Get<DominantLightSide>(), c.expected);
  }
}

TEST(DominantLightSideCalculatorTest, BreakpointPacketsApplyToTheirTimestamp) {
  // Equal counts: kRight only at the timestamp whose breakpoint is 0.5;
  // at 3 only the breakpoint arrives and nothing is sent.
  const Probe equal = ProbeWith(Columns(5, 5));
  // Timestamp 2 shows that the breakpoint of timestamp 1 is not carried forward.
  auto out = RunGraphForTest(SideGraph(),
                             {{"probe",
                               {MakePacket<Probe>(equal).At(Timestamp(1)),
                                MakePacket<Probe>(equal).At(Timestamp(2)),
                                MakePacket<Probe>(equal).At(Timestamp(4))}},
                              {"breakpoint",
                               {MakePacket<float>(0.5f).At(Timestamp(1)),
                                MakePacket<float>(0.5f).At(Timestamp(3))}}},
                             {"side"});
  ASSERT_TRUE(out.ok()) << out.status();
  std::vector<std::pair<int64_t, DominantLightSide>> got;
  for (const Packet& p : (*out)["side"]) {
    got.emplace_back(p.Timestamp().Value(), p.Get<DominantLightSide>());
  }
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, DominantLightSide>>{
                     {1, kRight}, {2, kCenter}, {4, kCenter}}));
}

TEST(DominantLightSideCalculatorTest, RefusesMalformedProbes) {
  // A 16 x 16 and a 32 x 31 probe are refused with kInvalidArgument, while the 32 x 32 and 40 x 40
  // probes above are accepted.
  for (const Probe& probe :
       {ProbeWith({}, cv::Vec3f(2, 2, 2), 16), Probe(32, 31)}) {
    auto out = RunGraphForTest(
        SideGraph(), {{"probe", {MakePacket<Probe>(probe).At(Timestamp(1))}}},
        {"side"});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument)
        << out.status();
  }
  // A Mat_ that a plain Mat of another type was assigned to.
  Probe wrong_type;
  // Assigning through the cv::Mat base bypasses Mat_'s conversion, so the probe really holds 8-bit
  // three-channel data; only a failed status is checked.
  static_cast<cv::Mat&>(wrong_type) = cv::Mat(32, 32, CV_8UC3);
  auto out = RunGraphForTest(
      SideGraph(),
      {{"probe", {MakePacket<Probe>(wrong_type).At(Timestamp(1))}}}, {"side"});
  EXPECT_FALSE(out.ok());
}

// ---- AutoLightPositionCalculator ----

TEST(AutoLightPositionCalculatorTest, PositionsFromSideAndBias) {
  // The side is stored as an int so that -1 can mean no side packet.
  struct Step {
    int64_t t;
    int side;        // < 0: none
    float bias;      // NaN: none
    float expected;  // NaN: no output
  };
  const float none = std::nanf("");
  // Left and right sit 0.35 either side of 0.5, and centre stays 0.5 even with a bias. A bias
  // replaces the offset for its own timestamp only, unclamped: 0.5 - 0.2 = 0.3, 0.5 + 0.6 = 1.1,
  // 0.5 - 0.6 = -0.1, and 0.5 + -0.1 = 0.4. A bias without a side gives no output.
  const std::vector<Step> steps = {
      {1, kLeft, none, 0.15f},
      {2, kRight, none, 0.85f},
      {3, kCenter, none, 0.5f},
      {4, kLeft, 0.2f, 0.3f},
      // The bias of 4 is not remembered.
      {5, kLeft, none, 0.15f},
      {6, kRight, 0.6f, 1.1f},
      {7, kLeft, 0.6f, -0.1f},
      {8, kRight, -0.1f, 0.4f},
      {9, kCenter, 0.3f, 0.5f},
      {10, -1, 0.3f, none},
  };
  PacketsByStream inputs;
  std::vector<std::pair<int64_t, float>> expected;
  // Inputs and expected outputs come from the same steps; a step without an expected value adds
  // nothing to `expected`.
  for (const Step& s : steps) {
    if (s.side >= 0) {
      inputs["side"].push_back(
          MakePacket<DominantLightSide>(static_cast<DominantLightSide>(s.side))
              .At(Timestamp(s.t)));
    }
    if (!std::isnan(s.bias)) {
      inputs["bias"].push_back(MakePacket<float>(s.bias).At(Timestamp(s.t)));
    }
    if (!std::isnan(s.expected)) expected.emplace_back(s.t, s.expected);
  }
  auto out = RunGraphForTest(R"(
    input_stream: "side"
    input_stream: "bias"
    node {
      calculator: "AutoLightPositionCalculator"
      input_stream: "DOMINANT_LIGHT_SIDE:side"
      input_stream: "BIAS:bias"
      output_stream: "X:x"
    })",
                             inputs, {"x"});
  ASSERT_TRUE(out.ok()) << out.status();
  std::vector<std::pair<int64_t, float>> got;
  for (const Packet& p : (*out)["x"]) {
    got.emplace_back(p.Timestamp().Value(), p.Get<float>());
  }
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first);
    EXPECT_FLOAT_EQ(got[i].second, expected[i].second) << got[i].first;
  }
}

TEST(AutoLightPositionCalculatorTest, DefaultBiasWithoutTheBiasInput) {
  // Without a BIAS stream the default offset of 0.35 is used, compared exactly against the same
  // float arithmetic.
  auto out = RunGraphForTest(
      R"(
    input_stream: "side"
    node {
      calculator: "AutoLightPositionCalculator"
      input_stream: "DOMINANT_LIGHT_SIDE:side"
      output_stream: "X:x"
    })",
      {{"side",
        {MakePacket<DominantLightSide>(kLeft).At(Timestamp(1)),
         MakePacket<DominantLightSide>(kRight).At(Timestamp(2))}}},
      {"x"});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)["x"].size(), 2u);
  EXPECT_EQ((*out)["x"][0].Get<float>(), 0.5f - 0.35f);
  EXPECT_EQ((*out)["x"][1].Get<float>(), 0.5f + 0.35f);
}

}  // namespace
}  // namespace lumora
