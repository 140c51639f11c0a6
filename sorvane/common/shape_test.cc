/*
 * Checks the name tables against the enums, the text form of Shape, field order and equality of
 * the StrongShape specializations, the product and index arithmetic, and Tensor's defaults with
 * the zero-tensor helper.
 */
#include "sorvane/common/shape.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sorvane/common/tensor.h"

namespace sorvane {
namespace {

TEST(ShapeTest, AxisAndLayoutNames) {
  const std::vector<std::string> axes = {
      "unknown", "channels", "input_channels", "output_channels", "height",
      "width",   "batch",    "value",          "depth",           "undefined"};
  // The loop runs one past the last enumerator, so index 9 checks the "undefined" fallback.
  for (int v = 0; v < static_cast<int>(axes.size()); ++v) {
    EXPECT_EQ(ToString(static_cast<Axis>(v)), axes[v]);
  }
  const std::vector<std::string> layouts = {
      "unknown", "scalar", "linear", "hw",   "chw",      "hwc",
      "oihw",    "ohwi",   "ihwo",   "iohw", "bhwc",     "hwdc",
      "bhwdc",   "hwd",    "ohwdi",  "hwio", "undefined"};
  for (int v = 0; v < static_cast<int>(layouts.size()); ++v) {
    EXPECT_EQ(ToString(static_cast<Layout>(v)), layouts[v]);
  }
  // Negative values take the same fallback as values past the end.
  EXPECT_EQ(ToString(static_cast<Layout>(-1)), "undefined");
}

TEST(ShapeTest, ShapeText) {
  EXPECT_EQ(ToString(BHWC(1, 224, 224, 3).ToShape()),
            "{bhwc, {1, 224, 224, 3}}");
  EXPECT_EQ(ToString(Shape()), "{unknown, {}}");
  EXPECT_EQ(ToString(Linear(7).ToShape()), "{linear, {7}}");
}

TEST(ShapeTest, StrongShapesKeepTheirAxisOrder) {
  EXPECT_EQ(BHWDC(1, 2, 3, 4, 5).ToShape(),
            Shape(Layout::BHWDC, {1, 2, 3, 4, 5}));
  EXPECT_EQ(OHWI(8, 3, 3, 4).ToShape(), Shape(Layout::OHWI, {8, 3, 3, 4}));
  EXPECT_EQ(HWC(2, 3, 4).ToShape(), Shape(Layout::HWC, {2, 3, 4}));
  EXPECT_EQ(Scalar(9).ToShape(), Shape(Layout::SCALAR, {9}));
  EXPECT_EQ(OHWDI(OHWI(8, 3, 2, 4)), OHWDI(8, 3, 2, 1, 4));
  EXPECT_EQ(BHWC(), BHWC(0, 0, 0, 0));
}

TEST(ShapeTest, EqualityComparesEveryField) {
  const BHWC base(1, 2, 3, 4);
  EXPECT_TRUE(base == BHWC(1, 2, 3, 4));
  // Each case changes one field, so equality must fail whichever field differs; no field may be
  // left out of Dims().
  for (const BHWC& other : {BHWC(9, 2, 3, 4), BHWC(1, 9, 3, 4),
                            BHWC(1, 2, 9, 4), BHWC(1, 2, 3, 9)}) {
    EXPECT_TRUE(base != other);
    EXPECT_FALSE(base == other);
  }
  EXPECT_EQ(HW(1, 1), HW(1, 1));
  EXPECT_NE(HW(1, 2), HW(2, 1));
}

TEST(ShapeTest, ProductAndLinearIndex) {
  // Past 32 bits: the product is 64-bit.
  EXPECT_EQ(OHWI(1024, 1024, 1024, 4).DimensionsProduct(), int64_t{1} << 32);
  EXPECT_EQ(Linear(5).DimensionsProduct(), 5);
  const OHWI ohwi(2, 3, 4, 5);
  EXPECT_EQ(ohwi.LinearIndex({0, 0, 0, 0}), 0);
  // The last coordinate on every axis yields product - 1 = 119, the final element.
  EXPECT_EQ(ohwi.LinearIndex({1, 2, 3, 4}), ((1 * 3 + 2) * 4 + 3) * 5 + 4);
  EXPECT_EQ(ohwi.LinearIndex({1, 2, 3, 4}), ohwi.DimensionsProduct() - 1);
  const BHWDC bhwdc(2, 3, 4, 5, 6);
  EXPECT_EQ(bhwdc.LinearIndex({1, 2, 3, 4, 5}), bhwdc.DimensionsProduct() - 1);
  // One step in depth skips the channel count, 6 elements.
  EXPECT_EQ(bhwdc.LinearIndex({0, 0, 0, 1, 0}), 6);
}

TEST(TensorTest, DefaultsAndZeroTensor) {
  Tensor<OHWI, DataType::FLOAT32> weights;
  EXPECT_EQ(weights.id, -1);
  EXPECT_TRUE(weights.data.empty());

  // 2*3*4 = 24 zeros, in HWC order.
  auto zeros = MakeZeroTensor<Tensor<HWC, DataType::INT32>>(HWC(2, 3, 4));
  EXPECT_EQ(zeros.shape, HWC(2, 3, 4));
  EXPECT_EQ(zeros.data, std::vector<int32_t>(24, 0));
  using LinearTensor = Tensor<Linear, DataType::FLOAT32>;
  // A negative dimension gives an empty data vector rather than a failure.
  EXPECT_TRUE(MakeZeroTensor<LinearTensor>(Linear(-3)).data.empty());

  // A value type: a copy owns its data.
  auto copy = zeros;
  copy.data[0] = 7;
  EXPECT_EQ(zeros.data[0], 0);
}

}  // namespace
}  // namespace sorvane
