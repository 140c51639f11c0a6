/*
 * Tests the TFLite GPU parsers of the custom operations on options built with the FlexMap helper:
 * which keys each version reads, what absent keys read, how unknown keys and unverifiable bytes
 * are handled, and the output shapes set. It also checks that the tflite::gpu names are the
 * engine's own types and parser classes. The last test checks that the custom graph
 * transformations collapse a reshape, transform_landmarks, reshape chain into one node.
 */
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "compat/tflite/gpu/model.h"
#include "compat/tflite/gpu/model_transformer.h"
#include "compat/tflite/gpu/operation_parser.h"
#include "flatbuffers/flexbuffers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "operations/gpu/alignment_points_to_transform_matrix.h"
#include "operations/gpu/custom_parsers.h"
#include "operations/gpu/custom_transformations.h"
#include "operations/gpu/keep_if_max_2d.h"
#include "operations/gpu/landmarks_to_transform_matrix.h"
#include "operations/gpu/roi_to_transform_matrix.h"
#include "operations/gpu/transform_landmarks.h"
#include "operations/gpu/transform_tensor_bilinear.h"
#include "sorvane/common/tavoro/flex_map_for_test.h"

namespace tflite {
namespace gpu {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

using ::sorvane::testing::IntVector;
// Map takes a lambda that writes keys into a builder; its result exposes data() and size(), which
// feed the parsers.
constexpr auto Map = ::sorvane::testing::FlexMap;

TEST(RoiParsersTest, VersionsReadTheirKeys) {
  RoIToTransformMatrixAttributes attr;
  BHWC shape;
  const auto v1 = Map([](auto& fbb) {
    IntVector(fbb, "output_size", {100, 200});
    // An unknown key sits beside the known one, and the RoI parser is expected to accept it,
    // unlike ParseKeepIfMax2dOptions below.
    fbb.Int("unknown", 7);
  });
  ASSERT_TRUE(
      ParseRoiToTransformMatrixV1Attributes(v1.data(), v1.size(), &attr, &shape)
          .ok());
  EXPECT_EQ(attr.output_size, HW(100, 200));
  EXPECT_EQ(attr.version, 1);
  EXPECT_EQ(shape, BHWC(1, 1, 4, 4));

  // A one-element list fills the height only; the width reads 0.
  const auto single =
      Map([](auto& fbb) { IntVector(fbb, "output_size", {5}); });
  ASSERT_TRUE(ParseRoiToTransformMatrixV1Attributes(
                  single.data(), single.size(), &attr, &shape)
                  .ok());
  EXPECT_EQ(attr.output_size, HW(5, 0));

  // attr is reused from the V1 parse; V2 builds output_size from separate height and width keys
  // and sets version 2.
  const auto v2 = Map([](auto& fbb) {
    fbb.Int("output_height", 3);
    fbb.Int("output_width", 4);
  });
  ASSERT_TRUE(
      ParseRoiToTransformMatrixV2Attributes(v2.data(), v2.size(), &attr, &shape)
          .ok());
  EXPECT_EQ(attr.output_size, HW(3, 4));
  EXPECT_EQ(attr.version, 2);
}

TEST(LandmarksParsersTest, IndexListsPairUpAndOddEndsPairWithThemselves) {
  const auto v1 = Map([](auto& fbb) {
    IntVector(fbb, "input_hw", {480, 640});
    // A single-element output_hw gives HW(192, 0).
    IntVector(fbb, "output_hw", {192});
    fbb.Int("dimensions", 3);
    fbb.Int("landmarks_range", 192);
    fbb.Double("bbox_size_multiplier", 1.5);
    fbb.Int("left_rotation_idx", 1);
    fbb.Int("right_rotation_idx", 2);
    // Five indices pair as (0,1) and (2,3), and the odd 4 pairs with itself.
    IntVector(fbb, "subset", {0, 1, 2, 3, 4});
  });
  LandmarksToTransformMatrixV1Attributes v1_attr;
  BHWC shape;
  ASSERT_TRUE(ParseLandmarksToTransformMatrixV1Attributes(v1.data(), v1.size(),
                                                          &v1_attr, &shape)
                  .ok());
  EXPECT_EQ(v1_attr.input_hw, HW(480, 640));
  EXPECT_EQ(v1_attr.output_hw, HW(192, 0));
  EXPECT_EQ(v1_attr.dimensions, 3);
  EXPECT_EQ(v1_attr.landmarks_range, 192);
  // 1.5 survives the double-to-float narrowing exactly, so exact equality holds.
  EXPECT_EQ(v1_attr.bbox_size_multiplier, 1.5f);
  EXPECT_EQ(v1_attr.left_rotation_idx, 1);
  EXPECT_EQ(v1_attr.right_rotation_idx, 2);
  EXPECT_THAT(v1_attr.subset, ElementsAre(Pair(0, 1), Pair(2, 3), Pair(4, 4)));
  EXPECT_EQ(shape, BHWC(1, 1, 4, 4));

  const auto v2 = Map([](auto& fbb) {
    IntVector(fbb, "subset_idxs", {5, 6});
    fbb.Int("left_rotation_idx", 5);
    fbb.Int("right_rotation_idx", 6);
    fbb.Double("target_rotation_radians", 0.25);
    fbb.Int("output_height", 256);
    fbb.Int("output_width", 128);
    fbb.Double("scale_x", 1.5);
    fbb.Double("scale_y", 2.0);
  });
  LandmarksToTransformMatrixV2Attributes v2_attr;
  ASSERT_TRUE(ParseLandmarksToTransformMatrixV2Attributes(v2.data(), v2.size(),
                                                          &v2_attr, &shape)
                  .ok());
  EXPECT_THAT(v2_attr.subset_idxs, ElementsAre(Pair(5, 6)));
  EXPECT_EQ(v2_attr.target_rotation_radians, 0.25f);
  EXPECT_EQ(v2_attr.output_height, 256);
  EXPECT_EQ(v2_attr.output_width, 128);
  EXPECT_EQ(v2_attr.scale_x, 1.5f);
  EXPECT_EQ(v2_attr.scale_y, 2.0f);
  // multiplier is not among the keys the V2 parser reads, so this checks the value the attributes
  // hold before parsing.
  EXPECT_EQ(v2_attr.multiplier, 1.0f);

  SCOPED_TRACE("missing keys read zero and empty lists");
  // An empty map passes verification, and every lookup then misses.
  const auto empty = Map([](auto&) {});
  LandmarksToTransformMatrixV1Attributes none;
  ASSERT_TRUE(ParseLandmarksToTransformMatrixV1Attributes(
                  empty.data(), empty.size(), &none, &shape)
                  .ok());
  EXPECT_TRUE(none.subset.empty());
  EXPECT_EQ(none.input_hw, HW(0, 0));
}

TEST(TransformParsersTest, LandmarksAndBilinearOptions) {
  TransformLandmarksAttributes landmarks;
  BHWC shape;
  const auto scale = Map([](auto& fbb) { fbb.Double("scale", 2.0); });
  ASSERT_TRUE(ParseTransformLandmarksV1Attributes(scale.data(), scale.size(),
                                                  &landmarks, &shape)
                  .ok());
  EXPECT_EQ(landmarks.dimensions, 3);
  EXPECT_EQ(landmarks.scale, 2.0f);
  EXPECT_EQ(landmarks.version, 1);
  // The shape is set before the V2 call with no options; the test expects dimensions 2, scale 1
  // and version 2 back.
  shape = BHWC(1, 1, 10, 2);
  ASSERT_TRUE(
      ParseTransformLandmarksV2Attributes(nullptr, 0, &landmarks, &shape).ok());
  EXPECT_EQ(landmarks.dimensions, 2);
  EXPECT_EQ(landmarks.scale, 1.0f);
  EXPECT_EQ(landmarks.version, 2);

  TransformTensorBilinearAttributes bilinear;
  const auto v1 = Map([](auto& fbb) {
    // Only mode "bilinear" is accepted, and the output shape takes its height and width from
    // output_size.
    fbb.String("mode", "bilinear");
    IntVector(fbb, "output_size", {8, 6});
  });
  ASSERT_TRUE(ParseTransformTensorBilinearV1Attributes(v1.data(), v1.size(),
                                                       &bilinear, &shape)
                  .ok());
  EXPECT_EQ(bilinear.output_size, HW(8, 6));
  // V1 is expected to leave align_corners false, while the V2 parse below expects true.
  EXPECT_FALSE(bilinear.align_corners);
  EXPECT_EQ(shape, BHWC(1, 8, 6, 1));

  const auto nearest = Map([](auto& fbb) { fbb.String("mode", "nearest"); });
  const absl::Status status = ParseTransformTensorBilinearV1Attributes(
      nearest.data(), nearest.size(), &bilinear, &shape);
  // Any other mode is refused as unimplemented rather than as a bad argument.
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(status.message(),
            "TransformTensor operation supports only bilinear interpolation.");

  const auto v2 = Map([](auto& fbb) {
    fbb.Int("output_height", 3);
    fbb.Int("output_width", 5);
  });
  TransformTensorBilinearAttributes v2_attr;
  ASSERT_TRUE(ParseTransformTensorBilinearV2Attributes(v2.data(), v2.size(),
                                                       &v2_attr, &shape)
                  .ok());
  EXPECT_EQ(v2_attr.output_size, HW(3, 5));
  EXPECT_TRUE(v2_attr.align_corners);
  EXPECT_EQ(v2_attr.version, 2);
}

TEST(OtherParsersTest, AlignmentPointsAndKeepIfMax) {
  const auto alignment = Map([](auto& fbb) {
    IntVector(fbb, "output_size_hw", {20, 30});
    fbb.Double("target_rotation", 0.5);
    fbb.Double("scale_x", 1.0);
    // scale_y and shift_x are left out, so they read 0.
    fbb.Double("shift_y", -2.0);
  });
  AlignmentPointsToTransformMatrixAttributes attr;
  BHWC shape;
  ASSERT_TRUE(ParseAlignmentPointsToTransformMatrixAttributes(
                  alignment.data(), alignment.size(), &attr, &shape)
                  .ok());
  EXPECT_EQ(attr.output_size, HW(20, 30));
  EXPECT_EQ(attr.target_rotation, 0.5f);
  EXPECT_EQ(attr.scale_x, 1.0f);
  EXPECT_EQ(attr.scale_y, 0.0f);
  EXPECT_EQ(attr.shift_y, -2.0f);
  EXPECT_EQ(shape, BHWC(1, 1, 4, 4));

  KeepIfMax2dPt2Attributes keep;
  const auto empty = Map([](auto&) {});
  ASSERT_TRUE(ParseKeepIfMax2dOptions(empty.data(), empty.size(), &keep).ok());
  // With no keys the loop in ParseKeepIfMax2dOptions never runs, so both sizes keep the defaults
  // of a freshly built attributes value, 3 by 3.
  EXPECT_EQ(keep.kernel_height, 3);
  EXPECT_EQ(keep.kernel_width, 3);
  const auto sizes = Map([](auto& fbb) {
    fbb.Int("kernel_width", 5);
    fbb.Int("kernel_height", 2);
    fbb.Double("replace_value", -1.0);
  });
  ASSERT_TRUE(ParseKeepIfMax2dOptions(sizes.data(), sizes.size(), &keep).ok());
  EXPECT_EQ(keep.kernel_width, 5);
  EXPECT_EQ(keep.kernel_height, 2);
  EXPECT_EQ(keep.replace_value, -1.0f);
  // This is the same stride key as in the CPU test, but this parser's message is the key alone.
  const auto extra = Map([](auto& fbb) { fbb.Int("stride", 2); });
  const absl::Status status =
      ParseKeepIfMax2dOptions(extra.data(), extra.size(), &keep);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "stride");
}

TEST(ParsersTest, BytesThatAreNotFlexBuffersAreRefused) {
  // Bytes that fail FlexBuffers verification; CustomOptionsMap returns InvalidArgument before any
  // field is read.
  const std::vector<uint8_t> junk = {0xff, 0xff, 0xff, 0x7f, 0x24, 0x01};
  RoIToTransformMatrixAttributes attr;
  BHWC shape;
  EXPECT_EQ(ParseRoiToTransformMatrixV1Attributes(junk.data(), junk.size(),
                                                  &attr, &shape)
                .code(),
            absl::StatusCode::kInvalidArgument);
  KeepIfMax2dPt2Attributes keep;
  // Only failure is required here, not a particular status code.
  EXPECT_FALSE(ParseKeepIfMax2dOptions(junk.data(), junk.size(), &keep).ok());
}

// The TFLite GPU names are the engine's, not copies.
static_assert(std::is_same_v<TransformTensorBilinearAttributes,
                             ::sorvane::TransformTensorBilinearAttributes>);
// Type identity means values pass between the two names with no conversion.
static_assert(
    std::is_same_v<LandmarksToTransformMatrixV2Attributes,
                   ::sorvane::LandmarksToTransformMatrixV2Attributes>);

TEST(GpuNamesTest, ParserFactoryForwardsToTheEngine) {
  // dynamic_cast checks the concrete class the factory returned, not just that some parser came
  // back.
  EXPECT_NE(dynamic_cast<TransformLandmarksOperationParser*>(
                NewCustomOperationParser("TransformLandmarks").get()),
            nullptr);
  EXPECT_NE(
      dynamic_cast<AlignmentPointsToTransformMatrixOperationParser*>(
          NewCustomOperationParser("AlignmentPointsToTransformMatrix").get()),
      nullptr);
  // A name differing only in case is refused with that name alone.
  const std::unique_ptr<TFLiteOperationParser> unknown =
      NewCustomOperationParser("roiToTransformMatrix");
  // The check is made with null arguments, and the message is expected to be the name as given,
  // case included.
  const absl::Status status = unknown->IsSupported(nullptr, nullptr, nullptr);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(status.message(), "roiToTransformMatrix");
}

TEST(GpuNamesTest, CustomTransformationsMakeOneV1TransformLandmarksNode) {
  GraphFloat32 graph;
  // value makes a graph value with the given shape; node creates an operation, adds each input as
  // a consumer in order and sets the producer of its single output.
  auto value = [&](BHWC shape) {
    Value* v = graph.NewValue();
    v->tensor.shape = shape;
    return v;
  };
  auto node = [&](const char* type, std::vector<Value*> in, Value* out) {
    Node* n = graph.NewNode();
    n->operation.type = type;
    for (Value* v : in) EXPECT_TRUE(graph.AddConsumer(n->id, v->id).ok());
    EXPECT_TRUE(graph.SetProducer(n->id, out->id).ok());
    return n;
  };
  // Five landmarks of three coordinates; the final reshape flattens them to 15 channels, the same
  // 15 elements.
  Value* landmarks = value(BHWC(1, 5, 1, 3));
  // The reshape goes only when it reshapes a matrix the kernel can read.
  Value* flat_matrix = value(BHWC(1, 1, 4, 4));
  Value* matrix = value(BHWC(1, 4, 4, 1));
  Value* transformed = value(BHWC(1, 5, 1, 3));
  Value* out = value(BHWC(1, 1, 1, 15));
  node("reshape", {flat_matrix}, matrix);
  // After the pass, tl must survive as the only node, reading the original landmarks and the
  // 1x1x4x4 matrix directly and writing out.
  Node* tl = node("transform_landmarks", {landmarks, matrix}, transformed);
  tl->operation.attributes = TransformLandmarksAttributes{3, 1.0f, 2};
  node("reshape", {transformed}, out);
  ModelTransformer transformer(&graph);
  ASSERT_TRUE(ApplyCustomTransformations(&transformer));
  // Both reshapes must be gone, leaving tl alone.
  ASSERT_EQ(graph.nodes().size(), 1);
  EXPECT_EQ(graph.nodes()[0], tl);
  // The pass leaves the node with version 1 attributes.
  EXPECT_EQ(
      tl->operation.TryGetAttributes<TransformLandmarksAttributes>()->version,
      1);
  // Input order matters: landmarks first, then the matrix, as wired above.
  EXPECT_THAT(graph.FindInputs(tl->id), ElementsAre(landmarks, flat_matrix));
  EXPECT_THAT(graph.FindOutputs(tl->id), ElementsAre(out));
}

}  // namespace
}  // namespace gpu
}  // namespace tflite
