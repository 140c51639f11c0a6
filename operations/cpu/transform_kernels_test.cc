/*
 * Exercises each transform kernel in the real interpreter. A fixture resolver registers every
 * kernel by custom name and version, and RunOp builds a one-operation model from the inputs,
 * options made with Flex and the declared output shapes. Success cases compare outputs with values
 * worked out by hand or by a small reference, tracing the arithmetic of the matrix, landmark,
 * bilinear and resampling kernels. A table of malformed inputs checks that each is refused in
 * Prepare or Eval with a report naming the broken condition. The report checked is always the
 * first one the runtime raised.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "flatbuffers/flexbuffers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "operations/cpu/registrations.h"
#include "operations/cpu/test_model.h"
#include "sorvane/common/tavoro/flex_map_for_test.h"

namespace orvanta::tflite_operations {
namespace {

namespace toolkit = ::research::nubrix::tflite_operations::regular_tflite;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::Pointwise;

using ::sorvane::testing::IntVector;
// Produces the option bytes handed to RunOp from a lambda that adds keys.
constexpr auto Flex = ::sorvane::testing::FlexMap;

// Every custom kernel of the transform family, by name and version.
tflite::MutableOpResolver TransformResolver() {
  // Each name carries both versions, and the operator's version in the model selects the record.
  // Version 1 of the tensor transform is registered as TransformTensor and version 2 as
  // TransformTensorBilinear, so tests must pick the name by version.
  tflite::MutableOpResolver r;
  r.AddCustom("RoIToTransformMatrix", toolkit::RegisterRoIToTransformMatrixV1(),
              1);
  r.AddCustom("RoIToTransformMatrix", toolkit::RegisterRoIToTransformMatrixV2(),
              2);
  r.AddCustom("Landmarks2TransformMatrix",
              RegisterLandmarksToTransformMatrixV1(), 1);
  r.AddCustom("Landmarks2TransformMatrix",
              RegisterLandmarksToTransformMatrixV2(), 2);
  r.AddCustom("TransformLandmarks", RegisterTransformLandmarksV1(), 1);
  r.AddCustom("TransformLandmarks", RegisterTransformLandmarksV2(), 2);
  r.AddCustom("TransformTensor", RegisterTransformTensorBilinearV1(), 1);
  r.AddCustom("TransformTensorBilinear", RegisterTransformTensorBilinearV2(),
              2);
  r.AddCustom("Resampler", RegisterResampler(), 1);
  return r;
}

class TransformKernelsTest : public ::testing::Test {
 protected:
  // Each test gets a fresh resolver from the fixture.
  tflite::MutableOpResolver resolver_ = TransformResolver();
};

// (x, y) through a row-major 4x4 matrix.
std::pair<float, float> Map(const std::vector<float>& m, float x, float y) {
  // Only rows 0 and 1 are used: z is taken as 0 and w as 1, so m[3] and m[7] act as the
  // translation.
  return {m[0] * x + m[1] * y + m[3], m[4] * x + m[5] * y + m[7]};
}

TEST_F(TransformKernelsTest, RoIToTransformMatrixBothVersions) {
  const std::vector<float> box = {10, 20, 110, 220};
  // For height 100 and width 200 the x scale is (110 - 10) / 200 = 0.5, the y scale is (220 - 20)
  // / 100 = 2, and the translation is (10, 20).
  const std::vector<float> expected = {0.5f, 0, 0, 10, 0, 2, 0, 20,
                                       0,    0, 1, 0,  0, 0, 0, 1};
  // Version 1 takes output_size as {height, width}; version 2 takes the two sizes as separate
  // keys.
  const auto v1 = Flex([](auto& fbb) {
    IntVector(fbb, "output_size", {100, 200});
  });
  const auto v2 = Flex([](auto& fbb) {
    fbb.Int("output_height", 100);
    fbb.Int("output_width", 200);
  });
  // Both accepted box ranks run under both versions and must give the same matrix.
  for (const std::vector<int>& shape :
       {std::vector<int>{1, 4}, std::vector<int>{1, 1, 1, 4}}) {
    for (int version : {1, 2}) {
      SCOPED_TRACE(testing::Message()
                   << "version " << version << " rank " << shape.size());
      const OpRun run =
          RunOp(resolver_, "RoIToTransformMatrix", version,
                version == 1 ? v1 : v2, {{shape, box}}, {{1, 4, 4}});
      ASSERT_EQ(run.invoke, kTfLiteOk) << run.report;
      EXPECT_THAT(run.outputs[0], ElementsAreArray(expected));
    }
  }
  // A one-element output_size leaves the width at zero, which the kernel refuses in Eval. invoke
  // keeps its kTfLiteError default when Prepare fails as well, so only the report pins down the
  // cause.
  const auto single =
      Flex([](auto& fbb) { IntVector(fbb, "output_size", {5}); });
  const OpRun run = RunOp(resolver_, "RoIToTransformMatrix", 1, single,
                          {{{1, 4}, box}}, {{1, 4, 4}});
  EXPECT_EQ(run.invoke, kTfLiteError);
  EXPECT_EQ(run.report, "Incorrect output size: h = 5, w = 0");
}

TEST_F(TransformKernelsTest, TransformLandmarksScalesOnlyTheTranslation) {
  // x' = 2x + 1y + t_x, y' = 0.5y + t_y; translation (3, 4).
  const std::vector<float> matrix = {2, 1, 0, 3, 0, 0.5f, 0, 4,
                                     0, 0, 1, 0, 0, 0,    0, 1};
  // Two landmarks of three values each: (1, 2, 9) and (10, 20, 8).
  const std::vector<float> landmarks = {1, 2, 9, 10, 20, 8};
  const auto scale2 = Flex([](auto& fbb) { fbb.Double("scale", 2.0); });
  const OpRun v1 =
      RunOp(resolver_, "TransformLandmarks", 1, scale2,
            {{{1, 1, 2, 3}, landmarks}, {{1, 4, 4}, matrix}}, {{1, 1, 2, 3}});
  ASSERT_EQ(v1.invoke, kTfLiteOk) << v1.report;
  // Version 1 with scale 2 doubles only the translation: x' = 2 * 1 + 1 * 2 + 2 * 3 = 10, y' = 0.5
  // * 2 + 2 * 4 = 9, and z passes through as 9.
  EXPECT_THAT(v1.outputs[0], ElementsAre(2 + 2 + 6, 1 + 8, 9,  //
                                         20 + 20 + 6, 10 + 8, 8));
  // Version 2 has no options here and adds the translation unscaled: x' = 2 + 2 + 3 = 7 and y' = 1
  // + 4 = 5. Its landmarks are rank 3, [1, 2, 3], against rank 4 for version 1.
  const OpRun v2 =
      RunOp(resolver_, "TransformLandmarks", 2, {},
            {{{1, 2, 3}, landmarks}, {{1, 4, 4}, matrix}}, {{1, 2, 3}});
  ASSERT_EQ(v2.invoke, kTfLiteOk) << v2.report;
  EXPECT_THAT(v2.outputs[0], ElementsAre(2 + 2 + 3, 1 + 4, 9,  //
                                         20 + 20 + 3, 10 + 4, 8));
  SCOPED_TRACE("dimensions 2 transforms every pair");
  // With dimensions 2 the four values are two (x, y) pairs with the translation unscaled: (1, 2)
  // gives (7, 5), and (10, 20) gives (20 + 20 + 3, 10 + 4) = (43, 14).
  const auto dims2 = Flex([](auto& fbb) { fbb.Int("dimensions", 2); });
  const OpRun pairs = RunOp(
      resolver_, "TransformLandmarks", 1, dims2,
      {{{1, 1, 1, 4}, {1, 2, 10, 20}}, {{1, 4, 4}, matrix}}, {{1, 1, 1, 4}});
  ASSERT_EQ(pairs.invoke, kTfLiteOk) << pairs.report;
  EXPECT_THAT(pairs.outputs[0], ElementsAre(7, 5, 43, 14));
}

TEST_F(TransformKernelsTest, TransformTensorBilinearIdentityAndDoubling) {
  // 4x4 single-channel image with values 0..15; output 3x3.
  std::vector<float> image(16);
  std::iota(image.begin(), image.end(), 0.0f);
  // Zero outside [0, 3] in either coordinate. At x = 3 or y = 3 the neighbour at index 4 reads as
  // zero, but its weight is zero there anyway.
  auto pixel = [&](float x, float y) -> float {
    // Bilinear sample with zero outside, the reference for this test.
    if (x < 0 || y < 0 || x > 3 || y > 3) return 0;
    const int x0 = std::floor(x), y0 = std::floor(y);
    const float fx = x - x0, fy = y - y0;
    auto v = [&](int yy, int xx) {
      return (xx < 4 && yy < 4) ? image[yy * 4 + xx] : 0.0f;
    };
    return (1 - fy) * ((1 - fx) * v(y0, x0) + fx * v(y0, x0 + 1)) +
           fy * ((1 - fx) * v(y0 + 1, x0) + fx * v(y0 + 1, x0 + 1));
  };
  const auto v1 = Flex([](auto& fbb) {
    fbb.String("mode", "bilinear");
    IntVector(fbb, "output_size", {3, 3});
  });
  const auto v2 = Flex([](auto& fbb) {
    fbb.Int("output_height", 3);
    fbb.Int("output_width", 3);
  });
  for (const float k : {1.0f, 2.0f}) {
    // The matrix scales output coordinates by k with no translation; k = 2 pushes part of the 3x3
    // output past the image.
    const std::vector<float> matrix = {k, 0, 0, 0, 0, k, 0, 0,
                                       0, 0, 1, 0, 0, 0, 0, 1};
    for (int version : {1, 2}) {
      SCOPED_TRACE(testing::Message()
                   << "scale " << k << " version " << version);
      const OpRun run =
          RunOp(resolver_,
                version == 1 ? "TransformTensor" : "TransformTensorBilinear",
                version, version == 1 ? v1 : v2,
                {{{1, 4, 4, 1}, image}, {{1, 4, 4}, matrix}}, {{1, 3, 3, 1}});
      ASSERT_EQ(run.invoke, kTfLiteOk) << run.report;
      // Version 2 maps pixel centres: x -> k x + (k - 1) / 2.
      const float shift = version == 2 ? (k - 1) / 2 : 0;
      std::vector<float> expected;
      for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
          expected.push_back(pixel(k * x + shift, k * y + shift));
        }
      }
      // The tolerance absorbs rounding differences between the kernel's interpolation and the
      // reference.
      EXPECT_THAT(run.outputs[0], Pointwise(FloatNear(1e-5), expected));
    }
  }
  SCOPED_TRACE("a mode other than bilinear");
  // Version 1 refuses any mode but bilinear, and the all-zero matrix plays no part. The invoke
  // check holds whether the refusal comes in Prepare or Eval, since invoke stays kTfLiteError when
  // preparing fails.
  const auto nearest = Flex([](auto& fbb) { fbb.String("mode", "nearest"); });
  const OpRun run =
      RunOp(resolver_, "TransformTensor", 1, nearest,
            {{{1, 4, 4, 1}, image}, {{1, 4, 4}, std::vector<float>(16)}},
            {{1, 3, 3, 1}});
  EXPECT_EQ(run.invoke, kTfLiteError);
  EXPECT_EQ(run.report,
            "TransformTensor operation supports only bilinear interpolation.");
}

TEST_F(TransformKernelsTest, ResamplerBordersBlendTowardsZero) {
  // Row 0 of the source is 10, 20, 30, 40; each output pixel samples the
  // warp position given on that row.
  struct Case {
    float wx;
    float expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Traces with y = 0: -0.5 gives half of column 0 (5) plus half of the missing column -1, and 3.5
  // gives half of 40. 1.5 gives (20 + 30) / 2. -1 and 4 sit on the open bounds and give 0, as does
  // NaN, which fails every comparison.
  const std::vector<Case> cases = {{0, 10},    {2, 30}, {-1, 0},    {-0.5f, 5},
                                   {3.5f, 20}, {4, 0},  {1.5f, 25}, {nan, 0}};
  std::vector<float> warp;
  for (const Case& c : cases) {
    warp.push_back(c.wx);
    warp.push_back(0);
  }
  // Eight positions: a 1x2x4 image.
  const OpRun run = RunOp(
      resolver_, "Resampler", 1, {},
      {{{1, 2, 4, 1}, {10, 20, 30, 40, 0, 0, 0, 0}}, {{1, 2, 4, 2}, warp}},
      {{1, 2, 4, 1}});
  ASSERT_EQ(run.invoke, kTfLiteOk) << run.report;
  // Row 1 of the source is zero, so y = 0 reads row 0 only.
  for (size_t i = 0; i < cases.size(); ++i) {
    // With wy = 0 the row-1 weights are exactly zero, so each result equals the row-0 blend.
    EXPECT_FLOAT_EQ(run.outputs[0][i], cases[i].expected)
        << "wx " << cases[i].wx;
  }
  SCOPED_TRACE("a warp equal to each pixel's position reproduces the source");
  // Integer positions make every fractional part zero, so only the top-left corner has weight 1.
  // The other products are exactly zero, which lets ElementsAreArray compare exactly.
  std::vector<float> identity;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      identity.push_back(x);
      identity.push_back(y);
    }
  const std::vector<float> image = {1, 2, 3, 4, 5, 6, 7, 8};
  const OpRun same =
      RunOp(resolver_, "Resampler", 1, {},
            {{{1, 2, 4, 1}, image}, {{1, 2, 4, 2}, identity}}, {{1, 2, 4, 1}});
  ASSERT_EQ(same.invoke, kTfLiteOk) << same.report;
  EXPECT_THAT(same.outputs[0], ElementsAreArray(image));
}

TEST_F(TransformKernelsTest,
       LandmarksToTransformMatrixV1MapsTheCropOntoTheBox) {
  // Landmarks in a 0..100 space; the rotation line (0 -> 1) is horizontal.
  // Subset box (20, 30)-(60, 50); input 101x101, output 11x11.
  const std::vector<float> landmarks = {20, 30, 0, 60, 30, 0, 60, 50, 0};
  // landmarks_range 100 over 101 input pixels makes landmark units equal input pixels. Subset {0,
  // 2} selects the two landmarks whose box the crop covers, and landmarks 0 and 1 give the
  // rotation line.
  const auto options = Flex([](auto& fbb) {
    IntVector(fbb, "input_hw", {101, 101});
    IntVector(fbb, "output_hw", {11, 11});
    fbb.Int("dimensions", 3);
    fbb.Int("landmarks_range", 100);
    fbb.Double("bbox_size_multiplier", 1.0);
    fbb.Int("left_rotation_idx", 0);
    fbb.Int("right_rotation_idx", 1);
    IntVector(fbb, "subset", {0, 2});
  });
  const OpRun run = RunOp(resolver_, "Landmarks2TransformMatrix", 1, options,
                          {{{1, 1, 1, 9}, landmarks}}, {{1, 4, 4}});
  ASSERT_EQ(run.invoke, kTfLiteOk) << run.report;
  // Output corner (0, 0) must land on the box corner (20, 30), and (10, 10), the last of 11
  // pixels, on (60, 50): 4 units per pixel in x and 2 in y.
  const std::vector<float>& m = run.outputs[0];
  // Landmark space equals pixel space here (range 100 over 101 pixels).
  EXPECT_NEAR(Map(m, 0, 0).first, 20, 1e-4);
  EXPECT_NEAR(Map(m, 0, 0).second, 30, 1e-4);
  EXPECT_NEAR(Map(m, 10, 10).first, 60, 1e-4);
  EXPECT_NEAR(Map(m, 10, 10).second, 50, 1e-4);
  // Rows 2 and 3 leave z and w untouched.
  EXPECT_THAT(std::vector<float>(m.begin() + 8, m.end()),
              ElementsAre(0, 0, 1, 0, 0, 0, 0, 1));

  SCOPED_TRACE("a rotated line turns the crop");
  // Rotation line at 90 degrees: the crop's x axis follows +y.
  const std::vector<float> rotated = {40, 20, 0, 40, 60, 0, 40, 40, 0};
  const OpRun turned = RunOp(resolver_, "Landmarks2TransformMatrix", 1, options,
                             {{{1, 1, 1, 9}, rotated}}, {{1, 4, 4}});
  ASSERT_EQ(turned.invoke, kTfLiteOk) << turned.report;
  const auto [cx, cy] = Map(turned.outputs[0], 5, 5);
  EXPECT_NEAR(cx, 40, 1e-3);  // box centre of landmarks 0 and 2
  EXPECT_NEAR(cy, 30, 1e-3);
  // Output (10, 5) is half the output width right of centre, so it lands 10 units along +y from
  // (40, 30). That is half the 20-unit spread of landmarks 0 and 2 along the rotation line.
  const auto [ex, ey] = Map(turned.outputs[0], 10, 5);
  EXPECT_NEAR(ex, 40, 1e-3);
  EXPECT_NEAR(ey, 40, 1e-3);  // half the rotated box's extent along +y
}

TEST_F(TransformKernelsTest,
       LandmarksToTransformMatrixV2MapsTheCropOntoTheBox) {
  // Rotation line from landmark 0 to 1 at angle theta; target 0 makes the
  // crop's x axis follow that line. Subset: landmarks 0, 1 and 2.
  const float theta = 0.3f;
  const float c = std::cos(theta), s = std::sin(theta);
  // Points of a 40 x 20 box around (100, 50), expressed in the rotated frame.
  auto at = [&](float u, float v) {
    // Maps box-frame (u, v) into image space by rotating it by theta and adding the centre (100,
    // 50); z is 0.
    return std::vector<float>{100 + c * u - s * v, 50 + s * u + c * v, 0};
  };
  std::vector<float> landmarks;
  // Landmarks 0 and 1 share v = -10, so the line between them runs at angle theta; landmark 2
  // completes the 40 x 20 extent.
  for (const auto& p : {at(-20, -10), at(20, -10), at(20, 10)}) {
    landmarks.insert(landmarks.end(), p.begin(), p.end());
  }
  // An output 40 wide and 20 high with both scales at 1 makes one crop pixel one box unit.
  const auto options = Flex([](auto& fbb) {
    IntVector(fbb, "subset_idxs", {0, 1, 2});
    fbb.Int("left_rotation_idx", 0);
    fbb.Int("right_rotation_idx", 1);
    fbb.Double("target_rotation_radians", 0.0);
    fbb.Int("output_height", 20);
    fbb.Int("output_width", 40);
    fbb.Double("scale_x", 1.0);
    fbb.Double("scale_y", 1.0);
  });
  const OpRun run = RunOp(resolver_, "Landmarks2TransformMatrix", 2, options,
                          {{{1, 3, 3}, landmarks}}, {{1, 4, 4}});
  ASSERT_EQ(run.invoke, kTfLiteOk) << run.report;
  // Output pixel (u, v) of a 40 x 20 crop maps onto the box point
  // (u - 20, v - 10) in the rotated frame.
  for (const auto& [u, v] : std::vector<std::pair<float, float>>{
           {0, 0}, {40, 0}, {40, 20}, {20, 10}, {7, 3}}) {
    // Example: (40, 20) must land on at(20, 10), which is landmark 2, and the centre (20, 10) on
    // (100, 50).
    const std::vector<float> expected = at(u - 20, v - 10);
    const auto [x, y] = Map(run.outputs[0], u, v);
    EXPECT_NEAR(x, expected[0], 1e-3) << u << "," << v;
    EXPECT_NEAR(y, expected[1], 1e-3) << u << "," << v;
  }
}

// Inputs and options that would make a kernel read past a tensor or divide
// by zero fail with a report.
TEST_F(TransformKernelsTest, UnsoundInputsFailCleanly) {
  const std::vector<float> three_landmarks(9, 1.0f);
  // Version-1 options with a chosen square output side and subset. The other keys stay valid so
  // each case breaks one rule.
  const auto v1_options = [](int out_side, std::vector<int> subset) {
    return Flex([=](auto& fbb) {
      IntVector(fbb, "input_hw", {10, 10});
      IntVector(fbb, "output_hw", {out_side, out_side});
      fbb.Int("dimensions", 3);
      fbb.Int("landmarks_range", 10);
      fbb.Double("bbox_size_multiplier", 1.0);
      fbb.Int("left_rotation_idx", 0);
      fbb.Int("right_rotation_idx", 1);
      IntVector(fbb, "subset", subset);
    });
  };
  // Version-2 options with a chosen subset and right rotation index, over otherwise valid keys.
  const auto v2_options = [](std::vector<int> subset, int right) {
    return Flex([=](auto& fbb) {
      IntVector(fbb, "subset_idxs", subset);
      fbb.Int("left_rotation_idx", 0);
      fbb.Int("right_rotation_idx", right);
      fbb.Int("output_height", 4);
      fbb.Int("output_width", 4);
      fbb.Double("scale_x", 1.0);
      fbb.Double("scale_y", 1.0);
    });
  };
  // Sixteen ones give a full-size matrix for cases where the matrix is not what is broken.
  const std::vector<float> matrix(16, 1.0f);
  struct Case {
    const char* what;
    const char* op;
    int version;
    std::vector<uint8_t> options;
    std::vector<TestTensor> inputs;
    std::vector<std::vector<int>> outputs;
    const char* message;
  };
  // Each case breaks one rule. Examples: subset value 3 with three landmarks (indices 0 to 2); a
  // [1, 4] matrix holding only 4 values; 3 output channels over a 1-channel input; a warp of
  // height 1 against a source of height 2, where the d = 1 check fails as 1 != 2.
  const std::vector<Case> cases = {
      {"output side 1",
       "Landmarks2TransformMatrix",
       1,
       v1_options(1, {0, 1}),
       {{{1, 1, 1, 9}, three_landmarks}},
       {{1, 4, 4}},
       "Incorrect output_hw: h = 1 w = 1"},
      {"subset beyond the landmarks",
       "Landmarks2TransformMatrix",
       1,
       v1_options(4, {0, 3}),
       {{{1, 1, 1, 9}, three_landmarks}},
       {{1, 4, 4}},
       "Incorrect subset value: index = 1, value = 3"},
      {"v1 input not [1, 1, 1, K]",
       "Landmarks2TransformMatrix",
       1,
       v1_options(4, {0, 1}),
       {{{1, 3, 1, 3}, three_landmarks}},
       {{1, 4, 4}},
       "SizeOfDimension(input, 1) != 1 (3 != 1)"},
      {"empty v2 subset",
       "Landmarks2TransformMatrix",
       2,
       v2_options({}, 1),
       {{{1, 3, 3}, three_landmarks}},
       {{1, 4, 4}},
       "Subset parameter is empty"},
      {"v2 rotation index beyond the landmarks",
       "Landmarks2TransformMatrix",
       2,
       v2_options({0, 1}, 7),
       {{{1, 3, 3}, three_landmarks}},
       {{1, 4, 4}},
       "Incorrect right_rotation_idx: 7"},
      {"last dimension not a multiple of 3",
       "TransformLandmarks",
       1,
       {},
       {{{1, 1, 1, 4}, {1, 2, 3, 4}}, {{1, 4, 4}, matrix}},
       {{1, 1, 1, 4}},
       "do not fill the last dimension 4"},
      {"matrix under 8 values",
       "TransformLandmarks",
       2,
       {},
       {{{1, 2, 3}, three_landmarks}, {{1, 4}, {1, 0, 0, 0}}},
       {{1, 2, 3}},
       "at least 8 are needed"},
      {"v2 landmarks of 4 values",
       "TransformLandmarks",
       2,
       {},
       {{{1, 2, 4}, std::vector<float>(8)}, {{1, 4, 4}, matrix}},
       {{1, 2, 4}},
       "Incorrect dimensions size: 4"},
      {"C_out > C_in",
       "TransformTensorBilinear",
       2,
       {},
       {{{1, 2, 2, 1}, std::vector<float>(4)}, {{1, 4, 4}, matrix}},
       {{1, 2, 2, 3}},
       "output->dims->data[3] <= input->dims->data[3]"},
      {"3-D output",
       "TransformTensorBilinear",
       2,
       {},
       {{{1, 2, 2, 1}, std::vector<float>(4)}, {{1, 4, 4}, matrix}},
       {{1, 2, 2}},
       "tflite::NumDimensions(output) != 4"},
      {"bilinear matrix under 8 values",
       "TransformTensor",
       1,
       {},
       {{{1, 2, 2, 1}, std::vector<float>(4)}, {{1, 4}, {1, 0, 0, 0}}},
       {{1, 2, 2, 1}},
       "matrix->bytes >= 8 * sizeof(float)"},
      {"warp of another size",
       "Resampler",
       1,
       {},
       {{{1, 2, 2, 1}, std::vector<float>(4)},
        {{1, 1, 2, 2}, std::vector<float>(4)}},
       {{1, 2, 2, 1}},
       "warp dimension != source dimension (1 != 2)"},
      {"warp of three values",
       "Resampler",
       1,
       {},
       {{{1, 2, 2, 1}, std::vector<float>(4)},
        {{1, 2, 2, 3}, std::vector<float>(12)}},
       {{1, 2, 2, 1}},
       "warp dimension 3 != 2 (3 != 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OpRun run =
        RunOp(resolver_, c.op, c.version, c.options, c.inputs, c.outputs);
    // Either stage may refuse; invoke also stays kTfLiteError when Prepare fails.
    EXPECT_TRUE(run.prepare != kTfLiteOk || run.invoke != kTfLiteOk);
    // A substring match is used because framework-style reports carry a source path and line
    // number before the text.
    EXPECT_THAT(run.report, HasSubstr(c.message));
  }
}

TEST_F(TransformKernelsTest, FrameworkChecksKeepTheirFormat) {
  // Only the source is given, so Resampler's first Prepare check, the input count, fails.
  const OpRun run =
      RunOp(resolver_, "Resampler", 1, {},
            {{{1, 2, 2, 1}, std::vector<float>(4)}}, {{1, 2, 2, 1}});
  // Framework kernels report "path:line lhs != rhs (value != value)". The line number is matched
  // loosely, so edits to the kernel file do not break this test.
  EXPECT_THAT(
      run.report,
      testing::MatchesRegex("orvanta/util/tflite/operations/resampler:[0-9]+ "
                            "::tflite::NumInputs\\(node\\) != 2 \\(1 != 2\\)"));
}

}  // namespace
}  // namespace orvanta::tflite_operations
