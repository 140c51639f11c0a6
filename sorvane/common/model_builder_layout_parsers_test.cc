// Reduction, reshaping, activation, resize, transposed-convolution, slicing,
// padding, permutation and selection parsers on hand-built nodes.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/schema/schema_generated.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/hand_built_node.h"
#include "sorvane/common/model_builder.h"
#include "sorvane/common/model_builder_test_util.h"

namespace sorvane {
namespace {

using ::sorvane::testing::Attr;
using ::sorvane::testing::HandBuiltNode;
using ::sorvane::testing::NodeTypes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace tfl = ::tflite;

// Tests that build one TFLite node at a time from hand-made tensors, then check how the layout
// parsers accept, refuse or lower it. Each test fills a HandBuiltNode with tensors, calls SetNode
// with the operator code, the input and output tensor indices and any parameter record, and then
// calls IsSupported, Parse into a GraphFloat32, or both. Results are read back through NodeTypes,
// which gives the emitted node types in graph order, and Attr, which gives a node's attributes.
// Most tests loop over a table of cases: a non-null error means the status message must match and
// the case stops there. Ints adds a constant int32 tensor and returns its index.
int Ints(HandBuiltNode& h, std::vector<int> dims, std::vector<int32_t> v) {
  return h.AddTensor<int32_t>(kTfLiteInt32, std::move(dims), true, v);
}

// Adds a constant float32 tensor holding v; the tensor's element count must match the product of
// dims, so callers size v from the shape (72 = 2 * 3 * 3 * 4 for a transposed-convolution filter).
int Floats(HandBuiltNode& h, std::vector<int> dims, std::vector<float> v) {
  return h.AddTensor<float>(kTfLiteFloat32, std::move(dims), true, v);
}

// Adds a float32 tensor with a shape but no data; parsers see it as a run-time input or an output,
// and a check that requires a constant refuses it.
int Runtime(HandBuiltNode& h, std::vector<int> dims) {
  return h.AddTensor(kTfLiteFloat32, std::move(dims));
}

// The reduced shape of 1x8x8x16 over axes 1 and 2 is BHWC(1, 1, 1, 16) in every case; only an
// output whose TFLite shape differs from it, such as the rank-2 {1, 16}, gets a trailing reshape.
TEST(ReduceParserTest, KeepDimsDecidesTheReshape) {
  struct Case {
    int code;
    bool keep_dims;
    std::vector<int> output;
    std::vector<std::string> types;
  };
  for (const Case& c : std::vector<Case>{
           {tfl::BuiltinOperator_SUM,
            false,
            {1, 16},
            {"reduce_sum", "reshape"}},
           {tfl::BuiltinOperator_SUM, true, {1, 1, 1, 16}, {"reduce_sum"}},
           {tfl::BuiltinOperator_REDUCE_MAX,
            false,
            {1, 16},
            {"reduce_maximum", "reshape"}},
           // Without keep_dims MEAN reshapes like the reduce family.
           {tfl::BuiltinOperator_MEAN, false, {1, 16}, {"mean", "reshape"}},
           {tfl::BuiltinOperator_MEAN, true, {1, 1, 1, 16}, {"mean"}},
       }) {
    SCOPED_TRACE(::testing::Message() << c.code << " " << c.keep_dims);
    HandBuiltNode h;
    // The record's one field is keep_dims, set by aggregate initialisation.
    TfLiteReducerParams params = {c.keep_dims};
    h.SetNode(c.code, {Runtime(h, {1, 8, 8, 16}), Ints(h, {2}, {1, 2})},
              {Runtime(h, c.output)}, &params);
    EXPECT_TRUE(h.IsSupported().ok()) << h.IsSupported();
    GraphFloat32 graph;
    ASSERT_TRUE(h.Parse(&graph).ok());
    std::vector<std::string> types = NodeTypes(graph);
    EXPECT_EQ(types, c.types);
    // The reduce node comes first, so its own output shape is the reduced one even when a reshape
    // follows.
    const Node* reduce = graph.nodes()[0];
    EXPECT_EQ(graph.FindOutputs(reduce->id)[0]->tensor.shape,
              BHWC(1, 1, 1, 16));
    // A second node is present only without keep_dims; its target is the engine form of the rank-2
    // output {1, 16}.
    if (types.size() == 2) {
      EXPECT_EQ(Attr<ReshapeAttributes>(graph.nodes()[1]).new_shape,
                BHWC(1, 1, 1, 16));
    }
  }
}

// Axes are read from a constant int32 vector: -1 counts from the end, so it selects channels of a
// rank-4 input, and repeated entries collapse into one member of the set, so {1, 1, 2} gives
// height and width.
TEST(ReduceParserTest, Axes) {
  struct Case {
    std::vector<int32_t> axes;
    std::set<Axis> dims;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {{-1}, {Axis::CHANNELS}, nullptr},
           {{1, 1, 2}, {Axis::HEIGHT, Axis::WIDTH}, nullptr},
           {{4}, {}, "Index for axis out of range"},
       }) {
    HandBuiltNode h;
    TfLiteReducerParams params = {true};
    h.SetNode(tfl::BuiltinOperator_SUM,
              {Runtime(h, {1, 2, 2, 3}),
               Ints(h, {static_cast<int>(c.axes.size())}, c.axes)},
              {Runtime(h, {1, 2, 2, 3})}, &params);
    GraphFloat32 graph;
    const absl::Status status = h.Parse(&graph);
    // For error cases only the Parse message is checked; 4 is past the last index of a rank-4
    // input.
    if (c.error != nullptr) {
      EXPECT_EQ(status.message(), c.error);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_EQ(Attr<ReduceAttributes>(graph.nodes()[0]).dims, c.dims);
  }
  // Axes that are not a constant int32 tensor are refused before parsing.
  HandBuiltNode h;
  TfLiteReducerParams params = {true};
  // The axes tensor has a shape but no data, so IsSupported refuses the node before Parse is ever
  // reached.
  h.SetNode(tfl::BuiltinOperator_MEAN,
            {Runtime(h, {1, 2, 2, 3}), h.AddTensor(kTfLiteInt32, {1})},
            {Runtime(h, {1, 1, 1, 3})}, &params);
  EXPECT_EQ(h.IsSupported().message(),
            "The axes must be a constant int32 tensor.");
}

// Packing two tensors concatenates them along the engine axis matching the pack axis; a reshape is
// added for an input only when its engine shape is not the concat operand shape BHWC(1, 1, 1, 4).
TEST(PackParserTest, ReshapesOnlyWhereShapesDiffer) {
  struct Case {
    std::vector<int> input, output;
    int axis;
    Axis engine_axis;
    std::vector<std::string> types;
  };
  for (const Case& c : std::vector<Case>{
           {{1, 4}, {1, 2, 4}, 1, Axis::WIDTH, {"concat"}},
           {{4}, {2, 4}, 0, Axis::BATCH, {"reshape", "reshape", "concat"}},
       }) {
    HandBuiltNode h;
    // The record holds the values count, then the pack axis.
    TfLitePackParams params = {2, c.axis};
    h.SetNode(tfl::BuiltinOperator_PACK,
              {Runtime(h, c.input), Runtime(h, c.input)},
              {Runtime(h, c.output)}, &params);
    EXPECT_TRUE(h.IsSupported().ok());
    GraphFloat32 graph;
    ASSERT_TRUE(h.Parse(&graph).ok());
    EXPECT_EQ(NodeTypes(graph), c.types);
    // The concat node is emitted last, after any reshapes, so back() finds it in both cases.
    const Node* concat = graph.nodes().back();
    EXPECT_EQ(Attr<ConcatAttributes>(concat).axis, c.engine_axis);
    for (const Value* v : graph.FindInputs(concat->id)) {
      EXPECT_EQ(v->tensor.shape, BHWC(1, 1, 1, 4));
    }
  }
  // A constant input enters through a "const" node.
  HandBuiltNode h;
  TfLitePackParams params = {2, 0};
  // The constant second input becomes a const node that precedes both reshapes, so four nodes come
  // out instead of three.
  h.SetNode(tfl::BuiltinOperator_PACK,
            {Runtime(h, {4}), Floats(h, {4}, {1, 2, 3, 4})},
            {Runtime(h, {2, 4})}, &params);
  GraphFloat32 graph;
  ASSERT_TRUE(h.Parse(&graph).ok());
  EXPECT_THAT(NodeTypes(graph),
              ElementsAre("const", "reshape", "reshape", "concat"));
}

// Unpacking a 3x5 tensor along axis 0 splits on the batch axis into three BHWC(1, 1, 1, 5) parts,
// then reshapes each to the engine form of the rank-1 output {5}.
TEST(UnpackParserTest, SplitsWithAReshapePerPart) {
  HandBuiltNode h;
  // The record holds the number of outputs, then the axis.
  TfLiteUnpackParams params = {3, 0};
  h.SetNode(tfl::BuiltinOperator_UNPACK, {Runtime(h, {3, 5})},
            {Runtime(h, {5}), Runtime(h, {5}), Runtime(h, {5})}, &params);
  EXPECT_TRUE(h.IsSupported().ok());
  GraphFloat32 graph;
  ASSERT_TRUE(h.Parse(&graph).ok());
  EXPECT_THAT(NodeTypes(graph),
              ElementsAre("split", "reshape", "reshape", "reshape"));
  EXPECT_EQ(Attr<SplitAttributes>(graph.nodes()[0]).axis, Axis::BATCH);
  for (const Value* v : graph.FindOutputs(graph.nodes()[0]->id)) {
    EXPECT_EQ(v->tensor.shape, BHWC(1, 1, 1, 5));
  }
  EXPECT_EQ(Attr<ReshapeAttributes>(graph.nodes()[1]).new_shape,
            BHWC(5, 1, 1, 1));
}

// SPLIT takes (axis, data) while SPLIT_V takes (data, size_splits, axis); with one part both
// reduce to a single reshape.
TEST(SplitParserTest, OnePartIsAnIdentityReshape) {
  for (int code : {tfl::BuiltinOperator_SPLIT, tfl::BuiltinOperator_SPLIT_V}) {
    HandBuiltNode h;
    // The record's field is the number of splits, here 1.
    TfLiteSplitParams params = {1};
    const int data = Runtime(h, {1, 2, 2, 4});
    const int axis = Ints(h, {1}, {3});
    if (code == tfl::BuiltinOperator_SPLIT) {
      h.SetNode(code, {axis, data}, {Runtime(h, {1, 2, 2, 4})}, &params);
    } else {
      h.SetNode(code, {data, Ints(h, {1}, {4}), axis},
                {Runtime(h, {1, 2, 2, 4})}, &params);
    }
    EXPECT_TRUE(h.IsSupported().ok()) << h.IsSupported();
    GraphFloat32 graph;
    ASSERT_TRUE(h.Parse(&graph).ok());
    ASSERT_THAT(NodeTypes(graph), ElementsAre("reshape"));
    // The tensor ref is the TFLite tensor index, so this proves the reshape reads the data tensor
    // and not the axis tensor.
    EXPECT_EQ(graph.FindInputs(graph.nodes()[0]->id)[0]->tensor.ref, data);
  }
}

// RELU6 and RELU_N1_TO_1 map to fixed clip bounds with no slope; LEAKY_RELU takes its slope from
// its parameter record.
TEST(ActivationParserTest, ReluClipsAndSlope) {
  struct Case {
    int code;
    float min, max, alpha;
  };
  for (const Case& c : std::vector<Case>{
           {tfl::BuiltinOperator_RELU6, 0, 6, 0},
           {tfl::BuiltinOperator_RELU_N1_TO_1, -1, 1, 0},
           {tfl::BuiltinOperator_LEAKY_RELU, 0, 0, 0.2f},
       }) {
    HandBuiltNode h;
    TfLiteLeakyReluParams params = {0.2f};
    // Only LEAKY_RELU is given a parameter record; the other two get nullptr.
    h.SetNode(c.code, {Runtime(h, {1, 2, 2, 3})}, {Runtime(h, {1, 2, 2, 3})},
              c.code == tfl::BuiltinOperator_LEAKY_RELU ? &params : nullptr);
    GraphFloat32 graph;
    ASSERT_TRUE(h.Parse(&graph).ok());
    const auto& attr = Attr<ReLUAttributes>(graph.nodes()[0]);
    EXPECT_EQ(attr.activation_min, c.min);
    EXPECT_EQ(attr.activation_max, c.max);
    EXPECT_FLOAT_EQ(attr.alpha, c.alpha);
  }
}

// A PReLU alpha of shape 1x1xC gives the linear variant (index 0), and one matching the input's
// HxWxC gives the full variant (index 1); other shapes are refused with the message for the form
// they resemble.
TEST(ActivationParserTest, PReluAlphaShapes) {
  struct Case {
    std::vector<int> alpha;
    int index;  // of the alpha variant
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {{1, 1, 3}, 0, nullptr},
           {{2, 2, 3}, 1, nullptr},
           {{1, 1, 4},
            0,
            "Linear alpha shape does not match the number of input channels."},
           {{2, 3, 3}, 0, "Alpha shape does not match input shape."},
       }) {
    HandBuiltNode h;
    // Element count of the alpha shape, e.g. 2 * 2 * 3 = 12, so the constant's data matches its
    // dims.
    int n = 1;
    for (int d : c.alpha) n *= d;
    h.SetNode(tfl::BuiltinOperator_PRELU,
              {Runtime(h, {1, 2, 2, 3}),
               Floats(h, c.alpha, std::vector<float>(n, 0.5f))},
              {Runtime(h, {1, 2, 2, 3})});
    GraphFloat32 graph;
    const absl::Status status = h.Parse(&graph);
    if (c.error != nullptr) {
      EXPECT_EQ(status.message(), c.error);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_EQ(Attr<PReLUAttributes>(graph.nodes()[0]).alpha.index(),
              static_cast<size_t>(c.index));
  }
}

// Softmax accepts only beta 1; bilinear resize refuses align_corners together with
// half_pixel_centers, while nearest-neighbour resize keeps both flags.
TEST(ActivationParserTest, SoftmaxAndResizeOptions) {
  struct Case {
    int code;
    float beta;
    bool align, half;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {tfl::BuiltinOperator_SOFTMAX, 1.0f, false, false, nullptr},
           {tfl::BuiltinOperator_SOFTMAX, 0.5f, false, false,
            "Softmax.beta != 1 is not supported."},
           {tfl::BuiltinOperator_RESIZE_BILINEAR, 0, true, true,
            "If half_pixel_centers is True, align_corners must be False."},
           {tfl::BuiltinOperator_RESIZE_NEAREST_NEIGHBOR, 0, true, true,
            nullptr},
       }) {
    HandBuiltNode h;
    TfLiteSoftmaxParams softmax = {c.beta};
    // The nearest-neighbour record also begins with align_corners and half_pixel_centers, so the
    // same record serves both resize codes.
    TfLiteResizeBilinearParams resize = {c.align, c.half};
    const bool is_softmax = c.code == tfl::BuiltinOperator_SOFTMAX;
    std::vector<int> inputs = {Runtime(h, {1, 4, 4, 3})};
    // The size input 9x9 deliberately disagrees with the 8x6 output so the test can tell which one
    // sets the new shape.
    if (!is_softmax) inputs.push_back(Ints(h, {2}, {9, 9}));
    h.SetNode(c.code, inputs,
              {Runtime(h, is_softmax ? std::vector<int>{1, 4, 4, 3}
                                     : std::vector<int>{1, 8, 6, 3})},
              is_softmax ? static_cast<void*>(&softmax) : &resize);
    GraphFloat32 graph;
    const absl::Status status = h.Parse(&graph);
    if (c.error != nullptr) {
      EXPECT_EQ(status.message(), c.error);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    if (!is_softmax) {
      const auto& attr = Attr<Resize2DAttributes>(graph.nodes()[0]);
      EXPECT_EQ(attr.new_shape, HW(8, 6));  // the output's, not the size input
      EXPECT_TRUE(attr.align_corners && attr.half_pixel_centers);
    }
  }
}

// Inputs are the output-shape vector, the filter and the data. With SAME padding, 8 rows at stride
// 2 and a 3-row kernel need (8 - 1) * 2 + 3 - 16 = 1 row of padding, all of it after; VALID gives
// none. Run-time weights stay a second graph input and leave the weights data empty, and stride 0
// is refused by both IsSupported and Parse.
TEST(TransposeConvParserTest, PaddingStridesAndRuntimeWeights) {
  struct Case {
    TfLitePadding padding;
    int stride;
    bool runtime_weights;
    Padding2D expected;
    const char* error;
  };
  const Padding2D same{HW(0, 0), HW(1, 1)};
  const Padding2D zero{HW(0, 0), HW(0, 0)};
  for (const Case& c : std::vector<Case>{
           {kTfLitePaddingSame, 2, false, same, nullptr},
           {kTfLitePaddingValid, 2, false, zero, nullptr},
           {kTfLitePaddingValid, 2, true, zero, nullptr},
           {kTfLitePaddingValid, 0, false, zero, "Strides must be at least 1."},
       }) {
    HandBuiltNode h;
    // Both strides get the same value, so the order of the two stride fields does not matter here.
    TfLiteTransposeConvParams params = {c.padding, c.stride, c.stride};
    const int weights =
        c.runtime_weights
            ? Runtime(h, {2, 3, 3, 4})
            : Floats(h, {2, 3, 3, 4}, std::vector<float>(72, 1.0f));
    h.SetNode(tfl::BuiltinOperator_TRANSPOSE_CONV,
              {Ints(h, {4}, {1, 16, 16, 2}), weights, Runtime(h, {1, 8, 8, 4})},
              {Runtime(h, {1, 16, 16, 2})}, &params);
    if (c.error != nullptr) {
      EXPECT_EQ(h.IsSupported().message(), c.error);
      GraphFloat32 graph;
      EXPECT_EQ(h.Parse(&graph).message(), c.error);
      continue;
    }
    EXPECT_TRUE(h.IsSupported().ok()) << h.IsSupported();
    GraphFloat32 graph;
    ASSERT_TRUE(h.Parse(&graph).ok());
    const Node* node = graph.nodes()[0];
    const auto& attr = Attr<ConvolutionTransposedAttributes>(node);
    EXPECT_EQ(attr.padding, c.expected);
    EXPECT_EQ(attr.stride, HW(2, 2));
    EXPECT_EQ(attr.weights.shape, OHWI(2, 3, 3, 4));
    EXPECT_EQ(graph.FindInputs(node->id).size(), c.runtime_weights ? 2u : 1u);
    EXPECT_EQ(attr.weights.data.empty(), c.runtime_weights);
  }
}

// "Same" padding follows the given output, as the runtime's kernel does: 7
// rows to 14 need 1 (0 before), 7 to 13 need 2.
TEST(TransposeConvParserTest, SamePaddingFollowsTheOutputShape) {
  // Total padding is (7 - 1) * 2 + 3 - out, split with the smaller half before: 1 gives (0, 1) and
  // 2 gives (1, 1).
  for (const auto& [out, expected] :
       {std::pair{14, Padding2D{HW(0, 0), HW(1, 1)}},
        std::pair{13, Padding2D{HW(1, 1), HW(1, 1)}}}) {
    HandBuiltNode h;
    TfLiteTransposeConvParams params = {kTfLitePaddingSame, 2, 2};
    h.SetNode(tfl::BuiltinOperator_TRANSPOSE_CONV,
              {Ints(h, {4}, {1, out, out, 2}),
               Floats(h, {2, 3, 3, 4}, std::vector<float>(72, 1.0f)),
               Runtime(h, {1, 7, 7, 4})},
              {Runtime(h, {1, out, out, 2})}, &params);
    GraphFloat32 graph;
    ASSERT_TRUE(h.Parse(&graph).ok());
    EXPECT_EQ(Attr<ConvolutionTransposedAttributes>(graph.nodes()[0]).padding,
              expected)
        << out;
  }
}

// Custom layers read their options as an int32 array from the custom data: an empty one, one too
// short, or a zero stride is refused with a message containing the given word. MaxUnpooling2D
// needs at least five values, and Convolution2DTransposeBias is accepted with three.
TEST(CustomLayerParserTest, OptionsMustBeComplete) {
  struct Case {
    const char* name;
    std::vector<int32_t> options;
    std::vector<int> output;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"Convolution2DTransposeBias", {}, {1, 8, 8, 2}, "missing"},
           {"Convolution2DTransposeBias", {1, 1}, {1, 8, 8, 2}, "shorter"},
           {"Convolution2DTransposeBias", {2, 0, 1}, {1, 8, 8, 2}, "Strides"},
           {"Convolution2DTransposeBias", {2, 1, 1}, {1, 10, 10, 2}, nullptr},
           {"MaxUnpooling2D", {2, 2, 2, 2}, {1, 16, 16, 4}, "shorter"},
           {"MaxUnpooling2D", {2, 2, 2, 2, 2}, {1, 3, 3, 4}, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    HandBuiltNode h;
    const bool unpool = std::string(c.name) == "MaxUnpooling2D";
    const int in = Runtime(h, {1, 8, 8, unpool ? 4 : 2});
    const int second =
        unpool ? Runtime(h, {1, 8, 8, 4})
               : Floats(h, {2, 3, 3, 2}, std::vector<float>(36, 1.0f));
    // The custom data is passed with its size in bytes, e.g. three options give 12; empty options
    // pass nullptr.
    h.SetNode(tfl::BuiltinOperator_CUSTOM, {in, second}, {Runtime(h, c.output)},
              nullptr, 1, c.name,
              c.options.empty() ? nullptr : c.options.data(),
              static_cast<int>(c.options.size() * sizeof(int32_t)));
    GraphFloat32 graph;
    if (c.error != nullptr) {
      EXPECT_THAT(std::string(h.IsSupported().message()), HasSubstr(c.error));
      EXPECT_THAT(std::string(h.Parse(&graph).message()), HasSubstr(c.error));
      continue;
    }
    EXPECT_TRUE(h.IsSupported().ok()) << h.IsSupported();
    ASSERT_TRUE(h.Parse(&graph).ok());
    if (unpool) {
      // The unpooled shape, whatever the TFLite output says.
      EXPECT_EQ(graph.FindOutputs(graph.nodes()[0]->id)[0]->tensor.shape,
                BHWC(1, 16, 16, 4));
    }
  }
}

// The resampler output takes channels from the data (3) and height and width from the second input
// (32x48), ignoring the 1x1x1x1 TFLite output.
TEST(CustomLayerParserTest, ResamplerShape) {
  HandBuiltNode h;
  h.SetNode(tfl::BuiltinOperator_CUSTOM,
            {Runtime(h, {1, 64, 64, 3}), Runtime(h, {1, 32, 48, 2})},
            {Runtime(h, {1, 1, 1, 1})}, nullptr, 1, "Resampler");
  EXPECT_TRUE(h.IsSupported().ok());
  GraphFloat32 graph;
  ASSERT_TRUE(h.Parse(&graph).ok());
  ASSERT_THAT(NodeTypes(graph), ElementsAre("resampler"));
  EXPECT_EQ(graph.FindOutputs(graph.nodes()[0]->id)[0]->tensor.shape,
            BHWC(1, 32, 48, 3));
}

// Slice ends are begin + size, with size -1 meaning to the end: height 2 + 4 = 6, width from 3 to
// 10. Three-element vectors on a rank-4 input cover height, width and channels with batch whole, a
// rank-3 input is (batch, width, channels), and any slice reaching outside the input is refused
// even when its extent matches the output.
TEST(SliceParserTest, BeginsAndSizes) {
  struct Case {
    std::vector<int> input;
    std::vector<int32_t> begins, sizes;
    std::vector<int> output;
    BHWC starts, ends;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {{1, 10, 10, 8},
            {0, 2, 3, 0},
            {-1, 4, -1, 8},
            {1, 4, 7, 8},
            BHWC(0, 2, 3, 0),
            BHWC(1, 6, 10, 8),
            nullptr},
           {{1, 10, 10, 8},
            {0, 2, 3, 0},
            {-1, 4, -1, 8},
            {1, 4, 7, 4},
            BHWC(),
            BHWC(),
            "Output channels don't match"},
           {{2, 10, 10, 8},
            {2, 3, 0},
            {4, 7, 8},
            {2, 4, 7, 8},
            BHWC(0, 2, 3, 0),
            BHWC(2, 6, 10, 8),
            nullptr},
           {{1, 10, 8},
            {0, 3, 2},
            {1, 7, 6},
            {1, 7, 6},
            BHWC(0, 0, 3, 2),
            BHWC(1, 1, 10, 8),
            nullptr},
           {{1, 10, 10, 8},
            {0, 0},
            {1, 1},
            {1, 1, 1, 1},
            BHWC(),
            BHWC(),
            "Slicing is supported for 3 or 4 dimensional tensors only."},
           // The extents match the output, but the kernel would read rows
           // 10 and 11 (or row -2) of a 10-row input.
           {{1, 10, 10, 8},
            {0, 8, 0, 0},
            {1, 4, 10, 8},
            {1, 4, 10, 8},
            BHWC(),
            BHWC(),
            "Slice of height [8, 12) does not lie inside the input's 0 to 10"},
           {{1, 10, 10, 8},
            {0, -2, 0, 0},
            {1, 4, 10, 8},
            {1, 4, 10, 8},
            BHWC(),
            BHWC(),
            "Slice of height [-2, 2) does not lie inside the input's 0 to 10"},
       }) {
    HandBuiltNode h;
    // Begins and sizes are built with the same length n.
    const int n = static_cast<int>(c.begins.size());
    h.SetNode(
        tfl::BuiltinOperator_SLICE,
        {Runtime(h, c.input), Ints(h, {n}, c.begins), Ints(h, {n}, c.sizes)},
        {Runtime(h, c.output)});
    GraphFloat32 graph;
    const absl::Status status = h.Parse(&graph);
    if (c.error != nullptr) {
      EXPECT_EQ(status.message(), c.error);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    const auto& attr = Attr<SliceAttributes>(graph.nodes()[0]);
    EXPECT_EQ(attr.starts, c.starts);
    EXPECT_EQ(attr.ends, c.ends);
    EXPECT_EQ(attr.strides, BHWC(1, 1, 1, 1));
  }
}

// Strided-slice ends are exclusive and -1 counts from the end, so height 8 ends at 7. Bit value 2
// in both masks selects height and replaces its begin and end with the full range 0 to 8. Strides
// 2 and 3 over 8 give 4 and 3 output rows and columns.
TEST(StridedSliceParserTest, EndsMasksAndStrides) {
  struct Case {
    std::vector<int32_t> begin, end, strides;
    int begin_mask, end_mask;
    std::vector<int> output;
    BHWC starts, ends;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 0, 0, 0},
            {1, 8, 8, 4},
            {1, 2, 3, 1},
            0,
            0,
            {1, 4, 3, 4},
            BHWC(0, 0, 0, 0),
            BHWC(1, 8, 8, 4),
            nullptr},
           {{0, 0, 0, 0},
            {1, -1, 8, 4},
            {1, 1, 1, 1},
            0,
            0,
            {1, 7, 8, 4},
            BHWC(0, 0, 0, 0),
            BHWC(1, 7, 8, 4),
            nullptr},
           {{0, 2, 0, 0},
            {1, -1, 8, 4},
            {1, 1, 1, 1},
            2,
            2,
            {1, 8, 8, 4},
            BHWC(0, 0, 0, 0),
            BHWC(1, 8, 8, 4),
            nullptr},
           {{1, 0, 0},
            {-1, 8, 4},
            {1, 1, 1},
            0,
            0,
            {1, 6, 8, 4},
            BHWC(0, 1, 0, 0),
            BHWC(1, 7, 8, 4),
            nullptr},
           {{0, 0, 0, 0},
            {1, 8, 8, 4},
            {1, 0, 1, 1},
            0,
            0,
            {1, 8, 8, 4},
            BHWC(),
            BHWC(),
            "stride values must be non-zero"},
           {{0, 0, 0, 0},
            {1, 8, 8, 4},
            {1, -1, 1, 1},
            0,
            0,
            {1, 8, 8, 4},
            BHWC(),
            BHWC(),
            "Reverse slices are not supported."},
           {{0, 0, 0, 0},
            {1, 8, 8, 4},
            {1, 1, 1, 1},
            0,
            0,
            {1, 8, 8, 3},
            BHWC(),
            BHWC(),
            "Output shape mismatch"},
           {{0, 0, 6, 0},
            {1, 8, 12, 4},
            {1, 1, 1, 1},
            0,
            0,
            {1, 8, 6, 4},
            BHWC(),
            BHWC(),
            "Slice of width [6, 12) does not lie inside the input's 0 to 8"},
           {{0, 0, 0, 2},
            {1, 8, 8, 6},
            {1, 1, 1, 1},
            0,
            0,
            {1, 8, 8, 4},
            BHWC(),
            BHWC(),
            "Slice of channels [2, 6) does not lie inside the input's 0 to "
            "4"},
       }) {
    HandBuiltNode h;
    // Fields are begin, end, ellipsis, new-axis and shrink-axis masks, in that order.
    TfLiteStridedSliceParams params = {c.begin_mask, c.end_mask, 0, 0, 0};
    const int n = static_cast<int>(c.begin.size());
    h.SetNode(tfl::BuiltinOperator_STRIDED_SLICE,
              {Runtime(h, {1, 8, 8, 4}), Ints(h, {n}, c.begin),
               Ints(h, {n}, c.end), Ints(h, {n}, c.strides)},
              {Runtime(h, c.output)}, &params);
    // Every case here passes IsSupported, so each expected error comes from Parse.
    EXPECT_TRUE(h.IsSupported().ok()) << h.IsSupported();
    GraphFloat32 graph;
    const absl::Status status = h.Parse(&graph);
    if (c.error != nullptr) {
      EXPECT_EQ(status.message(), c.error);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    const auto& attr = Attr<SliceAttributes>(graph.nodes()[0]);
    EXPECT_EQ(attr.starts, c.starts);
    EXPECT_EQ(attr.ends, c.ends);
  }
}

// Nodes refused by IsSupported; the messages must match exactly, including the trailing space of
// the first.
TEST(StridedSliceParserTest, RefusedNodes) {
  struct Case {
    int shrink_mask;
    int inputs;
    int ends_length;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {1, 4, 4, "Slice does not support shrink_axis_mask parameter. "},
           {0, 3, 4, "STRIDED_SLICE requires 4 inputs."},
           // Ends shorter than the begins would be read past their end.
           {0, 4, 3,
            "STRIDED_SLICE begins, ends and strides must be constant int32 "
            "vectors of one length."},
       }) {
    HandBuiltNode h;
    TfLiteStridedSliceParams params = {0, 0, 0, 0, c.shrink_mask};
    std::vector<int> inputs = {
        Runtime(h, {1, 8, 8, 4}), Ints(h, {4}, {0, 0, 0, 0}),
        Ints(h, {c.ends_length}, std::vector<int32_t>(c.ends_length, 1)),
        Ints(h, {4}, {1, 1, 1, 1})};
    // Truncating to three inputs drops the strides tensor.
    inputs.resize(c.inputs);
    h.SetNode(tfl::BuiltinOperator_STRIDED_SLICE, inputs,
              {Runtime(h, {1, 1, 1, 1})}, &params);
    EXPECT_EQ(h.IsSupported().message(), c.error);
    GraphFloat32 graph;
    // A short ends vector must also fail in Parse; the other cases are only checked in
    // IsSupported.
    if (c.ends_length != 4) {
      EXPECT_FALSE(h.Parse(&graph).ok());
    }
  }
}

// Paddings are [before, after] rows, one per dimension: rank 4 rows are batch, height, width,
// channels, and rank 3 rows are batch, width, channels, so {1, 1, 2, 2, 0, 0} pads batch by 1 and
// width by 2.
TEST(PadParserTest, RowsByRank) {
  struct Case {
    int code;
    std::vector<int> input;
    std::vector<int32_t> paddings;
    std::vector<int> output;
    BHWC prepended, appended;
    PaddingContentType type;
  };
  for (const Case& c : std::vector<Case>{
           {tfl::BuiltinOperator_PAD,
            {1, 4, 4, 3},
            {0, 0, 1, 1, 2, 2, 0, 0},
            {1, 6, 8, 3},
            BHWC(0, 1, 2, 0),
            BHWC(0, 1, 2, 0),
            PaddingContentType::ZEROS},
           {tfl::BuiltinOperator_MIRROR_PAD,
            {1, 4, 4, 3},
            {0, 0, 1, 1, 2, 2, 0, 0},
            {1, 6, 8, 3},
            BHWC(0, 1, 2, 0),
            BHWC(0, 1, 2, 0),
            PaddingContentType::REFLECT},
           // Rank 3 is (batch, width, channels).
           {tfl::BuiltinOperator_PAD,
            {1, 4, 3},
            {1, 1, 2, 2, 0, 0},
            {3, 8, 3},
            BHWC(1, 0, 2, 0),
            BHWC(1, 0, 2, 0),
            PaddingContentType::ZEROS},
       }) {
    HandBuiltNode h;
    TfLiteMirrorPaddingParams mirror = {kTfLiteMirrorPaddingReflect};
    // Two values per row, e.g. 8 values give the 4 rows of a rank-4 input.
    const int rows = static_cast<int>(c.paddings.size() / 2);
    h.SetNode(c.code, {Runtime(h, c.input), Ints(h, {rows, 2}, c.paddings)},
              {Runtime(h, c.output)}, &mirror);
    EXPECT_TRUE(h.IsSupported().ok()) << h.IsSupported();
    GraphFloat32 graph;
    ASSERT_TRUE(h.Parse(&graph).ok());
    const auto& attr = Attr<PadAttributes>(graph.nodes()[0]);
    EXPECT_EQ(attr.prepended, c.prepended);
    EXPECT_EQ(attr.appended, c.appended);
    EXPECT_EQ(attr.type, c.type);
    // Batch padding must add up: 1 + 1 + 1 = 3 for the rank-3 case, 1 + 0 + 0 = 1 otherwise.
    EXPECT_EQ(graph.FindInputs(graph.nodes()[0]->id)[0]->tensor.shape.b +
                  attr.prepended.b + attr.appended.b,
              graph.FindOutputs(graph.nodes()[0]->id)[0]->tensor.shape.b);
  }
  // Symmetric mirror padding repeats the border: the engine reflects.
  HandBuiltNode h;
  // The same pad rows under the SYMMETRIC mode are refused by IsSupported.
  TfLiteMirrorPaddingParams symmetric = {kTfLiteMirrorPaddingSymmetric};
  h.SetNode(
      tfl::BuiltinOperator_MIRROR_PAD,
      {Runtime(h, {1, 4, 4, 3}), Ints(h, {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0})},
      {Runtime(h, {1, 6, 6, 3})}, &symmetric);
  EXPECT_EQ(h.IsSupported().message(),
            "Only REFLECT mirror padding is supported.");
}

// The expected permutation is in engine BHWC terms: rank 3 is (batch, width, channels) with height
// fixed at 1, so {0, 2, 1} gives BHWC(0, 1, 3, 2); rank 2 is (batch, channels), so {1, 0} gives
// BHWC(3, 1, 2, 0).
TEST(TransposeParserTest, PermutationByRank) {
  struct Case {
    std::vector<int> input;
    std::vector<int32_t> perm;
    BHWC expected;
  };
  for (const Case& c : std::vector<Case>{
           {{1, 2, 3, 4}, {0, 3, 1, 2}, BHWC(0, 3, 1, 2)},
           {{1, 2, 3}, {0, 2, 1}, BHWC(0, 1, 3, 2)},
           {{2, 3}, {1, 0}, BHWC(3, 1, 2, 0)},
       }) {
    HandBuiltNode h;
    const int n = static_cast<int>(c.perm.size());
    std::vector<int> output(n);
    // Output dims follow the permutation, e.g. {1, 2, 3} under {0, 2, 1} gives {1, 3, 2}.
    for (int i = 0; i < n; ++i) output[i] = c.input[c.perm[i]];
    h.SetNode(tfl::BuiltinOperator_TRANSPOSE,
              {Runtime(h, c.input), Ints(h, {n}, c.perm)},
              {Runtime(h, output)});
    EXPECT_TRUE(h.IsSupported().ok()) << h.IsSupported();
    GraphFloat32 graph;
    ASSERT_TRUE(h.Parse(&graph).ok());
    EXPECT_EQ(Attr<TransposeAttributes>(graph.nodes()[0]).perm, c.expected);
  }
  // Entries outside 0 .. rank - 1, repeated, or of another length.
  for (const std::vector<int32_t>& perm :
       std::vector<std::vector<int32_t>>{{0, 2, 5}, {0, 0, 1}, {1, 0}}) {
    HandBuiltNode h;
    h.SetNode(
        tfl::BuiltinOperator_TRANSPOSE,
        {Runtime(h, {1, 2, 3}), Ints(h, {static_cast<int>(perm.size())}, perm)},
        {Runtime(h, {1, 2, 3})});
    EXPECT_EQ(h.IsSupported().message(),
              "Permutation for transpose is invalid.");
    GraphFloat32 graph;
    EXPECT_EQ(h.Parse(&graph).message(),
              "Permutation for transpose is invalid.");
  }
}

// SELECT_V2 with a bool condition, a constant rank-0 true operand and a one-element run-time false
// operand; both operands are marked for broadcast, and the constant one enters through a const
// node as BHWC(1, 1, 1, 1).
TEST(SelectParserTest, BroadcastConstantAndRuntimeOperands) {
  HandBuiltNode h;
  const int cond = h.AddTensor(kTfLiteBool, {1, 2, 2, 3});
  // A one-element runtime operand: its data is never read (there is none).
  const int runtime_scalar = h.AddTensor(kTfLiteFloat32, {1});
  h.SetNode(tfl::BuiltinOperator_SELECT_V2,
            {cond, Floats(h, {}, {2.5f}), runtime_scalar},
            {Runtime(h, {1, 2, 2, 3})});
  EXPECT_TRUE(h.IsSupported().ok()) << h.IsSupported();
  GraphFloat32 graph;
  ASSERT_TRUE(h.Parse(&graph).ok());
  // The test expects the select node ahead of the const node in graph order.
  ASSERT_THAT(NodeTypes(graph), ElementsAre("select_v2", "const"));
  const Node* select = graph.nodes()[0];
  const auto& attr = Attr<SelectV2Attributes>(select);
  EXPECT_TRUE(attr.broadcast_true);
  EXPECT_TRUE(attr.broadcast_false);
  const std::vector<Value*> inputs = graph.FindInputs(select->id);
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0]->tensor.ref, cond);
  EXPECT_EQ(inputs[1]->tensor.shape, BHWC(1, 1, 1, 1));
  EXPECT_EQ(inputs[2]->tensor.ref, runtime_scalar);

  // An int32 condition is refused by IsSupported.
  HandBuiltNode bad;
  bad.SetNode(tfl::BuiltinOperator_SELECT,
              {bad.AddTensor(kTfLiteInt32, {1, 2}), Runtime(bad, {1, 2}),
               Runtime(bad, {1, 2})},
              {Runtime(bad, {1, 2})});
  EXPECT_EQ(bad.IsSupported().message(),
            "Cond must be float or bool type, if, else tensors must be float "
            "and either be same the shape as output or constant, scalar.");
}

TEST(QuantizeParserTest, TakesTheOutputsParameters) {
  testing::TestModel m;
  const int out = m.Output({1, 2, 2, 3}, tfl::TensorType_INT8);
  m.editor().SetQuantization(out, {0.5f}, {-1});
  m.Op(tfl::BuiltinOperator_QUANTIZE, {m.Input({1, 2, 2, 3})}, {out});
  auto graph = m.Import(/*allow_quant_ops=*/true);
  ASSERT_TRUE(graph.ok()) << graph.status();
  ASSERT_THAT(NodeTypes(*graph), ElementsAre("quantize_and_dequantize"));
  const auto& attr = Attr<QuantizeAndDequantizeAttributes>(graph->nodes()[0]);
  EXPECT_EQ(attr.scale, 0.5f);
  EXPECT_EQ(attr.min, 0.5f * (-128 + 1));
  EXPECT_EQ(attr.max, 0.5f * (127 + 1));

  HandBuiltNode h;
  h.SetNode(tfl::BuiltinOperator_QUANTIZE, {Runtime(h, {1, 2, 2, 3})},
            {h.AddTensor(kTfLiteInt8, {1, 2, 2, 3})}, nullptr, 2);
  GraphFloat32 unquantized;
  EXPECT_EQ(h.Parse(&unquantized, /*allow_quant_ops=*/true).message(),
            "Encountered Quantize output with no quant params");
}

// Each case passes a run-time tensor where the parser needs a constant; IsSupported must refuse it
// with the exact message.
TEST(LayoutSupportTest, RefusedOperands) {
  struct Case {
    const char* name;
    int code;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"runtime shape", tfl::BuiltinOperator_RESHAPE,
            "The new shape must be constant."},
           {"runtime on value", tfl::BuiltinOperator_ONE_HOT,
            "On and off values must be constant float32 tensors."},
           {"runtime split axis", tfl::BuiltinOperator_SPLIT,
            "The axis must be a constant int32 tensor."},
       }) {
    SCOPED_TRACE(c.name);
    HandBuiltNode h;
    TfLiteSplitParams split = {2};
    if (c.code == tfl::BuiltinOperator_RESHAPE) {
      h.SetNode(c.code, {Runtime(h, {1, 4}), h.AddTensor(kTfLiteInt32, {2})},
                {Runtime(h, {2, 2})});
    } else if (c.code == tfl::BuiltinOperator_SPLIT) {
      h.SetNode(c.code, {h.AddTensor(kTfLiteInt32, {1}), Runtime(h, {1, 4})},
                {Runtime(h, {1, 2}), Runtime(h, {1, 2})}, &split);
    } else {
      // ONE_HOT inputs are indices, a constant depth of 3, a run-time on value and a constant off
      // value of 0.
      h.SetNode(c.code,
                {h.AddTensor(kTfLiteInt32, {1, 4}), Ints(h, {}, {3}),
                 Runtime(h, {}), Floats(h, {}, {0})},
                {Runtime(h, {1, 4, 3})});
    }
    EXPECT_EQ(h.IsSupported().message(), c.error);
  }
}

}  // namespace
}  // namespace sorvane
