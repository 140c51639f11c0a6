// Custom-operation parsers on hand-built TFLite nodes, and the custom
// rewrites on hand-built graphs.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "compat/tflite/model.h"
#include "compat/tflite/schema/schema_generated.h"
#include "flatbuffers/flexbuffers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "operations/cpu_op_resolver.h"
#include "sorvane/common/custom_parsers.h"
#include "sorvane/common/custom_transformations.h"
#include "sorvane/common/hand_built_node.h"
#include "sorvane/common/model.h"
#include "sorvane/common/model_builder.h"
#include "sorvane/common/model_builder_test_util.h"
#include "sorvane/common/model_transformations.h"
#include "sorvane/common/model_transformer.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/tavoro/flex_map_for_test.h"
#include "sorvane/common/tavoro/keep_if_max_2d.h"
#include "sorvane/common/tavoro/landmarks_to_transform_matrix.h"
#include "sorvane/common/tavoro/roi_to_transform_matrix.h"
#include "sorvane/common/tavoro/transform_landmarks.h"
#include "sorvane/common/tavoro/transform_tensor_bilinear.h"

namespace sorvane {
namespace {

using ::sorvane::testing::HandBuiltNode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

constexpr int kCustom = 32;  // BuiltinOperator_CUSTOM

using Options = std::vector<uint8_t>;

using ::sorvane::testing::IntVector;
// Map turns a lambda that fills a FlexBuffers builder into option bytes; the tests rely on Map
// with an empty lambda being accepted where an empty vector {} is refused as empty options.
constexpr auto Map = ::sorvane::testing::FlexMap;

// One custom node: run-time inputs of the given shapes, one output.
struct CustomNode {
  // Builds a one-operator node through HandBuiltNode: each shape in inputs becomes a float32
  // tensor in the given order, then the single output tensor, and the node is set as a custom
  // operator with the given name and version.
  CustomNode(const char* name, int version, Options options,
             std::vector<std::vector<int>> inputs, std::vector<int> output)
      : options(std::move(options)) {
    std::vector<int> ids;
    for (const auto& shape : inputs) {
      ids.push_back(node.AddTensor(kTfLiteFloat32, shape));
    }
    const int out = node.AddTensor(kTfLiteFloat32, output);
    // The parameter options was moved into the member, so the member is named explicitly, and the
    // node keeps a pointer into it; no bytes pass as a null pointer with size 0, the case the
    // parsers report as empty custom options.
    node.SetNode(kCustom, ids, {out}, nullptr, version, name,
                 this->options.empty() ? nullptr : this->options.data(),
                 static_cast<int>(this->options.size()));
  }
  // IsSupported takes no graph; Parse adds nodes and values to graph, so tests read graph after
  // Parse to see what was built.
  absl::Status IsSupported() { return node.IsSupported(); }
  absl::Status Parse() { return node.Parse(&graph); }

  Options options;
  HandBuiltNode node;
  // Parse writes here; the tests expect it to stay empty whenever Parse refuses.
  GraphFloat32 graph;
};

// Reads the node's attributes as T; every caller checks the result against nullptr first, so a
// node built with another attribute type fails the test instead of being dereferenced.
template <typename T>
const T* Attr(const Node* node) {
  return node->operation.TryGetAttributes<T>();
}

// Each name must map to exactly one parser type: aliases such as TransformTensor and
// Landmarks2TransformMatrixV2 share a parser, while a different case (KeepIfMax2d), an added
// suffix, a bare prefix or the empty string all get UnimplementedOperationParser.
TEST(NewCustomOperationParserTest, NamesAreComparedWhole) {
  struct Case {
    const char* name;
    const std::type_info& type;
  };
  for (const Case& c : std::vector<Case>{
           {"KeepIfMax2D", typeid(KeepIfMax2dPt2OperationParser)},
           {"TransformTensor", typeid(TransformTensorBilinearOperationParser)},
           {"TransformTensorBilinear",
            typeid(TransformTensorBilinearOperationParser)},
           {"TransformLandmarks", typeid(TransformLandmarksOperationParser)},
           {"RoIToTransformMatrix",
            typeid(RoIToTransformMatrixOperationParser)},
           {"Landmarks2TransformMatrix",
            typeid(LandmarksToTransformMatrixOperationParser)},
           {"Landmarks2TransformMatrixV2",
            typeid(LandmarksToTransformMatrixOperationParser)},
           {"AlignmentPointsToTransformMatrix",
            typeid(AlignmentPointsToTransformMatrixOperationParser)},
           {"KeepIfMax2d", typeid(UnimplementedOperationParser)},
           {"TransformLandmarksV2", typeid(UnimplementedOperationParser)},
           {"Transform", typeid(UnimplementedOperationParser)},
           {"", typeid(UnimplementedOperationParser)},
       }) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<TFLiteOperationParser> parser =
        NewCustomOperationParser(c.name);
    // Unknown names still get a parser object, never nullptr.
    ASSERT_NE(parser, nullptr);
    // typeid of a glvalue of polymorphic class type yields its dynamic type, so binding the
    // reference compares the concrete parser class; typeid(parser) would name the unique_ptr.
    const TFLiteOperationParser& made = *parser;
    EXPECT_EQ(typeid(made), c.type);
  }
}

// A name that differs only in case from a registered one reaches the unimplemented parser, whose
// status message is the bare name for both calls.
TEST(NewCustomOperationParserTest, UnknownNameIsTheWholeMessage) {
  // Through the registry, as the import reaches it.
  CustomNode n("KeepIfMax2d", 1, Map([](auto&) {}), {{1, 4, 4, 1}},
               {1, 4, 4, 1});
  for (const absl::Status& status : {n.IsSupported(), n.Parse()}) {
    EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
    EXPECT_EQ(status.message(), "KeepIfMax2d");
  }
  // Neither call leaves a node or a value in the graph.
  EXPECT_TRUE(n.graph.nodes().empty());
  EXPECT_TRUE(n.graph.values().empty());
}

// The options give only the size and scale_x, so the other four fields are compared against their
// defaults; scale_x is written as a double and read back as the float 1.5f.
TEST(AlignmentPointsParserTest, ReadsOptionsAndFixesTheOutputShape) {
  CustomNode n("AlignmentPointsToTransformMatrix", 1, Map([](auto& fbb) {
                 IntVector(fbb, "output_size_hw", {256, 192});
                 fbb.Double("scale_x", 1.5);
               }),
               {{1, 4}}, {1, 16});
  // Streaming n.IsSupported() calls it a second time only to print the status when the assertion
  // fails.
  ASSERT_TRUE(n.IsSupported().ok()) << n.IsSupported();
  ASSERT_TRUE(n.Parse().ok());
  ASSERT_EQ(n.graph.nodes().size(), 1);
  const Node* node = n.graph.nodes()[0];
  EXPECT_EQ(node->operation.type, "alignment_points_to_transform_matrix");
  const auto* attr = Attr<AlignmentPointsToTransformMatrixAttributes>(node);
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(attr->output_size, HW(256, 192));
  EXPECT_EQ(attr->scale_x, 1.5f);
  EXPECT_EQ(attr->scale_y, 0.0f);
  EXPECT_EQ(attr->target_rotation, 0.0f);
  EXPECT_EQ(attr->shift_x, 0.0f);
  EXPECT_EQ(attr->shift_y, 0.0f);
  // The model declares the output as {1, 16}, yet the parsed output value is BHWC(1, 1, 4, 4): the
  // shape comes from the parser, not from the model.
  EXPECT_EQ(n.graph.FindOutputs(node->id)[0]->tensor.shape, BHWC(1, 1, 4, 4));
}

TEST(AlignmentPointsParserTest, Refusals) {
  CustomNode two_inputs("AlignmentPointsToTransformMatrix", 1,
                        Map([](auto& fbb) {
                          IntVector(fbb, "output_size_hw", {2, 2});
                        }),
                        {{1, 4}, {1, 4}}, {1, 16});
  // The input count is checked in IsSupported, with the exact text.
  EXPECT_EQ(two_inputs.IsSupported().message(),
            "Expected 1 runtime input tensor(s), but node has 2 runtime "
            "input(s).");
  // No size: the kernel has nothing to divide by.
  CustomNode no_size("AlignmentPointsToTransformMatrix", 1,
                     Map([](auto& fbb) { fbb.Double("scale_x", 1); }), {{1, 4}},
                     {1, 16});
  // Only the code is compared for the missing size; Parse also fails and adds no node.
  EXPECT_EQ(no_size.IsSupported().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_FALSE(no_size.Parse().ok());
  EXPECT_TRUE(no_size.graph.nodes().empty());
}

// What each versioned parser accepts and refuses, texts exact.
TEST(CustomParsersTest, VersionsSizesAndMessages) {
  // Each row breaks one rule; is_supported is the code expected from IsSupported.
  struct Case {
    const char* label;
    const char* name;
    int version;
    Options options;
    std::vector<std::vector<int>> inputs;
    absl::StatusCode is_supported;
    const char* message;  // of Parse, or of IsSupported when Parse passes
  };
  // Valid version-1 RoI and version-2 bilinear options, reused by the version-3 rows so that only
  // the version is wrong.
  const auto roi_v1 = Map([](auto& fbb) {
    IntVector(fbb, "output_size", {8, 4});
  });
  const auto ttb_v2 = Map([](auto& fbb) {
    fbb.Int("output_height", 3);
    fbb.Int("output_width", 5);
  });
  using C = absl::StatusCode;
  // The expected texts show how missing sizes read: an absent width reads 0 (4x0), a one-element
  // output_size gives its value as height and 0 as width (3x0), and an absent kernel_height reads
  // 3 (3x0).
  for (const Case& c : std::vector<Case>{
           {"roi v3",
            "RoIToTransformMatrix",
            3,
            roi_v1,
            {{1, 4}},
            C::kUnimplemented,
            "ROI operation can be of version 1 or 2 only."},
           {"ttb v3",
            "TransformTensorBilinear",
            3,
            ttb_v2,
            {{1, 4, 4, 1}, {1, 4, 4}},
            C::kUnimplemented,
            "Transform Tensor Bilinear operation can be of version 1 or 2 "
            "only."},
           {"tl v3",
            "TransformLandmarks",
            3,
            Map([](auto&) {}),
            {{1, 1, 1, 6}, {1, 4, 4}},
            C::kUnimplemented,
            "Transform Landmarks operation can be of version 1 or 2 only."},
           {"l2tm v3",
            "Landmarks2TransformMatrix",
            3,
            Map([](auto&) {}),
            {{1, 12}},
            C::kUnimplemented,
            "Landmarks To Transform Matrix operation can be of version 1 or 2 "
            "only."},
           {"ttb mode",
            "TransformTensor",
            1,
            Map([](auto& fbb) {
              // Any mode other than bilinear is refused with kUnimplemented, not as a bad
              // argument.
              fbb.String("mode", "nearest");
              IntVector(fbb, "output_size", {2, 2});
            }),
            {{1, 4, 4, 1}, {1, 4, 4}},
            C::kUnimplemented,
            "TransformTensor operation supports only bilinear interpolation."},
           {"roi zero size",
            "RoIToTransformMatrix",
            2,
            Map([](auto& fbb) { fbb.Int("output_height", 4); }),
            {{1, 4}},
            C::kInvalidArgument,
            "RoIToTransformMatrix output size must be at least 1x1, not 4x0."},
           {"ttb one-element size",
            "TransformTensor",
            1,
            Map([](auto& fbb) { IntVector(fbb, "output_size", {3}); }),
            {{1, 4, 4, 1}, {1, 4, 4}},
            C::kInvalidArgument,
            "TransformTensorBilinear output size must be at least 1x1, not "
            "3x0."},
           {"keep kernel 0",
            "KeepIfMax2D",
            1,
            Map([](auto& fbb) { fbb.Int("kernel_width", 0); }),
            {{1, 4, 4, 1}},
            C::kInvalidArgument,
            "KeepIfMax2D kernel must be at least 1x1, not 3x0."},
           {"keep stride",
            "KeepIfMax2D",
            1,
            Map([](auto& fbb) { fbb.Int("stride", 2); }),
            {{1, 4, 4, 1}},
            C::kInvalidArgument,
            "stride"},
           {"tl v1 dimensions 4",
            "TransformLandmarks",
            1,
            Map([](auto& fbb) { fbb.Int("dimensions", 4); }),
            {{1, 1, 1, 8}, {1, 4, 4}},
            C::kInvalidArgument,
            "Transform Landmarks takes landmarks of 2 or 3 values, not 4."},
           {"l2tm v1 dimensions",
            "Landmarks2TransformMatrix",
            1,
            Map([](auto& fbb) {
              // dimensions 1 is refused although the other fields are valid; only widths of 2 and
              // 3 are taken.
              fbb.Int("dimensions", 1);
              fbb.Int("landmarks_range", 1);
              IntVector(fbb, "input_hw", {8, 8});
              IntVector(fbb, "output_hw", {8, 8});
            }),
            {{1, 12}},
            C::kInvalidArgument,
            "Landmarks To Transform Matrix takes landmarks of 2 or 3 values, "
            "not 1."},
           {"l2tm v1 range",
            "Landmarks2TransformMatrix",
            1,
            Map([](auto& fbb) {
              // landmarks_range is not written here, so it reads 0 and is refused.
              fbb.Int("dimensions", 3);
              IntVector(fbb, "input_hw", {8, 8});
              IntVector(fbb, "output_hw", {8, 8});
            }),
            {{1, 12}},
            C::kInvalidArgument,
            "landmarks_range must be positive, not 0."},
           {"l2tm v1 output side 1",
            "Landmarks2TransformMatrix",
            1,
            Map([](auto& fbb) {
              // Each output side must be at least 2; 8x1 fails on the width.
              fbb.Int("dimensions", 3);
              fbb.Int("landmarks_range", 10);
              IntVector(fbb, "input_hw", {8, 8});
              IntVector(fbb, "output_hw", {8, 1});
            }),
            {{1, 12}},
            C::kInvalidArgument,
            "output_hw must be at least 2x2, not 8x1."},
           {"l2tm v1 index beyond",
            "Landmarks2TransformMatrix",
            1,
            Map([](auto& fbb) {
              // 12 input values at 3 per landmark give landmarks 0 to 3, so right_rotation_idx 4
              // is one past the end.
              fbb.Int("dimensions", 3);
              fbb.Int("landmarks_range", 10);
              IntVector(fbb, "input_hw", {8, 8});
              IntVector(fbb, "output_hw", {8, 8});
              fbb.Int("right_rotation_idx", 4);
              fbb.Double("bbox_size_multiplier", 1.5);
              IntVector(fbb, "subset", {0, 1});
            }),
            {{1, 12}},
            C::kInvalidArgument,
            "Landmark index 4 is outside the input's 12 values (3 per "
            "landmark)."},
           {"l2tm v2 negative index",
            "Landmarks2TransformMatrixV2",
            2,
            Map([](auto& fbb) {
              // Version 2 reads the [1, 4, 3] input as 12 flat values; -1 is refused with the same
              // text as an index past the end.
              fbb.Int("output_height", 8);
              fbb.Int("output_width", 8);
              IntVector(fbb, "subset_idxs", {0, -1});
            }),
            {{1, 4, 3}},
            C::kInvalidArgument,
            "Landmark index -1 is outside the input's 12 values (3 per "
            "landmark)."},
           {"l2tm v1 zero multiplier",
            "Landmarks2TransformMatrix",
            1,
            Map([](auto& fbb) {
              // Everything else is valid and bbox_size_multiplier is absent, so it reads 0 and the
              // zero check fires.
              fbb.Int("dimensions", 3);
              fbb.Int("landmarks_range", 10);
              IntVector(fbb, "input_hw", {8, 8});
              IntVector(fbb, "output_hw", {8, 8});
              IntVector(fbb, "subset", {0, 1});
            }),
            {{1, 12}},
            C::kInvalidArgument,
            "bbox_size_multiplier must not be 0."},
           {"l2tm v1 empty subset",
            "Landmarks2TransformMatrix",
            1,
            Map([](auto& fbb) {
              // The multiplier is set but subset is absent, so the empty-subset check is the one
              // that fires.
              fbb.Int("dimensions", 3);
              fbb.Int("landmarks_range", 10);
              fbb.Double("bbox_size_multiplier", 1.5);
              IntVector(fbb, "input_hw", {8, 8});
              IntVector(fbb, "output_hw", {8, 8});
            }),
            {{1, 12}},
            C::kInvalidArgument,
            "Subset parameter is empty"},
           {"l2tm v2 empty subset",
            "Landmarks2TransformMatrixV2",
            2,
            Map([](auto& fbb) {
              // Version 2 with no subset_idxs gives the same empty-subset text as version 1.
              fbb.Int("output_height", 8);
              fbb.Int("output_width", 8);
            }),
            {{1, 12}},
            C::kInvalidArgument,
            "Subset parameter is empty"},
           {"l2tm v2 no size",
            "Landmarks2TransformMatrix",
            2,
            Map([](auto& fbb) {
              // The version, not the V2 suffix of the name, chooses the format: this version-2 row
              // under the plain name reads subset_idxs and then fails on the unset output size,
              // 0x0.
              IntVector(fbb, "subset_idxs", {0, 1});
            }),
            {{1, 4, 3}},
            C::kInvalidArgument,
            "Output size must be at least 1x1, not 0x0."},
       }) {
    SCOPED_TRACE(c.label);
    // Every row declares the same {1, 4, 4} output, so only options, version and inputs differ
    // between rows.
    CustomNode n(c.name, c.version, c.options, c.inputs, {1, 4, 4});
    const absl::Status supported = n.IsSupported();
    EXPECT_EQ(supported.code(), c.is_supported) << supported;
    // For the version-3 rows only the code of IsSupported is compared; Parse must still give the
    // exact version text.
    if (c.version <= 2) {
      EXPECT_EQ(supported.message(), c.message);
    }
    const absl::Status parsed = n.Parse();
    EXPECT_EQ(parsed.message(), c.message);
    // Refused before anything is added.
    EXPECT_TRUE(n.graph.nodes().empty());
  }
}

TEST(CustomParsersTest, NodesAttributesAndShapes) {
  {
    // Version 1 takes output_size as one [height, width] vector; the model's {1, 4, 4} output
    // becomes BHWC(1, 1, 4, 4).
    CustomNode n("RoIToTransformMatrix", 1, Map([](auto& fbb) {
                   IntVector(fbb, "output_size", {200, 100});
                 }),
                 {{1, 4}}, {1, 4, 4});
    ASSERT_TRUE(n.IsSupported().ok());
    ASSERT_TRUE(n.Parse().ok());
    const Node* node = n.graph.nodes()[0];
    EXPECT_EQ(node->operation.type, "roi_to_transform_matrix");
    const auto* attr = Attr<RoIToTransformMatrixAttributes>(node);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->output_size, HW(200, 100));
    EXPECT_EQ(attr->version, 1);
    EXPECT_EQ(n.graph.FindOutputs(node->id)[0]->tensor.shape, BHWC(1, 1, 4, 4));
  }
  {
    CustomNode n("TransformTensorBilinear", 2, Map([](auto& fbb) {
                   fbb.Int("output_height", 3);
                   fbb.Int("output_width", 5);
                 }),
                 {{1, 8, 8, 6}, {1, 4, 4}}, {1, 9, 9, 9});
    ASSERT_TRUE(n.IsSupported().ok());
    ASSERT_TRUE(n.Parse().ok());
    const Node* node = n.graph.nodes()[0];
    const auto* attr = Attr<TransformTensorBilinearAttributes>(node);
    ASSERT_NE(attr, nullptr);
    // Version 2 sets align_corners without any option asking for it.
    EXPECT_TRUE(attr->align_corners);
    EXPECT_EQ(attr->version, 2);
    EXPECT_EQ(n.graph.FindInputs(node->id).size(), 2);
    // Batch and channels come from the first input (1 and 6) and height and width from the options
    // (3 and 5); the declared {1, 9, 9, 9} output is not used.
    EXPECT_EQ(n.graph.FindOutputs(node->id)[0]->tensor.shape, BHWC(1, 3, 5, 6));
  }
  {
    // Version 2 takes `dimensions` from the output as the model gives it,
    // then gives the output the landmarks' shape.
    CustomNode n("TransformLandmarks", 2, {}, {{1, 5, 3}, {1, 4, 4}},
                 {1, 5, 3});
    // Version 2 passes with no option bytes at all, while version 1 refuses an empty buffer in the
    // option-bytes test below.
    ASSERT_TRUE(n.IsSupported().ok()) << n.IsSupported();
    ASSERT_TRUE(n.Parse().ok());
    const Node* node = n.graph.nodes()[0];
    const auto* attr = Attr<TransformLandmarksAttributes>(node);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->dimensions, 3);
    EXPECT_EQ(attr->scale, 1.0f);
    EXPECT_EQ(attr->version, 2);
    // The three-dimensional {1, 5, 3} output is stored as BHWC(1, 1, 5, 3).
    EXPECT_EQ(n.graph.FindOutputs(node->id)[0]->tensor.shape, BHWC(1, 1, 5, 3));
  }
  {
    // An odd pair list pairs its last index with itself; version 2
    // landmarks are 3 values wide.
    CustomNode n("Landmarks2TransformMatrixV2", 2, Map([](auto& fbb) {
                   IntVector(fbb, "subset_idxs", {0, 1, 3});
                   fbb.Int("left_rotation_idx", 2);
                   fbb.Int("output_height", 8);
                   fbb.Int("output_width", 6);
                   fbb.Double("scale_x", 1.25);
                 }),
                 {{1, 12}}, {2, 2});
    ASSERT_TRUE(n.IsSupported().ok()) << n.IsSupported();
    ASSERT_TRUE(n.Parse().ok());
    const Node* node = n.graph.nodes()[0];
    const auto* attr = Attr<LandmarksToTransformMatrixV2Attributes>(node);
    ASSERT_NE(attr, nullptr);
    // With 12 values at 3 per landmark there are four landmarks, so index 3 is the last valid one.
    EXPECT_THAT(attr->subset_idxs, ElementsAre(Pair(0, 1), Pair(3, 3)));
    EXPECT_EQ(attr->left_rotation_idx, 2);
    EXPECT_EQ(attr->scale_x, 1.25f);
    // No option sets the multiplier, so it holds 1; the mul-folding rewrite is what changes it.
    EXPECT_EQ(attr->multiplier, 1.0f);
    // The declared {2, 2} output is replaced by the 4x4 matrix shape.
    EXPECT_EQ(n.graph.FindOutputs(node->id)[0]->tensor.shape, BHWC(1, 1, 4, 4));
  }
  {
    // "Landmarks2TransformMatrixV2" registered as version 1 is version 1.
    CustomNode n("Landmarks2TransformMatrixV2", 1, Map([](auto& fbb) {
                   fbb.Int("dimensions", 2);
                   fbb.Int("landmarks_range", 1);
                   IntVector(fbb, "input_hw", {8, 8});
                   IntVector(fbb, "output_hw", {2, 2});
                   fbb.Double("bbox_size_multiplier", 1.0);
                   IntVector(fbb, "subset", {5});
                 }),
                 {{1, 12}}, {1, 4, 4});
    // Two values per landmark make the 12 inputs six landmarks, so subset index 5 is in range.
    ASSERT_TRUE(n.Parse().ok());
    EXPECT_NE(Attr<LandmarksToTransformMatrixV1Attributes>(n.graph.nodes()[0]),
              nullptr);
  }
}

// The kernel reads landmarks by flat index over one batch element: a
// [1, 4, 3] input holds four landmarks, as [1, 12] does, and no fifth.
TEST(CustomParsersTest, LandmarksLieInTheValuesTheKernelReads) {
  // Builds version-2 options whose one subset pair is (0, last), with an 8x8 output.
  const auto options = [](int last) {
    return Map([last](auto& fbb) {
      IntVector(fbb, "subset_idxs", {0, last});
      fbb.Int("output_height", 8);
      fbb.Int("output_width", 8);
    });
  };
  // Both shapes hold 12 values; at 3 per landmark that is four landmarks, indices 0 to 3.
  for (const std::vector<int>& shape :
       {std::vector<int>{1, 4, 3}, std::vector<int>{1, 12}}) {
    CustomNode spread("Landmarks2TransformMatrixV2", 2, options(3), {shape},
                      {1, 4, 4});
    EXPECT_TRUE(spread.IsSupported().ok()) << spread.IsSupported();
    const absl::Status parsed = spread.Parse();
    EXPECT_TRUE(parsed.ok()) << parsed;
    CustomNode beyond("Landmarks2TransformMatrixV2", 2, options(4), {shape},
                      {1, 4, 4});
    EXPECT_EQ(std::string(beyond.Parse().message()),
              "Landmark index 4 is outside the input's 12 values (3 per "
              "landmark).");
    // The refusal comes from Parse before any node is added.
    EXPECT_TRUE(beyond.graph.nodes().empty());
  }
}

TEST(KeepIfMax2dParserTest, PoolsThenCompares) {
  CustomNode n("KeepIfMax2D", 1, Map([](auto& fbb) {
                 fbb.Int("kernel_height", 4);
                 fbb.Int("kernel_width", 4);
                 fbb.Double("replace_value", -1);
               }),
               {{1, 6, 5, 2}}, {1, 6, 5, 2});
  ASSERT_TRUE(n.IsSupported().ok());
  ASSERT_TRUE(n.Parse().ok());
  // One custom node expands into two graph nodes, in order: a max pooling and then the keep node.
  const std::vector<Node*> nodes = n.graph.nodes();
  ASSERT_EQ(nodes.size(), 2);
  const auto* pool = Attr<Pooling2DAttributes>(nodes[0]);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(nodes[0]->operation.type, "pooling_2d");
  EXPECT_EQ(pool->type, PoolingType::MAX);
  // Stride 1 with the padding below keeps the pooled map the size of the input, so each value can
  // be compared with the maximum around it.
  EXPECT_EQ(pool->strides, HW(1, 1));
  EXPECT_EQ(pool->kernel, HW(4, 4));
  // The kernel's 4 - 1 = 3 padding rows and columns are split 2 before and 1 after, so a 6x5 input
  // pools to 6x5: 6 + 3 - 4 + 1 = 6 rows and 5 + 3 - 4 + 1 = 5 columns.
  EXPECT_EQ(pool->padding.prepended, HW(2, 2));
  EXPECT_EQ(pool->padding.appended, HW(1, 1));
  EXPECT_EQ(nodes[1]->operation.type, "keep_if_max_2d_pt2");
  const auto* keep = Attr<KeepIfMax2dPt2Attributes>(nodes[1]);
  ASSERT_NE(keep, nullptr);
  // replace_value -1 written as a double is read as the float -1.
  EXPECT_EQ(keep->replace_value, -1.0f);
  // The comparison reads the input first, then the pooled value.
  const Value* input = n.graph.FindInputs(nodes[0]->id)[0];
  const Value* pooled = n.graph.FindOutputs(nodes[0]->id)[0];
  EXPECT_THAT(n.graph.FindInputs(nodes[1]->id), ElementsAre(input, pooled));
  EXPECT_EQ(pooled->tensor.shape, input->tensor.shape);
  EXPECT_EQ(pooled->tensor.type, input->tensor.type);
  // KeepIfMax2D has no version limit.
  CustomNode v5("KeepIfMax2D", 5, Map([](auto&) {}), {{1, 4, 4, 1}},
                {1, 4, 4, 1});
  // An empty options map also passes IsSupported here.
  EXPECT_TRUE(v5.IsSupported().ok());
}

// Options come from the model: whatever the bytes, the parsers refuse or
// accept, and never read outside them (run under ASan).
TEST(CustomParsersTest, OptionBytesAreVerifiedBeforeAnyRead) {
  // Each entry holds options the parser accepts; the loop then feeds it truncated, mutated and
  // random versions of those bytes.
  struct Op {
    const char* name;
    int version;
    std::vector<std::vector<int>> inputs;
    Options valid;
  };
  const std::vector<Op> ops = {
      {"KeepIfMax2D", 1, {{1, 4, 4, 1}}, Map([](auto& fbb) {
         fbb.Int("kernel_width", 2);
         fbb.Double("replace_value", 1);
       })},
      {"TransformTensor", 1, {{1, 4, 4, 1}, {1, 4, 4}}, Map([](auto& fbb) {
         fbb.String("mode", "bilinear");
         IntVector(fbb, "output_size", {2, 2});
       })},
      {"TransformTensorBilinear",
       2,
       {{1, 4, 4, 1}, {1, 4, 4}},
       Map([](auto& fbb) {
         fbb.Int("output_height", 2);
         fbb.Int("output_width", 2);
       })},
      {"TransformLandmarks", 1, {{1, 1, 1, 6}, {1, 4, 4}}, Map([](auto& fbb) {
         fbb.Int("dimensions", 2);
         fbb.Double("scale", 0.5);
       })},
      {"RoIToTransformMatrix", 1, {{1, 4}}, Map([](auto& fbb) {
         IntVector(fbb, "output_size", {2, 2});
       })},
      {"Landmarks2TransformMatrix", 1, {{1, 12}}, Map([](auto& fbb) {
         fbb.Int("dimensions", 3);
         fbb.Int("landmarks_range", 4);
         IntVector(fbb, "input_hw", {8, 8});
         IntVector(fbb, "output_hw", {4, 4});
         fbb.Double("bbox_size_multiplier", 1.5);
         IntVector(fbb, "subset", {0, 1, 2});
       })},
      {"Landmarks2TransformMatrixV2", 2, {{1, 12}}, Map([](auto& fbb) {
         IntVector(fbb, "subset_idxs", {0, 1, 2, 3});
         fbb.Int("output_height", 4);
         fbb.Int("output_width", 4);
       })},
      {"AlignmentPointsToTransformMatrix", 1, {{1, 4}}, Map([](auto& fbb) {
         IntVector(fbb, "output_size_hw", {4, 4});
         fbb.Double("target_rotation", 0.5);
       })},
  };
  // A fixed seed makes every run produce the same mutations, so a failure repeats.
  std::mt19937 random(53);
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    // Runs both checks on one set of bytes and returns the IsSupported status; the declared output
    // is {1, 4, 4} for every operation.
    auto run = [&](const Options& bytes) {
      CustomNode n(op.name, op.version, bytes, op.inputs, {1, 4, 4});
      const absl::Status supported = n.IsSupported();
      const absl::Status parsed = n.Parse();
      // Whatever Parse refuses, the support check refused first.
      if (supported.ok()) {
        EXPECT_TRUE(parsed.ok()) << parsed;
      }
      return supported;
    };
    ASSERT_TRUE(run(op.valid).ok()) << run(op.valid);
    // An empty vector reaches the node as a null pointer, giving this text for every operation.
    EXPECT_EQ(run({}).message(), "Custom options are empty.");
    // Every truncation: the root is read from the end, so each is a
    // different buffer.
    for (size_t size = 1; size < op.valid.size(); ++size) {
      // Prefixes of length 1 to size - 1; their outcome is not compared, only the rule inside run
      // and that parsing stays within them.
      run(Options(op.valid.begin(), op.valid.begin() + size)).IgnoreError();
    }
    // 200 rounds per operation: a copy of the valid bytes with two positions overwritten (possibly
    // the same one twice), then a fresh buffer of 1 to 48 random bytes.
    for (int i = 0; i < 200; ++i) {
      Options bytes = op.valid;
      bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
      bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
      run(bytes).IgnoreError();
      Options noise(1 + random() % 48);
      for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
      run(noise).IgnoreError();
    }
    // A fixed short buffer that is not FlexBuffers checks the exact refusal text for each
    // operation.
    const absl::Status garbage = run({0x00, 0x07, 0x09});
    EXPECT_EQ(garbage.message(),
              "Custom options are not a valid FlexBuffers buffer.");
  }
}

// Imports `m` strictly, resolving custom operations with the toolkit's
// resolver that graphs hand to inference.
absl::Status ImportWithToolkitResolver(testing::TestModel& m,
                                       GraphFloat32* graph) {
  // The serialized bytes stay in scope until BuildFromFlatBuffer returns, since a model built from
  // a buffer reads from that buffer instead of copying it.
  const std::string bytes = m.Serialize();
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  // A buffer TFLite cannot load becomes InvalidArgument instead of being dereferenced.
  if (model == nullptr) return absl::InvalidArgumentError("bad model");
  research::nubrix::CpuOpResolver resolver;
  return BuildFromFlatBuffer(*model, resolver, graph);
}

// A model with custom operations imports strictly through the registry,
// with the toolkit's resolver that the graphs hand to inference.
TEST(CustomImportTest, ModelWithCustomOperationsImportsEveryNode) {
  // One KeepIfMax2D and one version-2 RoI give three graph nodes: the two from KeepIfMax2D, in
  // order, then the RoI.
  testing::TestModel m;
  const int heat = m.Input({1, 4, 4, 1});
  const int box = m.Input({1, 4});
  const int kept = m.Output({1, 4, 4, 1});
  const int matrix = m.Output({1, 4, 4});
  m.editor().AddCustomOperator("KeepIfMax2D", {heat}, {kept},
                               Map([](auto& fbb) {
                                 fbb.Int("kernel_height", 3);
                                 fbb.Int("kernel_width", 3);
                               }));
  m.editor().AddCustomOperator("RoIToTransformMatrix", {box}, {matrix},
                               Map([](auto& fbb) {
                                 fbb.Int("output_height", 8);
                                 fbb.Int("output_width", 8);
                               }),
                               /*version=*/2);
  GraphFloat32 graph;
  const absl::Status status = ImportWithToolkitResolver(m, &graph);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_THAT(testing::NodeTypes(graph),
              ElementsAre("pooling_2d", "keep_if_max_2d_pt2",
                          "roi_to_transform_matrix"));
  // The RoI node is the third, and its {1, 4, 4} output is stored as BHWC(1, 1, 4, 4).
  EXPECT_EQ(graph.FindOutputs(graph.nodes()[2]->id)[0]->tensor.shape,
            BHWC(1, 1, 4, 4));
}

// A node the engine refuses is named in the strict import's report, with
// the parser's reason; the CPU kernel takes the same node.
TEST(CustomImportTest, RefusedNodeIsReportedByName) {
  testing::TestModel m;
  const int heat = m.Input({1, 4, 4, 1});
  const int kept = m.Output({1, 4, 4, 1});
  // No options are passed, so the parser refuses the node as having empty custom options.
  m.editor().AddCustomOperator("KeepIfMax2D", {heat}, {kept});
  GraphFloat32 graph;
  const absl::Status status = ImportWithToolkitResolver(m, &graph);
  // The import reports kUnimplemented for the model, while the message carries both the operator
  // name and the parser's text.
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_THAT(status.message(), HasSubstr("KeepIfMax2D"));
  EXPECT_THAT(status.message(), HasSubstr("Custom options are empty."));
}

// A small graph builder for the rewrites.
class RewriteTest : public ::testing::Test {
 protected:
  // Every value is float32; only the shape varies.
  Value* NewValue(BHWC shape) {
    Value* v = graph_.NewValue();
    v->tensor.type = DataType::FLOAT32;
    v->tensor.shape = shape;
    return v;
  }
  // With the default std::monostate no attributes are assigned, as for the abs nodes and the plain
  // consumer nodes in the skip test.
  template <typename Attributes = std::monostate>
  Node* AddNode(const std::string& type, std::vector<Value*> inputs,
                std::vector<Value*> outputs, Attributes attr = {}) {
    Node* node = graph_.NewNode();
    node->operation.type = type;
    if constexpr (!std::is_same_v<Attributes, std::monostate>) {
      node->operation.attributes = std::move(attr);
    }
    // Consumers are linked in the order given, which sets the order FindInputs returns; each link
    // must succeed.
    for (Value* v : inputs)
      EXPECT_TRUE(graph_.AddConsumer(node->id, v->id).ok());
    for (Value* v : outputs) {
      EXPECT_TRUE(graph_.SetProducer(node->id, v->id).ok());
    }
    return node;
  }
  // The reshape's target shape is read from its output value, so the two always agree.
  Node* Reshape(Value* in, Value* out) {
    return AddNode("reshape", {in}, {out},
                   ReshapeAttributes{out->tensor.shape});
  }
  std::vector<std::string> Types() {
    std::vector<std::string> types;
    for (const Node* n : graph_.nodes()) types.push_back(n->operation.type);
    return types;
  }
  // Runs the custom rewrites over the whole graph and returns false when one of them fails; a
  // skipped rewrite is not a failure.
  bool ApplyAll() {
    ModelTransformer transformer(&graph_);
    return ApplyCustomTransformations(&transformer);
  }
  // Runs one pass on one node without the transformer, so its exact TransformResult can be
  // compared.
  TransformResult Apply(NodeTransformation& pass, Node* node) {
    return pass.ApplyToNode(node, &graph_);
  }

  GraphFloat32 graph_;
};

// Both reshapes around the landmarks go away: the version-1 node reads the flat (1, 1, 1, 15)
// landmarks and writes the flat output, while the reshape in front of the matrix stays.
TEST_F(RewriteTest, ReshapeTransformLandmarksReshapeBecomesOneV1Node) {
  Value* landmarks = NewValue(BHWC(1, 1, 1, 15));
  Value* matrix_flat = NewValue(BHWC(1, 1, 1, 16));
  Value* matrix = NewValue(BHWC(1, 1, 4, 4));
  Value* lm_3d = NewValue(BHWC(1, 1, 5, 3));
  Value* out_3d = NewValue(BHWC(1, 1, 5, 3));
  Value* out = NewValue(BHWC(1, 1, 1, 15));
  Reshape(landmarks, lm_3d);
  // The matrix input is the second: it is already (1, 1, 4, 4), so the
  // reshape is looked for on the landmarks.
  Reshape(matrix_flat, matrix);
  Node* tl = AddNode("transform_landmarks", {lm_3d, matrix}, {out_3d},
                     TransformLandmarksAttributes{3, 1.0f, 2});
  Reshape(out_3d, out);
  ASSERT_TRUE(ApplyAll());
  EXPECT_THAT(Types(), ElementsAre("reshape", "transform_landmarks"));
  EXPECT_EQ(Attr<TransformLandmarksAttributes>(tl)->version, 1);
  EXPECT_THAT(graph_.FindInputs(tl->id), ElementsAre(landmarks, matrix));
  EXPECT_THAT(graph_.FindOutputs(tl->id), ElementsAre(out));
}

// The import's rewrite pipeline runs the custom rewrites before its own.
TEST_F(RewriteTest, ModelPipelineRunsTheCustomRewritesFirst) {
  Value* landmarks = NewValue(BHWC(1, 1, 1, 15));
  Value* matrix_flat = NewValue(BHWC(1, 1, 1, 16));
  Value* matrix = NewValue(BHWC(1, 1, 4, 4));
  Value* lm_3d = NewValue(BHWC(1, 1, 5, 3));
  Value* out_3d = NewValue(BHWC(1, 1, 5, 3));
  Value* out = NewValue(BHWC(1, 1, 1, 15));
  Reshape(landmarks, lm_3d);
  Reshape(matrix_flat, matrix);
  Node* tl = AddNode("transform_landmarks", {lm_3d, matrix}, {out_3d},
                     TransformLandmarksAttributes{3, 1.0f, 2});
  Reshape(out_3d, out);
  ModelTransformer transformer(&graph_);
  // The full pipeline yields the same two nodes and version 1 as the custom rewrites alone.
  ASSERT_TRUE(ApplyModelTransformations(&transformer));
  EXPECT_THAT(Types(), ElementsAre("reshape", "transform_landmarks"));
  EXPECT_EQ(Attr<TransformLandmarksAttributes>(tl)->version, 1);
}

// Each row breaks one condition of TransformLandmarksV2ToV1; the pass must skip with that exact
// text and leave node types and version as they were.
TEST_F(RewriteTest, TransformLandmarksSkipsWithoutChangingTheGraph) {
  struct Case {
    const char* label;
    bool matrix_reshape_shared;  // its output also feeds another node
    bool output_shared;          // the node's output feeds two nodes
    bool matrix_from_input;      // no producer for the matrix
    const char* message;
    const char* consumer = "reshape";  // of the node's output
    int version = 2;
    // What the reshape in front of the matrix input reshapes.
    BHWC matrix_source = BHWC(1, 1, 4, 4);
  };
  for (const Case& c : std::vector<Case>{
           {"flat matrix", false, false, false,
            "The transformation matrix must stay a 1x1x4x4 tensor.",
            "reshape", 2, BHWC(1, 1, 1, 16)},
           {"reshape output read elsewhere", true, false, false,
            "The preceding Reshape node's output is consumed by other "
            "operations too."},
           {"two consumers", false, true, false,
            "Transform Landmarks output should be consumed by one operation."},
           {"graph input", false, false, true,
            "Expected Reshape node to be a producer of the transformation "
            "matrix input."},
           {"no reshape after", false, false, false,
            "Expected Reshape node to be a consumer of the Transform "
            "Landmarks operation's output value.",
            "abs"},
           {"version 1", false, false, false,
            "Transform Landmarks operation should be of version 2.", "reshape",
            1},
       }) {
    SCOPED_TRACE(c.label);
    // The graph is rebuilt for each row so no row sees another row's nodes.
    graph_ = GraphFloat32();
    Value* landmarks = NewValue(BHWC(1, 1, 5, 3));
    // By default the flat (1, 1, 1, 16) matrix input is a reshape of a (1, 1, 4, 4) value; the
    // flat-matrix row makes that source flat as well.
    Value* matrix_source = NewValue(c.matrix_source);
    Value* matrix = NewValue(BHWC(1, 1, 1, 16));
    Value* out_3d = NewValue(BHWC(1, 1, 5, 3));
    Value* out = NewValue(BHWC(1, 1, 1, 15));
    if (!c.matrix_from_input) Reshape(matrix_source, matrix);
    if (c.matrix_reshape_shared) {
      // A second consumer of the reshape's output.
      AddNode("abs", {matrix}, {NewValue(BHWC(1, 1, 1, 16))});
    }
    Node* tl = AddNode("transform_landmarks", {landmarks, matrix}, {out_3d},
                       TransformLandmarksAttributes{3, 1.0f, c.version});
    // The node's output goes to c.consumer, a reshape unless the row names another type.
    AddNode(c.consumer, {out_3d}, {out});
    if (c.output_shared)
      AddNode("abs", {out_3d}, {NewValue(out_3d->tensor.shape)});
    const std::vector<std::string> before = Types();
    TransformLandmarksV2ToV1 pass;
    EXPECT_EQ(Apply(pass, tl),
              (TransformResult{TransformStatus::SKIPPED, c.message}));
    EXPECT_EQ(Types(), before);
    EXPECT_EQ(Attr<TransformLandmarksAttributes>(tl)->version, c.version);
  }
}

// The RoI rewrite lowers version 2 to 1 and keeps output_size in each row, but removes the reshape
// in front only when it keeps the shape and nothing else reads its output: 1, 2 and 3 nodes remain
// in the three rows.
TEST_F(RewriteTest, RoIDropsOnlyAnUnsharedIdentityReshape) {
  struct Case {
    const char* label;
    BHWC reshaped;
    bool shared;
    int nodes_after;
  };
  for (const Case& c : std::vector<Case>{
           {"identity", BHWC(1, 1, 1, 4), false, 1},
           {"changes the shape", BHWC(1, 1, 4, 1), false, 2},
           {"identity read elsewhere", BHWC(1, 1, 1, 4), true, 3},
       }) {
    SCOPED_TRACE(c.label);
    graph_ = GraphFloat32();
    Value* box = NewValue(BHWC(1, 1, 1, 4));
    Value* reshaped = NewValue(c.reshaped);
    Reshape(box, reshaped);
    if (c.shared) AddNode("abs", {reshaped}, {NewValue(c.reshaped)});
    Node* roi = AddNode("roi_to_transform_matrix", {reshaped},
                        {NewValue(BHWC(1, 1, 4, 4))},
                        RoIToTransformMatrixAttributes{HW(8, 8), 2});
    ASSERT_TRUE(ApplyAll());
    EXPECT_EQ(graph_.nodes().size(), c.nodes_after);
    EXPECT_EQ(Attr<RoIToTransformMatrixAttributes>(roi)->version, 1);
    EXPECT_EQ(Attr<RoIToTransformMatrixAttributes>(roi)->output_size, HW(8, 8));
  }
  // A box straight from the graph's input: nothing to remove.
  graph_ = GraphFloat32();
  Node* roi = AddNode("roi_to_transform_matrix", {NewValue(BHWC(1, 1, 1, 4))},
                      {NewValue(BHWC(1, 1, 4, 4))},
                      RoIToTransformMatrixAttributes{HW(8, 8), 2});
  RoIToTransformMatrixV2ToV1 pass;
  // With the box coming straight from a graph input the pass still applies; run again, it skips
  // because the node is now version 1.
  EXPECT_EQ(Apply(pass, roi).status, TransformStatus::APPLIED);
  EXPECT_EQ(Apply(pass, roi),
            (TransformResult{TransformStatus::SKIPPED,
                             "RoI op should be of version 2."}));
}

TEST_F(RewriteTest, TransformTensorBilinearV2BecomesV1WithAlignCorners) {
  Node* node = AddNode("transform_tensor_bilinear",
                       {NewValue(BHWC(1, 8, 8, 3)), NewValue(BHWC(1, 1, 4, 4))},
                       {NewValue(BHWC(1, 4, 4, 3))},
                       TransformTensorBilinearAttributes{HW(4, 4), true, 2});
  TransformTensorBilinearV2ToV1 pass;
  // align_corners stays true and output_size stays 4x4 when the version drops to 1; a second run
  // skips.
  EXPECT_EQ(Apply(pass, node).status, TransformStatus::APPLIED);
  const auto* attr = Attr<TransformTensorBilinearAttributes>(node);
  EXPECT_TRUE(attr->align_corners);
  EXPECT_EQ(attr->version, 1);
  EXPECT_EQ(attr->output_size, HW(4, 4));
  EXPECT_EQ(
      Apply(pass, node),
      (TransformResult{
          TransformStatus::SKIPPED,
          "Transform Tensor Bilinear operation should be of version 2."}));
}

// The fold applies only when a scalar mul sits on a reshape and neither intermediate is read by
// another node; then both go, the landmarks node reads the flat input and the scalar becomes its
// multiplier.
TEST_F(RewriteTest, MulByScalarFoldsIntoLandmarksV2) {
  struct Case {
    const char* label;
    bool scalar;
    bool reshape;
    bool mul_shared;
    bool reshape_shared;
    bool applied;
  };
  for (const Case& c : std::vector<Case>{
           {"reshape then mul", true, true, false, false, true},
           {"tensor operand", false, true, false, false, false},
           {"no reshape", true, false, false, false, false},
           {"mul output read elsewhere", true, true, true, false, false},
           {"reshape output read elsewhere", true, true, false, true, false},
       }) {
    SCOPED_TRACE(c.label);
    graph_ = GraphFloat32();
    Value* flat = NewValue(BHWC(1, 1, 1, 12));
    Value* shaped = NewValue(BHWC(1, 1, 4, 3));
    Value* scaled = NewValue(BHWC(1, 1, 4, 3));
    if (c.reshape) Reshape(flat, shaped);
    ElementwiseAttributes mul_attr;
    if (c.scalar) {
      // A scalar is a float held directly in the param variant.
      mul_attr.param = std::variant<float, int32_t, uint32_t>(2.0f);
    } else {
      // A Linear tensor of three equal values is still a tensor operand and is not folded.
      Tensor<Linear, DataType::FLOAT32> t;
      t.shape = Linear(3);
      t.data = {2, 2, 2};
      mul_attr.param = t;
    }
    AddNode("mul", {shaped}, {scaled}, mul_attr);
    if (c.mul_shared) AddNode("abs", {scaled}, {NewValue(BHWC(1, 1, 4, 3))});
    if (c.reshape_shared) {
      AddNode("abs", {shaped}, {NewValue(BHWC(1, 1, 4, 3))});
    }
    LandmarksToTransformMatrixV2Attributes attr;
    attr.subset_idxs = {{0, 1}};
    Node* node = AddNode("landmarks_to_transform_matrix", {scaled},
                         {NewValue(BHWC(1, 1, 4, 4))}, attr);
    const std::vector<std::string> before = Types();
    // ApplyAll succeeds also in the rows where the fold does not apply, since a skip is not a
    // failure.
    ASSERT_TRUE(ApplyAll());
    const auto* after = Attr<LandmarksToTransformMatrixV2Attributes>(node);
    if (c.applied) {
      EXPECT_THAT(Types(), ElementsAre("landmarks_to_transform_matrix"));
      EXPECT_THAT(graph_.FindInputs(node->id), ElementsAre(flat));
      EXPECT_EQ(after->multiplier, 2.0f);
      EXPECT_THAT(after->subset_idxs, ElementsAre(Pair(0, 1)));
    } else {
      EXPECT_EQ(Types(), before);
      // Unfolded, the multiplier keeps its default of 1.
      EXPECT_EQ(after->multiplier, 1.0f);
    }
  }
}

TEST_F(RewriteTest, AFailedRemovalStopsTheLaterPasses) {
  // A "reshape" with two inputs cannot be removed: the first pass is
  // INVALID and the RoI node keeps version 2.
  Value* lm = NewValue(BHWC(1, 1, 5, 3));
  Value* matrix = NewValue(BHWC(1, 1, 1, 16));
  Value* out_3d = NewValue(BHWC(1, 1, 5, 3));
  AddNode("reshape", {NewValue(BHWC(1, 1, 1, 16)), NewValue(BHWC(1, 1, 1, 2))},
          {matrix}, ReshapeAttributes{matrix->tensor.shape});
  AddNode("transform_landmarks", {lm, matrix}, {out_3d},
          TransformLandmarksAttributes{3, 1.0f, 2});
  Reshape(out_3d, NewValue(BHWC(1, 1, 1, 15)));
  Node* roi = AddNode("roi_to_transform_matrix", {NewValue(BHWC(1, 1, 1, 4))},
                      {NewValue(BHWC(1, 1, 4, 4))},
                      RoIToTransformMatrixAttributes{HW(8, 8), 2});
  ModelTransformer transformer(&graph_);
  // The transformer stops at the failed pass and keeps its message, so the RoI rewrite that would
  // lower the version never runs.
  EXPECT_FALSE(ApplyCustomTransformations(&transformer));
  // The message states the rule of the removal step: the reshape to drop must have exactly one
  // input and one output.
  EXPECT_EQ(transformer.last_transformation_message(),
            "Unable to remove a preceding Reshape node: simple_node node must "
            "have 1 input and 1 output");
  EXPECT_EQ(Attr<RoIToTransformMatrixAttributes>(roi)->version, 2);
}

}  // namespace
}  // namespace sorvane
