// The special fused kernels through the kernel road's pattern pass, against
// the runtime's CPU kernels: fused where the special-kernels option and the
// faked vendor allow them, node by node otherwise.

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/schema/schema_generated.h"
#include "gtest/gtest.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::model_tools::ModelEditor;

// Each value is scale * ((i * 7919 + seed * 31) % 201 - 100) / 100, so it lies in [-scale, scale]
// and depends only on i and seed. For example, i = 0 and seed = 1 give 31 - 100 = -69, so the
// value is -0.69 * scale.
std::vector<float> Seeded(int n, int seed, float scale) {
  std::vector<float> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(scale * static_cast<float>((i * 7919 + seed * 31) % 201 - 100) /
                100.0f);
  }
  return v;
}

// fc(x0) + fc(x1), each [batch, in] -> [batch, out].
std::string FcFcAddModel(int batch, int in, int out) {
  ModelEditor editor;
  // Adds weights [out, in] from `seed`, a bias [out] from seed + 1, and an output [batch, out],
  // then returns the output's index for the ADD. The tensor names take the given prefix.
  const auto fc = [&](const std::string& name, int x, int seed) {
    const int w = editor.AddConstTensor(name + "_w", tflite::TensorType_FLOAT32,
                                        {out, in}, Seeded(out * in, seed, 0.1f));
    const int b = editor.AddConstTensor(name + "_b", tflite::TensorType_FLOAT32,
                                        {out}, Seeded(out, seed + 1, 1.0f));
    const int y =
        editor.AddTensor(name + "_y", tflite::TensorType_FLOAT32, {batch, out});
    tflite::BuiltinOptionsUnion options;
    options.Set(tflite::FullyConnectedOptionsT());
    editor.AddOperator(tflite::BuiltinOperator_FULLY_CONNECTED, {x, w, b}, {y},
                       std::move(options));
    return y;
  };
  const int x0 = editor.AddTensor("x0", tflite::TensorType_FLOAT32, {batch, in});
  const int x1 = editor.AddTensor("x1", tflite::TensorType_FLOAT32, {batch, in});
  const int y0 = fc("fc0", x0, 1);
  const int y1 = fc("fc1", x1, 2);
  const int sum =
      editor.AddTensor("sum", tflite::TensorType_FLOAT32, {batch, out});
  editor.AddOperator(tflite::BuiltinOperator_ADD, {y0, y1}, {sum});
  editor.SetInputs({x0, x1});
  editor.SetOutputs({sum});
  return editor.Serialize();
}

// Four device configurations, two batch sizes and the hint on or off are tried. With the hint and
// batch 1, the two fully connected layers and the add must run as a single fused kernel. Every
// other combination must run three kernels, and every run must match the CPU.
TEST(SpecialKernelRoadTest, FullyConnectedPairFusesOnlyWithTheHint) {
  struct Road {
    const char* vendor;
    CalculationsPrecision precision;
    TensorStorageType storage;
  };
  for (const Road& r : std::vector<Road>{
           {"nvidia geforce", CalculationsPrecision::F32,
            TensorStorageType::TEXTURE_2D},
           {"nvidia geforce", CalculationsPrecision::F16,
            TensorStorageType::BUFFER},
           {"amd radeon", CalculationsPrecision::F32,
            TensorStorageType::BUFFER},
           {"amd radeon", CalculationsPrecision::F32_F16,
            TensorStorageType::IMAGE_BUFFER},
       }) {
    // Batch 2 is two positions: the pair then runs node by node.
    for (int batch : {1, 2}) {
      const std::string model = FcFcAddModel(batch, 256, 64);
      absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 5);
      ASSERT_TRUE(inputs.ok()) << inputs.status();
      for (bool hint : {true, false}) {
        // The precision enum is cast to int so StrCat can print it.
        SCOPED_TRACE(absl::StrCat(r.vendor, " ", static_cast<int>(r.precision),
                                  " batch ", batch, hint ? " hint" : ""));
        KernelRoadOptions options;
        options.device_name = r.vendor;
        options.precision = r.precision;
        options.storage = r.storage;
        options.special_kernels = hint;
        // A fresh road is built for each combination, so last_timings() below holds only the
        // kernels of the CheckModel run just made.
        KernelRoad road(options);
        const oracle::RowResult result =
            oracle::CheckModel(road, "fc fc add", model, *inputs);
        EXPECT_TRUE(result.passed) << result.ToString();
        std::vector<std::string> kernels;
        for (const KernelTiming& t : road.last_timings()) {
          kernels.push_back(t.node_type);
        }
        if (hint && batch == 1) {
          ASSERT_EQ(kernels.size(), 1u);
          EXPECT_TRUE(
              absl::StartsWith(kernels[0], "fully_connected_x2_and_add_"))
              << kernels[0];
        } else {
          EXPECT_EQ(kernels.size(), 3u);
        }
      }
    }
  }
}

// Even with special kernels on, the empty device name and the other two vendors must leave the
// pair as three separate kernels, while still matching the CPU.
TEST(SpecialKernelRoadTest, NoFusionOnOtherVendorsEvenWithTheHint) {
  const std::string model = FcFcAddModel(1, 40, 12);
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 6);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  for (const char* vendor : {"", "mali-g78", "adreno (tm) 640"}) {
    SCOPED_TRACE(vendor);
    KernelRoadOptions options;
    options.device_name = vendor;
    options.special_kernels = true;
    KernelRoad road(options);
    const oracle::RowResult result =
        oracle::CheckModel(road, "fc fc add", model, *inputs);
    EXPECT_TRUE(result.passed) << result.ToString();
    EXPECT_EQ(road.last_timings().size(), 3u);
  }
}

// A thin chain on x [batch, 8, 8, c]: a first stage (depthwise 3x3 or a
// 3x3 stride-2 convolution), then its steps, ending in a 1x1 convolution to
// 4 channels.
struct ThinChain {
  // Batch, channel count c, and the choice of first stage.
  int batch = 1;
  int channels = 8;
  bool depthwise = true;
  bool prelu = false;
  // Without PReLU: RELU, or ABS followed by this (RSQRT, LOG), which maps
  // the padding lanes' zeros to Inf.
  tflite::BuiltinOperator activation = tflite::BuiltinOperator_RELU;
  // Adds the model's second input after the activation.
  bool add = false;
};

std::string ThinChainModel(const ThinChain& t) {
  ModelEditor editor;
  const int c = t.channels;
  // A stride-1 SAME depthwise stage keeps the 8x8 size. A stride-2 SAME convolution halves it to
  // 4x4.
  const int size = t.depthwise ? 8 : 4;
  const int x =
      editor.AddTensor("x", tflite::TensorType_FLOAT32, {t.batch, 8, 8, c});
  // x is always the first model input. With `add` set, the second input is appended after it.
  std::vector<int> inputs = {x};
  const int first =
      editor.AddTensor("first", tflite::TensorType_FLOAT32,
                       {t.batch, size, size, c});
  const int b = editor.AddConstTensor("b", tflite::TensorType_FLOAT32, {c},
                                      Seeded(c, 3, 1.0f));
  if (t.depthwise) {
    const int w = editor.AddConstTensor("w", tflite::TensorType_FLOAT32,
                                        {1, 3, 3, c}, Seeded(9 * c, 4, 0.5f));
    tflite::DepthwiseConv2DOptionsT o;
    o.padding = tflite::Padding_SAME;
    o.stride_w = o.stride_h = 1;
    o.depth_multiplier = 1;
    tflite::BuiltinOptionsUnion options;
    options.Set(std::move(o));
    editor.AddOperator(tflite::BuiltinOperator_DEPTHWISE_CONV_2D, {x, w, b},
                       {first}, std::move(options));
  } else {
    const int w = editor.AddConstTensor("w", tflite::TensorType_FLOAT32,
                                        {c, 3, 3, c},
                                        Seeded(9 * c * c, 4, 0.3f));
    tflite::Conv2DOptionsT o;
    o.padding = tflite::Padding_SAME;
    o.stride_w = o.stride_h = 2;
    tflite::BuiltinOptionsUnion options;
    options.Set(std::move(o));
    editor.AddOperator(tflite::BuiltinOperator_CONV_2D, {x, w, b}, {first},
                       std::move(options));
  }
  const int act = editor.AddTensor("act", tflite::TensorType_FLOAT32,
                                   {t.batch, size, size, c});
  // PReLU takes precedence over `activation`. RELU is used directly. Any other operator is applied
  // after an ABS.
  if (t.prelu) {
    const int alpha = editor.AddConstTensor(
        "alpha", tflite::TensorType_FLOAT32, {c}, Seeded(c, 5, 0.5f));
    editor.AddOperator(tflite::BuiltinOperator_PRELU, {first, alpha}, {act});
  } else if (t.activation == tflite::BuiltinOperator_RELU) {
    editor.AddOperator(tflite::BuiltinOperator_RELU, {first}, {act});
  } else {
    const int magnitude = editor.AddTensor(
        "magnitude", tflite::TensorType_FLOAT32, {t.batch, size, size, c});
    editor.AddOperator(tflite::BuiltinOperator_ABS, {first}, {magnitude});
    editor.AddOperator(t.activation, {magnitude}, {act});
  }
  int last = act;
  if (t.add) {
    const int other = editor.AddTensor("other", tflite::TensorType_FLOAT32,
                                       {t.batch, size, size, c});
    inputs.push_back(other);
    last = editor.AddTensor("sum", tflite::TensorType_FLOAT32,
                            {t.batch, size, size, c});
    editor.AddOperator(tflite::BuiltinOperator_ADD, {act, other}, {last});
  }
  // The closing 1x1 VALID convolution with stride 1 keeps the spatial size and maps c channels to
  // 4.
  const int w1 = editor.AddConstTensor("w1", tflite::TensorType_FLOAT32,
                                       {4, 1, 1, c}, Seeded(4 * c, 6, 0.5f));
  const int b1 = editor.AddConstTensor("b1", tflite::TensorType_FLOAT32, {4},
                                       Seeded(4, 7, 1.0f));
  const int y =
      editor.AddTensor("y", tflite::TensorType_FLOAT32, {t.batch, size, size, 4});
  tflite::Conv2DOptionsT o;
  o.padding = tflite::Padding_VALID;
  o.stride_w = o.stride_h = 1;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  editor.AddOperator(tflite::BuiltinOperator_CONV_2D, {last, w1, b1}, {y},
                     std::move(options));
  editor.SetInputs(inputs);
  editor.SetOutputs({y});
  return editor.Serialize();
}

// Fusion is detected by a kernel name containing "->conv1x1". It must appear exactly when the hint
// is on and the row is marked as fusing. Every row must match the CPU at F32 and F16 with buffer
// storage.
TEST(SpecialKernelRoadTest, ThinChainsFuseWithTheHintAndEqualTheNodes) {
  struct Row {
    const char* name;
    const char* vendor;
    ThinChain chain;
    bool fuses;
  };
  std::vector<Row> rows;
  for (const char* vendor : {"nvidia geforce", "amd radeon"}) {
    // With the default chain (depthwise, ReLU, no add), only the channel count changes between
    // rows.
    for (int c : {3, 6, 8}) {
      ThinChain t;
      t.channels = c;
      rows.push_back({"dw 3x3 + relu + 1x1", vendor, t, true});
    }
    ThinChain batch2;
    batch2.batch = 2;
    batch2.add = true;
    rows.push_back({"batch 2 with an add", vendor, batch2, true});
  }
  // These rows run on one vendor only, with 3 channels.
  for (const auto& [op, name] :
       {std::pair{tflite::BuiltinOperator_RSQRT, "dw 3x3 + abs + rsqrt + 1x1"},
        std::pair{tflite::BuiltinOperator_LOG, "dw 3x3 + abs + log + 1x1"}}) {
    ThinChain t;
    t.channels = 3;
    t.activation = op;
    rows.push_back({name, "nvidia geforce", t, true});
  }
  ThinChain strided;
  strided.depthwise = false;
  strided.channels = 6;  // 3x3x6x6 keeps within F32's 512
  strided.prelu = true;
  strided.add = true;
  rows.push_back({"3x3 s2 conv + prelu + add + 1x1", "nvidia geforce",
                  strided, true});
  // AMD's budget holds one convolution.
  rows.push_back({"3x3 s2 conv + prelu + add + 1x1", "amd radeon", strided,
                  false});
  for (const Row& row : rows) {
    const std::string model = ThinChainModel(row.chain);
    absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 9);
    ASSERT_TRUE(inputs.ok()) << inputs.status();
    for (CalculationsPrecision precision :
         {CalculationsPrecision::F32, CalculationsPrecision::F16}) {
      for (bool hint : {true, false}) {
        SCOPED_TRACE(absl::StrCat(row.name, " c", row.chain.channels, " on ",
                                  row.vendor, " precision ",
                                  static_cast<int>(precision),
                                  hint ? " hint" : ""));
        KernelRoadOptions options;
        options.device_name = row.vendor;
        options.precision = precision;
        options.storage = TensorStorageType::BUFFER;
        options.special_kernels = hint;
        KernelRoad road(options);
        const oracle::RowResult result =
            oracle::CheckModel(road, row.name, model, *inputs);
        EXPECT_TRUE(result.passed) << result.ToString();
        // Any one fused kernel among the timings is enough to count the row as fused.
        bool fused = false;
        for (const KernelTiming& t : road.last_timings()) {
          fused = fused || absl::StrContains(t.node_type, "->conv1x1");
        }
        EXPECT_EQ(fused, hint && row.fuses);
      }
    }
  }
}


// A full LSTM cell with 8-bit weights (the runtime's hybrid kernel), one
// step from the zero states, no peephole, projection or layer
// normalization: the import makes each gate's two layers
// "fully_connected_int8" nodes whose outputs one add sums.
std::string HybridLstmModel(int in, int cell) {
  ModelEditor editor;
  int seed = 0;
  // Each call fills a [rows, columns] int8 matrix with values from -4 to 4 and advances `seed`, so
  // the eight matrices differ. All of them share scale 0.002 with zero point 0.
  const auto weights = [&](int rows, int columns) {
    std::vector<int8_t> q(rows * columns);
    for (size_t i = 0; i < q.size(); ++i) {
      q[i] = static_cast<int8_t>((i * 7 + seed * 3) % 9 - 4);
    }
    ++seed;
    const int t = editor.AddConstTensor("w", tflite::TensorType_INT8,
                                        {rows, columns}, q);
    editor.SetQuantization(t, {0.002f}, {0});
    return t;
  };
  // The same 20-slot layout as the full LSTM: slot 0 is the input, 1–8 the weights, 12–15 float
  // biases, 18–19 the variable states. The slots left at -1 are optional inputs left out.
  std::vector<int> inputs(20, -1);
  inputs[0] = editor.AddTensor("x", tflite::TensorType_FLOAT32, {1, in});
  for (int i : {1, 2, 3, 4}) inputs[i] = weights(cell, in);
  for (int i : {5, 6, 7, 8}) inputs[i] = weights(cell, cell);
  for (int i : {12, 13, 14, 15}) {
    // Each bias is seeded by its own slot index, so the four differ.
    inputs[i] = editor.AddConstTensor("b", tflite::TensorType_FLOAT32, {cell},
                                      Seeded(cell, i, 0.5f));
  }
  for (int i : {18, 19}) {
    inputs[i] = editor.AddTensor(i == 18 ? "output_state" : "cell_state",
                                 tflite::TensorType_FLOAT32, {1, cell});
    editor.subgraph().tensors[inputs[i]]->is_variable = true;
  }
  const int out = editor.AddTensor("out", tflite::TensorType_FLOAT32, {1, cell});
  tflite::LSTMOptionsT o;
  o.fused_activation_function = tflite::ActivationFunctionType_TANH;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  editor.AddOperator(tflite::BuiltinOperator_LSTM, inputs, {out},
                     std::move(options));
  // Only x is a model input, and only the output state is a model output.
  editor.SetInputs({inputs[0]});
  editor.SetOutputs({out});
  return editor.Serialize();
}

TEST(SpecialKernelRoadTest, Int8PairsOfAnLstmFuseOnlyWithTheHint) {
  constexpr int kIn = 10, kCell = 6;
  const std::string model = HybridLstmModel(kIn, kCell);
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 3);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  // Whole numbers whose largest magnitude is 127 pass the hybrid kernel's
  // own input quantization unchanged: the CPU then computes the
  // dequantized math the GPU does.
  std::vector<float> x(kIn);
  // Each value is (i * 53) % 255 - 127, which lies in [-127, 127]; for example, i = 1 gives -74.
  // The assignment below replaces only the bytes of input 0. Its shape from RandomInputs is still
  // [1, 10] floats, so the sizes agree.
  for (int i = 0; i < kIn; ++i) x[i] = static_cast<float>((i * 53) % 255 - 127);
  x[0] = 127.0f;
  (*inputs)[0].bytes.assign(reinterpret_cast<const char*>(x.data()),
                            x.size() * sizeof(float));
  for (const char* vendor : {"nvidia geforce", "amd radeon"}) {
    for (CalculationsPrecision precision :
         {CalculationsPrecision::F32, CalculationsPrecision::F16}) {
      for (bool hint : {true, false}) {
        SCOPED_TRACE(absl::StrCat(vendor, " precision ",
                                  static_cast<int>(precision),
                                  hint ? " hint" : ""));
        KernelRoadOptions options;
        options.device_name = vendor;
        options.precision = precision;
        options.special_kernels = hint;
        KernelRoad road(options);
        const oracle::RowResult result =
            oracle::CheckModel(road, "hybrid LSTM", model, *inputs);
        EXPECT_TRUE(result.passed) << result.ToString();
        int pairs = 0, layers = 0;
        // Fused kernels are counted by name prefix, and plain int8 layers by exact name.
        for (const KernelTiming& t : road.last_timings()) {
          pairs += absl::StartsWith(t.node_type, "fully_connected_x2_and_add_");
          layers += t.node_type == "fully_connected_int8";
        }
        // One pair per gate with the hint; two layers per gate without.
        EXPECT_EQ(pairs, hint ? 4 : 0);
        EXPECT_EQ(layers, hint ? 0 : 8);
      }
    }
  }
}

}  // namespace
}  // namespace sorvane::testing
