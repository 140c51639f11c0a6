// Proves our declarations of the builtin parameter records against the
// runtime: a delegate reads node 0 of a model with known options.

#include "compat/tflite/builtin_op_data.h"

#include <cstring>
#include <string>
#include <vector>

#include "compat/tflite/delegate_test_util.h"
#include "compat/tflite/schema/schema_generated.h"
#include "gtest/gtest.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace tflite {
namespace {

using ::orvanta::model_tools::ModelEditor;

// Builds the model, runs a delegate's prepare on it, and returns the builtin record of the first
// node in the execution plan, read through the declaration Params. Every model here holds one
// operator, so that node is the operator under test.
template <typename Params>
Params CaptureParams(const std::string& model) {
  Params params;
  // Params is left uninitialized by its declaration. Filling it with a fixed byte pattern means
  // that a failed capture is compared against known bytes rather than indeterminate ones.
  std::memset(&params, 0xAB, sizeof(params));
  bool found = false;
  // RunInDelegatePrepare reports the status the lambda returns, so any early kTfLiteError below
  // fails this expectation.
  EXPECT_EQ(
      testing::RunInDelegatePrepare(
          model,
          [&](TfLiteContext* context, TfLiteDelegate*) {
            TfLiteIntArray* plan = nullptr;
            TfLiteNode* node = nullptr;
            TfLiteRegistration* registration = nullptr;
            // The checks short-circuit: the node is fetched only once the plan is obtained, and
            // its record is read only once the node is.
            if (context->GetExecutionPlan(context, &plan) != kTfLiteOk ||
                context->GetNodeAndRegistration(context, plan->data[0], &node,
                                                &registration) != kTfLiteOk ||
                node->builtin_data == nullptr) {
              return kTfLiteError;
            }
            // The runtime's bytes are read through our declaration. Each field compared afterwards
            // therefore checks that our offset and type for it match what the runtime wrote.
            std::memcpy(&params, node->builtin_data, sizeof(params));
            found = true;
            return kTfLiteOk;
          }),
      kTfLiteOk);
  // `found` stays false whenever the lambda returned early, which adds a second, clearer failure.
  EXPECT_TRUE(found);
  return params;
}

// A model of one operator on float tensors; constant inputs get zeros.
struct OneOp {
  ModelEditor m;
  // `inputs` lists every operator input in call order, constants included; `runtime` lists only
  // those that become model inputs.
  std::vector<int> inputs, runtime;
  int Input(std::vector<int> shape) {
    // Names are numbered by the count of operator inputs so far, which constants share. Input,
    // Const, Input therefore give "in0", "c1", "in2".
    const int t = m.AddTensor("in" + std::to_string(inputs.size()),
                              TensorType_FLOAT32, std::move(shape));
    inputs.push_back(t);
    runtime.push_back(t);
    return t;
  }
  int Const(std::vector<int> shape, TensorType type = TensorType_FLOAT32) {
    int n = 1;
    // The element count is the product of the dims: {3,3,3,2} gives 54, and an empty shape gives
    // 1, a scalar.
    for (int d : shape) n *= d;
    // INT32 constants are filled with ones, which makes a one-element INT32 constant an axis of 1.
    // Every other type gets float zeros.
    const int t =
        type == TensorType_INT32
            ? m.AddConstTensor("c" + std::to_string(inputs.size()), type,
                               std::move(shape), std::vector<int32_t>(n, 1))
            : m.AddConstTensor("c" + std::to_string(inputs.size()), type,
                               std::move(shape), std::vector<float>(n, 0.0f));
    inputs.push_back(t);
    return t;
  }
  // Adds the output "out" and the operator, with operator inputs in call order and model inputs
  // limited to `runtime`. Each OneOp is therefore built once.
  std::string Build(BuiltinOperator op, std::vector<int> out_shape,
                    BuiltinOptionsUnion options) {
    const int out =
        m.AddTensor("out", TensorType_FLOAT32, std::move(out_shape));
    m.AddOperator(op, inputs, {out}, std::move(options));
    m.SetInputs(runtime);
    m.SetOutputs({out});
    return m.Serialize();
  }
};

TEST(BuiltinOpDataTest, ConvolutionRecords) {
  {
    OneOp b;
    b.Input({1, 8, 8, 2});
    // The filter has 3 output channels, a 3×3 kernel and 2 input channels; the bias matches the 3
    // outputs.
    b.Const({3, 3, 3, 2});
    b.Const({3});
    Conv2DOptionsT o;
    o.padding = Padding_VALID;
    o.stride_w = 2;
    o.stride_h = 3;
    o.fused_activation_function = ActivationFunctionType_RELU6;
    o.dilation_w_factor = 1;
    o.dilation_h_factor = 2;
    BuiltinOptionsUnion u;
    u.Set(o);
    const auto p = CaptureParams<TfLiteConvParams>(
        b.Build(BuiltinOperator_CONV_2D, {1, 2, 3, 3}, std::move(u)));
    EXPECT_EQ(p.padding, kTfLitePaddingValid);
    EXPECT_EQ(p.stride_width, 2);
    EXPECT_EQ(p.stride_height, 3);
    EXPECT_EQ(p.activation, kTfLiteActRelu6);
    EXPECT_EQ(p.dilation_width_factor, 1);
    EXPECT_EQ(p.dilation_height_factor, 2);
  }
  {
    OneOp b;
    b.Input({1, 5, 5, 2});
    b.Const({1, 2, 2, 6});
    b.Const({6});
    DepthwiseConv2DOptionsT o;
    o.padding = Padding_SAME;
    o.stride_w = 1;
    o.stride_h = 2;
    // A depth multiplier of 3 over 2 input channels gives the filter's 6 channels.
    o.depth_multiplier = 3;
    o.fused_activation_function = ActivationFunctionType_TANH;
    o.dilation_w_factor = 2;
    o.dilation_h_factor = 1;
    BuiltinOptionsUnion u;
    u.Set(o);
    const auto p = CaptureParams<TfLiteDepthwiseConvParams>(
        b.Build(BuiltinOperator_DEPTHWISE_CONV_2D, {1, 3, 5, 6}, std::move(u)));
    EXPECT_EQ(p.padding, kTfLitePaddingSame);
    EXPECT_EQ(p.stride_width, 1);
    EXPECT_EQ(p.stride_height, 2);
    EXPECT_EQ(p.depth_multiplier, 3);
    EXPECT_EQ(p.activation, kTfLiteActTanh);
    EXPECT_EQ(p.dilation_width_factor, 2);
    EXPECT_EQ(p.dilation_height_factor, 1);
  }
}

TEST(BuiltinOpDataTest, PoolingAndFullyConnectedRecords) {
  {
    OneOp b;
    b.Input({1, 9, 9, 2});
    Pool2DOptionsT o;
    o.padding = Padding_VALID;
    o.stride_w = 2;
    o.stride_h = 3;
    o.filter_width = 3;
    o.filter_height = 2;
    o.fused_activation_function = ActivationFunctionType_RELU;
    BuiltinOptionsUnion u;
    u.Set(o);
    const auto p = CaptureParams<TfLitePoolParams>(
        b.Build(BuiltinOperator_MAX_POOL_2D, {1, 3, 4, 2}, std::move(u)));
    EXPECT_EQ(p.padding, kTfLitePaddingValid);
    EXPECT_EQ(p.stride_width, 2);
    EXPECT_EQ(p.stride_height, 3);
    EXPECT_EQ(p.filter_width, 3);
    EXPECT_EQ(p.filter_height, 2);
    EXPECT_EQ(p.activation, kTfLiteActRelu);
  }
  {
    OneOp b;
    b.Input({2, 8});
    // Weights {4,8} give 4 units over the 8 input features, so the output is {2,4}; there is no
    // bias input.
    b.Const({4, 8});
    FullyConnectedOptionsT o;
    o.fused_activation_function = ActivationFunctionType_RELU_N1_TO_1;
    o.keep_num_dims = true;
    BuiltinOptionsUnion u;
    u.Set(o);
    const auto p = CaptureParams<TfLiteFullyConnectedParams>(
        b.Build(BuiltinOperator_FULLY_CONNECTED, {2, 4}, std::move(u)));
    EXPECT_EQ(p.activation, kTfLiteActReluN1To1);
    // weights_format and asymmetric_quantize_inputs are left unset, so these two expectations
    // check what the unset options produce.
    EXPECT_EQ(p.weights_format, kTfLiteFullyConnectedWeightsFormatDefault);
    EXPECT_TRUE(p.keep_num_dims);
    EXPECT_FALSE(p.asymmetric_quantize_inputs);
  }
}

TEST(BuiltinOpDataTest, ElementwiseAndConcatenationRecords) {
  // Two runtime inputs of the same shape; the output has that shape too.
  auto binary = [](BuiltinOperator op, BuiltinOptionsUnion u) {
    OneOp b;
    b.Input({1, 2, 2, 3});
    b.Input({1, 2, 2, 3});
    return b.Build(op, {1, 2, 2, 3}, std::move(u));
  };
  {
    AddOptionsT o;
    o.fused_activation_function = ActivationFunctionType_RELU6;
    // Set to false explicitly here, while Sub below leaves it unset and expects true from the
    // unset option.
    o.pot_scale_int16 = false;
    BuiltinOptionsUnion u;
    u.Set(o);
    const auto p = CaptureParams<TfLiteAddParams>(
        binary(BuiltinOperator_ADD, std::move(u)));
    EXPECT_EQ(p.activation, kTfLiteActRelu6);
    EXPECT_FALSE(p.pot_scale_int16);
  }
  {
    SubOptionsT o;
    o.fused_activation_function = ActivationFunctionType_RELU;
    BuiltinOptionsUnion u;
    u.Set(o);
    const auto p = CaptureParams<TfLiteSubParams>(
        binary(BuiltinOperator_SUB, std::move(u)));
    EXPECT_EQ(p.activation, kTfLiteActRelu);
    EXPECT_TRUE(p.pot_scale_int16);
  }
  {
    MulOptionsT o;
    o.fused_activation_function = ActivationFunctionType_RELU_N1_TO_1;
    BuiltinOptionsUnion u;
    u.Set(o);
    EXPECT_EQ(CaptureParams<TfLiteMulParams>(
                  binary(BuiltinOperator_MUL, std::move(u)))
                  .activation,
              kTfLiteActReluN1To1);
  }
  {
    DivOptionsT o;
    o.fused_activation_function = ActivationFunctionType_RELU;
    BuiltinOptionsUnion u;
    u.Set(o);
    EXPECT_EQ(CaptureParams<TfLiteDivParams>(
                  binary(BuiltinOperator_DIV, std::move(u)))
                  .activation,
              kTfLiteActRelu);
  }
  {
    // The CPU kernel prepares concatenation only without activation.
    OneOp b;
    b.Input({1, 2, 2, 3});
    b.Input({1, 2, 2, 3});
    ConcatenationOptionsT o;
    o.axis = 2;
    BuiltinOptionsUnion u;
    u.Set(o);
    const auto p = CaptureParams<TfLiteConcatenationParams>(
        b.Build(BuiltinOperator_CONCATENATION, {1, 2, 4, 3}, std::move(u)));
    EXPECT_EQ(p.axis, 2);
    EXPECT_EQ(p.activation, kTfLiteActNone);
  }
}

TEST(BuiltinOpDataTest, LayerRecords) {
  {
    OneOp b;
    b.Input({1, 2, 2, 8});
    DepthToSpaceOptionsT o;
    o.block_size = 2;
    BuiltinOptionsUnion u;
    u.Set(o);
    EXPECT_EQ(
        CaptureParams<TfLiteDepthToSpaceParams>(
            b.Build(BuiltinOperator_DEPTH_TO_SPACE, {1, 4, 4, 2}, std::move(u)))
            .block_size,
        2);
  }
  {
    OneOp b;
    b.Input({1, 2, 3, 4});
    // This INT32 constant holds the value 1, so the sum runs along axis 1.
    b.Const({1}, TensorType_INT32);
    CumsumOptionsT o;
    o.exclusive = false;
    o.reverse = true;
    BuiltinOptionsUnion u;
    u.Set(o);
    const auto p = CaptureParams<TfLiteCumsumParams>(
        b.Build(BuiltinOperator_CUMSUM, {1, 2, 3, 4}, std::move(u)));
    EXPECT_FALSE(p.exclusive);
    EXPECT_TRUE(p.reverse);
  }
  {
    OneOp b;
    b.Input({1, 3, 4});
    b.Input({1, 3, 5});
    BatchMatMulOptionsT o;
    o.adj_x = true;
    o.adj_y = false;
    o.asymmetric_quantize_inputs = true;
    BuiltinOptionsUnion u;
    u.Set(o);
    const auto p = CaptureParams<TfLiteBatchMatMulParams>(
        b.Build(BuiltinOperator_BATCH_MATMUL, {1, 4, 5}, std::move(u)));
    EXPECT_TRUE(p.adj_x);
    EXPECT_FALSE(p.adj_y);
    EXPECT_TRUE(p.asymmetric_quantize_inputs);
  }
}

// Wraps any generated options object in the union that Build takes.
template <typename T>
BuiltinOptionsUnion Union(T options) {
  BuiltinOptionsUnion u;
  u.Set(std::move(options));
  return u;
}

// Like Const, but with explicit int32 values and names of the form "k<n>".
int ConstInts(OneOp& b, std::vector<int> shape, std::vector<int32_t> values) {
  const int t = b.m.AddConstTensor("k" + std::to_string(b.inputs.size()),
                                   TensorType_INT32, std::move(shape), values);
  b.inputs.push_back(t);
  return t;
}

TEST(BuiltinOpDataTest, ReductionAndRegroupingRecords) {
  {
    OneOp b;
    b.Input({1, 2, 2, 3});
    ConstInts(b, {1}, {1});
    ReducerOptionsT o;
    o.keep_dims = true;
    EXPECT_TRUE(CaptureParams<TfLiteReducerParams>(
                    b.Build(BuiltinOperator_SUM, {1, 1, 2, 3}, Union(o)))
                    .keep_dims);
  }
  {
    OneOp b;
    b.Input({1, 4});
    b.Input({1, 4});
    PackOptionsT o;
    o.values_count = 2;
    o.axis = 1;
    const auto p = CaptureParams<TfLitePackParams>(
        b.Build(BuiltinOperator_PACK, {1, 2, 4}, Union(o)));
    EXPECT_EQ(p.values_count, 2);
    EXPECT_EQ(p.axis, 1);
  }
  {
    OneOp b;
    b.Input({1, 2, 2, 8});
    SpaceToDepthOptionsT o;
    o.block_size = 2;
    EXPECT_EQ(
        CaptureParams<TfLiteSpaceToDepthParams>(
            b.Build(BuiltinOperator_SPACE_TO_DEPTH, {1, 1, 1, 32}, Union(o)))
            .block_size,
        2);
  }
  {
    // Split records: one int, the number of parts.
    OneOp b;
    // Split takes its axis constant first and the data second. Because operator inputs follow call
    // order, this call must come before Input.
    ConstInts(b, {1}, {3});
    b.Input({1, 2, 2, 8});
    SplitOptionsT o;
    o.num_splits = 1;
    EXPECT_EQ(CaptureParams<TfLiteSplitParams>(
                  b.Build(BuiltinOperator_SPLIT, {1, 2, 2, 8}, Union(o)))
                  .num_splits,
              1);
  }
}

TEST(BuiltinOpDataTest, ActivationResizeAndSliceRecords) {
  {
    OneOp b;
    b.Input({1, 2, 2, 3});
    LeakyReluOptionsT o;
    o.alpha = 0.25f;
    // Both 0.25 and 0.5 below are exact in binary, so exact float equality is sound.
    EXPECT_EQ(CaptureParams<TfLiteLeakyReluParams>(
                  b.Build(BuiltinOperator_LEAKY_RELU, {1, 2, 2, 3}, Union(o)))
                  .alpha,
              0.25f);
  }
  {
    OneOp b;
    b.Input({1, 3});
    SoftmaxOptionsT o;
    o.beta = 0.5f;
    EXPECT_EQ(CaptureParams<TfLiteSoftmaxParams>(
                  b.Build(BuiltinOperator_SOFTMAX, {1, 3}, Union(o)))
                  .beta,
              0.5f);
  }
  // Both resize ops are read through the bilinear record, so this checks that the
  // nearest-neighbour record keeps its two flags at the same offsets. The flags are set oppositely
  // in each branch, so swapping the two fields would fail.
  for (bool nearest : {false, true}) {
    OneOp b;
    b.Input({1, 2, 2, 3});
    // The size constant {4,4} takes the 2×2 input to 4×4.
    ConstInts(b, {2}, {4, 4});
    TfLiteResizeBilinearParams p;
    if (nearest) {
      ResizeNearestNeighborOptionsT o;
      o.align_corners = true;
      o.half_pixel_centers = false;
      p = CaptureParams<TfLiteResizeBilinearParams>(b.Build(
          BuiltinOperator_RESIZE_NEAREST_NEIGHBOR, {1, 4, 4, 3}, Union(o)));
    } else {
      ResizeBilinearOptionsT o;
      o.align_corners = false;
      o.half_pixel_centers = true;
      p = CaptureParams<TfLiteResizeBilinearParams>(
          b.Build(BuiltinOperator_RESIZE_BILINEAR, {1, 4, 4, 3}, Union(o)));
    }
    EXPECT_EQ(p.align_corners, nearest);
    EXPECT_EQ(p.half_pixel_centers, !nearest);
  }
  {
    OneOp b;
    // Inputs in operator order: the output shape {1,5,7,2}, the weights, then the data.
    ConstInts(b, {4}, {1, 5, 7, 2});
    b.Const({2, 3, 3, 4});
    b.Input({1, 2, 3, 4});
    TransposeConvOptionsT o;
    o.padding = Padding_VALID;
    o.stride_w = 2;
    o.stride_h = 3;
    const auto p = CaptureParams<TfLiteTransposeConvParams>(
        b.Build(BuiltinOperator_TRANSPOSE_CONV, {1, 5, 7, 2}, Union(o)));
    EXPECT_EQ(p.padding, kTfLitePaddingValid);
    EXPECT_EQ(p.stride_width, 2);
    EXPECT_EQ(p.stride_height, 3);
  }
  {
    OneOp b;
    b.Input({1, 4, 4, 2});
    ConstInts(b, {4}, {0, 0, 0, 0});
    ConstInts(b, {4}, {1, 4, 4, 2});
    ConstInts(b, {4}, {1, 1, 1, 1});
    StridedSliceOptionsT o;
    // 5 sets bits 0 and 2, and 10 sets bits 1 and 3. Their disjoint, non-zero bits would expose
    // swapped fields, while the masks left unset must read 0.
    o.begin_mask = 5;
    o.end_mask = 10;
    const auto p = CaptureParams<TfLiteStridedSliceParams>(
        b.Build(BuiltinOperator_STRIDED_SLICE, {1, 4, 4, 2}, Union(o)));
    EXPECT_EQ(p.begin_mask, 5);
    EXPECT_EQ(p.end_mask, 10);
    EXPECT_EQ(p.ellipsis_mask, 0);
    EXPECT_EQ(p.new_axis_mask, 0);
    EXPECT_EQ(p.shrink_axis_mask, 0);
  }
  {
    OneOp b;
    b.Input({1, 4, 4, 2});
    // The paddings (0,0),(1,1),(1,1),(0,0) add 2 to height and width, so 4 becomes 6.
    ConstInts(b, {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
    MirrorPadOptionsT o;
    o.mode = MirrorPadMode_SYMMETRIC;
    EXPECT_EQ(CaptureParams<TfLiteMirrorPaddingParams>(
                  b.Build(BuiltinOperator_MIRROR_PAD, {1, 6, 6, 2}, Union(o)))
                  .mode,
              kTfLiteMirrorPaddingSymmetric);
  }
}

TEST(BuiltinOpDataTest, LstmRecord) {
  // The basic kernel: x, previous activation, weights, biases, previous
  // state; activation, state and two temporaries out.
  ModelEditor m;
  const int x = m.AddTensor("x", TensorType_FLOAT32, {1, 3});
  const int prev_activation = m.AddTensor("a", TensorType_FLOAT32, {1, 2});
  // Weights {8,5}: 8 rows for four gates of 2 units each, and 5 columns for 3 inputs plus 2
  // previous activations.
  const int weights = m.AddConstTensor("w", TensorType_FLOAT32, {8, 5},
                                       std::vector<float>(40, 0.1f));
  const int biases = m.AddConstTensor("b", TensorType_FLOAT32, {8},
                                      std::vector<float>(8, 0.0f));
  const int prev_state = m.AddTensor("s", TensorType_FLOAT32, {1, 2});
  std::vector<int> outputs = {m.AddTensor("o0", TensorType_FLOAT32, {1, 2}),
                              m.AddTensor("o1", TensorType_FLOAT32, {1, 2}),
                              m.AddTensor("o2", TensorType_FLOAT32, {1, 5}),
                              m.AddTensor("o3", TensorType_FLOAT32, {1, 8})};
  LSTMOptionsT o;
  o.fused_activation_function = ActivationFunctionType_TANH;
  o.cell_clip = 0.5f;
  o.proj_clip = 0.25f;
  o.kernel_type = LSTMKernelType_BASIC;
  m.AddOperator(BuiltinOperator_LSTM,
                {x, prev_activation, weights, biases, prev_state}, outputs,
                Union(o), 2);
  // The previous activation and state are runtime inputs; only the first two outputs are model
  // outputs.
  m.SetInputs({x, prev_activation, prev_state});
  m.SetOutputs({outputs[0], outputs[1]});
  const auto p = CaptureParams<TfLiteLSTMParams>(m.Serialize());
  EXPECT_EQ(p.activation, kTfLiteActTanh);
  EXPECT_EQ(p.cell_clip, 0.5f);
  EXPECT_EQ(p.proj_clip, 0.25f);
  EXPECT_EQ(p.kernel_type, kTfLiteLSTMBasicKernel);
  EXPECT_FALSE(p.asymmetric_quantize_inputs);
}

}  // namespace
}  // namespace tflite
