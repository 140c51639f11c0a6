/*
 * Checks the operation-type name table, the default values of the attribute structures, the
 * elementwise parameter variant and the padding, unpooling-shape and resize-scale helpers. Each
 * test builds attribute structures by hand and compares helper results with worked expectations,
 * so a change to enum numbering, a default or a padding rule shows up here. The padding tests
 * share two small helpers: one makes a weights tensor with only its shape set, the other compares
 * both sides of a Padding2D.
 */
#include "sorvane/common/operations.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sorvane/common/model.h"

namespace sorvane {
namespace {

// Value 0 may carry the name unknown_operation, so it only has to be non-empty; every other value
// below 76 must have a real name, and each name must parse back to the same value.
TEST(OperationTypeTest, EveryNameRoundTrips) {
  for (int v = 0; v < 76; ++v) {
    const OperationType type = static_cast<OperationType>(v);
    const std::string name = ToString(type);
    SCOPED_TRACE(name);
    EXPECT_NE(name, v == 0 ? "" : "unknown_operation");
    EXPECT_EQ(OperationTypeFromString(name), type);
  }
  // These three names must also resolve to a known type.
  for (const char* added : {"batch_to_space", "ceil", "space_to_batch"}) {
    EXPECT_NE(OperationTypeFromString(added), OperationType::UNKNOWN);
  }
}

TEST(OperationTypeTest, NamesAndUnknowns) {
  EXPECT_EQ(ToString(OperationType::FULLY_CONNECTED_INT8),
            "fully_connected_int8");
  // Pins the enum numbering: value 26 is the int8 fully connected type, while 76 and -1 fall
  // outside the table and read as unknown.
  EXPECT_EQ(ToString(static_cast<OperationType>(26)), "fully_connected_int8");
  EXPECT_EQ(ToString(OperationType::UNKNOWN), "unknown_operation");
  EXPECT_EQ(ToString(OperationType::TRANSPOSE), "transpose");
  EXPECT_EQ(ToString(static_cast<OperationType>(76)), "unknown_operation");
  EXPECT_EQ(ToString(static_cast<OperationType>(-1)), "unknown_operation");

  EXPECT_EQ(OperationTypeFromString("convolution_2d"),
            OperationType::CONVOLUTION_2D);
  // convolution_2d is 10 and mul is 42, so reordering the enum breaks these checks.
  EXPECT_EQ(static_cast<int>(OperationTypeFromString("convolution_2d")), 10);
  EXPECT_EQ(static_cast<int>(OperationTypeFromString("mul")), 42);
  // Parsing is exact: a different case, a trailing space, the empty string or a prefix all give
  // UNKNOWN.
  for (const char* text : {"Convolution_2d", "", "convolution_2d ", "conv"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(OperationTypeFromString(text), OperationType::UNKNOWN);
  }
}

// Four threads look up a name at once. Each writes only its own slot, and all threads are joined
// before the results are read, so only the lookups themselves run concurrently.
TEST(OperationTypeTest, TableBuildsOnceAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<OperationType> results(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(
        [&results, i] { results[i] = OperationTypeFromString("softmax"); });
  }
  for (std::thread& t : threads) t.join();
  for (OperationType r : results) EXPECT_EQ(r, OperationType::SOFTMAX);
}

TEST(AttributesTest, Defaults) {
  // -1 marks an unset padding side, stride or kernel size.
  const Padding2D padding;
  EXPECT_EQ(padding.prepended, HW(-1, -1));
  EXPECT_EQ(padding.appended, HW(-1, -1));

  const Convolution2DAttributes conv;
  EXPECT_EQ(conv.strides, HW(1, 1));
  EXPECT_EQ(conv.dilations, HW(1, 1));
  EXPECT_EQ(conv.groups, 1);
  EXPECT_EQ(conv.weights.id, -1);
  EXPECT_TRUE(conv.tag.empty());
  const DepthwiseConvolution2DAttributes depthwise;
  EXPECT_EQ(depthwise.strides, HW(1, 1));

  const Pooling2DAttributes pooling;
  EXPECT_EQ(pooling.type, PoolingType::UNDEFINED);
  EXPECT_EQ(pooling.strides, HW(-1, -1));
  EXPECT_EQ(pooling.kernel, HW(-1, -1));
  EXPECT_FALSE(pooling.output_indices);

  EXPECT_EQ(ConcatAttributes().axis, Axis::UNKNOWN);
  EXPECT_EQ(GatherAttributes().axis, Axis::UNKNOWN);
  EXPECT_EQ(PadAttributes().type, PaddingContentType::ZEROS);
  EXPECT_EQ(Resize2DAttributes().type, SamplingType::UNKNOWN);
  EXPECT_EQ(LstmAttributes().kernel_type, LstmKernelType::FULL);
  const ReLUAttributes relu;
  EXPECT_EQ(relu.activation_min, 0);
  EXPECT_EQ(relu.activation_max, 0);
  EXPECT_EQ(relu.alpha, 0);
  const ElementwiseAttributes elementwise;
  // Index 0 is the empty alternative, meaning no constant second operand.
  EXPECT_EQ(elementwise.param.index(), 0u);
  EXPECT_FALSE(elementwise.runtime_tensor_is_second);
}

TEST(AttributesTest, ElementwiseParamOrderAndScalarTests) {
  TensorOrScalar param;
  EXPECT_FALSE(HoldsFloatScalar(param));
  EXPECT_EQ(GetIfFloatScalar(&param), nullptr);
  // A null pointer is accepted and gives null.
  EXPECT_EQ(GetIfFloatScalar(nullptr), nullptr);

  // The alternatives run: empty, HWC tensor, linear tensor, then a nested scalar variant. Only a
  // float inside the scalar variant counts as a float scalar.
  param = Tensor<HWC, DataType::FLOAT32>();
  EXPECT_EQ(param.index(), 1u);
  param = Tensor<Linear, DataType::FLOAT32>();
  EXPECT_EQ(param.index(), 2u);
  EXPECT_FALSE(HoldsFloatScalar(param));
  EXPECT_EQ(GetIfFloatScalar(&param), nullptr);

  param = std::variant<float, int32_t, uint32_t>(int32_t{3});
  EXPECT_EQ(param.index(), 3u);
  EXPECT_FALSE(HoldsFloatScalar(param));
  EXPECT_EQ(GetIfFloatScalar(&param), nullptr);
  param = std::variant<float, int32_t, uint32_t>(uint32_t{3});
  EXPECT_FALSE(HoldsFloatScalar(param));

  param = std::variant<float, int32_t, uint32_t>(2.5f);
  EXPECT_TRUE(HoldsFloatScalar(param));
  ASSERT_NE(GetIfFloatScalar(&param), nullptr);
  EXPECT_EQ(*GetIfFloatScalar(&param), 2.5f);
}

// TryGetAttributes gives a pointer only when the stored attributes are exactly the requested
// structure. An empty node and a different structure both give null, also through a const node.
TEST(AttributesTest, NodeAccessorRefusesTheWrongStructure) {
  Node node;
  EXPECT_EQ(node.operation.TryGetAttributes<Convolution2DAttributes>(),
            nullptr);
  Convolution2DAttributes conv;
  conv.groups = 3;
  node.operation.attributes = conv;
  ASSERT_NE(node.operation.TryGetAttributes<Convolution2DAttributes>(),
            nullptr);
  EXPECT_EQ(node.operation.TryGetAttributes<Convolution2DAttributes>()->groups,
            3);
  EXPECT_EQ(node.operation.TryGetAttributes<DepthwiseConvolution2DAttributes>(),
            nullptr);
  const Node& const_node = node;
  EXPECT_NE(const_node.operation.TryGetAttributes<Convolution2DAttributes>(),
            nullptr);
}

// Only the shape is set, with one output channel, one input channel and an h by w kernel; the
// weight data stays empty.
Tensor<OHWI, DataType::FLOAT32> Kernel(int h, int w) {
  Tensor<OHWI, DataType::FLOAT32> weights;
  weights.shape = OHWI(1, h, w, 1);
  return weights;
}

void ExpectPadding(const Padding2D& padding, HW prepended, HW appended) {
  EXPECT_EQ(padding.prepended, prepended);
  EXPECT_EQ(padding.appended, appended);
}

TEST(SamePaddingTest, Convolutions) {
  Convolution2DAttributes conv;
  conv.weights = Kernel(3, 3);
  conv.strides = HW(2, 2);
  // total = max(0, 3 - (223 mod 2) - 1) = 1, the odd cell at the end.
  ExpectPadding(CalculateSamePadding(BHWC(1, 224, 224, 3), conv), HW(0, 0),
                HW(1, 1));
  // With 225 rows, (224 mod 2) is 0, so the height total is 2 and splits into 1 before and 1
  // after, while the width keeps 0 and 1.
  ExpectPadding(CalculateSamePadding(BHWC(1, 225, 224, 3), conv), HW(1, 0),
                HW(1, 1));

  conv.strides = HW(1, 1);
  // A 3x3 kernel at dilation 2 spans 5 cells; at stride 1 the total is 4, split 2 and 2.
  conv.dilations = HW(2, 2);
  ExpectPadding(CalculateSamePadding(BHWC(1, 10, 10, 1), conv), HW(2, 2),
                HW(2, 2));

  DepthwiseConvolution2DAttributes depthwise;
  depthwise.weights = Kernel(5, 1);
  // A 5x1 kernel at the default stride 1 needs 4 rows, split 2 and 2, and no columns.
  ExpectPadding(CalculateSamePadding(BHWC(1, 8, 8, 4), depthwise), HW(2, 0),
                HW(2, 0));

  // Dilation does not apply to transposed convolutions.
  ConvolutionTransposedAttributes transposed;
  transposed.weights = Kernel(4, 4);
  transposed.stride = HW(2, 2);
  // Each axis gets 4 - (7 mod 2) - 1 = 2, split 1 and 1.
  ExpectPadding(CalculateSamePadding(BHWC(1, 8, 8, 4), transposed), HW(1, 1),
                HW(1, 1));
}

TEST(SamePaddingTest, PoolingAndUnpooling) {
  Pooling2DAttributes pooling;
  pooling.kernel = HW(2, 2);
  pooling.strides = HW(2, 2);
  // An 8-row input gets 2 - (7 mod 2) - 1 = 0. With 7 rows it is 2 - 0 - 1 = 1, and the odd cell
  // goes after.
  ExpectPadding(CalculateSamePadding(BHWC(1, 8, 8, 1), pooling), HW(0, 0),
                HW(0, 0));
  ExpectPadding(CalculateSamePadding(BHWC(1, 7, 8, 1), pooling), HW(0, 0),
                HW(1, 0));

  MaxUnpooling2DAttributes unpooling;
  unpooling.kernel = HW(3, 3);
  unpooling.strides = HW(1, 1);
  // Each axis gets 3 - 0 - 1 = 2, split 1 and 1.
  ExpectPadding(CalculateSamePadding(BHWC(1, 8, 8, 1), unpooling), HW(1, 1),
                HW(1, 1));
}

TEST(SamePaddingTest, StrideOrDilationBelowOneCountsAsOne) {
  Convolution2DAttributes conv;
  conv.weights = Kernel(3, 3);
  conv.strides = HW(0, -2);
  conv.dilations = HW(0, 0);
  // Strides of 0 and -2 and dilations of 0 act as 1, so the 3x3 kernel on 9 cells gets 3 - 0 - 1 =
  // 2, split 1 and 1.
  ExpectPadding(CalculateSamePadding(BHWC(1, 9, 9, 1), conv), HW(1, 1),
                HW(1, 1));
  Pooling2DAttributes pooling;  // default strides are -1
  pooling.kernel = HW(3, 3);
  ExpectPadding(CalculateSamePadding(BHWC(1, 9, 9, 1), pooling), HW(1, 1),
                HW(1, 1));
}

TEST(MaxUnpoolingTest, OutputShape) {
  MaxUnpooling2DAttributes attr;
  attr.strides = HW(2, 3);
  attr.padding.prepended = HW(1, 0);
  attr.padding.appended = HW(0, 2);
  // Each expected size is input times stride minus both paddings: height 4*2 - 1 - 0 = 7 and width
  // 5*3 - 0 - 2 = 13. Batch and channels pass through.
  EXPECT_EQ(CalculateOutputShape(BHWC(2, 4, 5, 7), attr), BHWC(2, 7, 13, 7));
  attr.padding.prepended = HW(0, 0);
  attr.padding.appended = HW(0, 0);
  EXPECT_EQ(CalculateOutputShape(BHWC(1, 4, 4, 1), attr), BHWC(1, 8, 12, 1));
}

TEST(ResizeScaleTest, AlignCornersOnlyWithTwoOrMoreCells) {
  Resize2DAttributes attr;
  attr.align_corners = true;
  // With corners aligned the scale is (in - 1)/(out - 1), here 3/7. When either size is 1 it falls
  // back to in/out, giving 1/8 and 8/1. Without alignment it is 4/8 = 0.5.
  EXPECT_FLOAT_EQ(CalculateResizeScale(4, 8, attr), 3.0f / 7.0f);
  EXPECT_FLOAT_EQ(CalculateResizeScale(1, 8, attr), 0.125f);
  EXPECT_FLOAT_EQ(CalculateResizeScale(8, 1, attr), 8.0f);
  attr.align_corners = false;
  EXPECT_FLOAT_EQ(CalculateResizeScale(4, 8, attr), 0.5f);
}

}  // namespace
}  // namespace sorvane
