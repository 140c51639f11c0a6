// Times the convolution, depthwise and fully connected node shaders on the
// machine's Vulkan device at F32 and F16, beside the runtime with XNNPACK at
// 1 and 4 threads, on one-operator models: deeplab's first 3x3 convolution
// (stride 2), its first 1x1 convolution, a 3x3 depthwise of stride 1 and one
// of stride 2 (each extracted from the model with its weights), the first
// 1x1 convolution's channels at a width of 128 with the multiplier the
// shader picks (4) and forced to 1, and a 1280 -> 1001 fully connected
// layer (the classifier's shape). Prints the median ms per run of each.
// Usage: conv_benchmark [runs]

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/schema/schema_generated.h"
#include "delegates/gpu/vulkan/kernels/conv.h"
#include "delegates/gpu/vulkan/testing/benchmark_timing.h"
#include "delegates/gpu/vulkan/testing/delegate_harness.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::model_tools::ModelEditor;
using ::orvanta::testdata::DataPath;
using ::orvanta::testdata::ReadFileOrEmpty;

template <typename Options>
tflite::BuiltinOptionsUnion Opts(Options o) {
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  return options;
}

std::vector<float> RandomFloats(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> values(count);
  for (float& v : values) v = dist(rng);
  return values;
}

// A pointwise convolution of `in` to `out_channels`, random weights.
std::string Pointwise(std::vector<int> in, int out_channels) {
  ModelEditor e;
  const int x = e.AddTensor("x", tflite::TensorType_FLOAT32, in);
  const int w = e.AddConstTensor("w", tflite::TensorType_FLOAT32,
                                 {out_channels, 1, 1, in[3]},
                                 RandomFloats(out_channels * in[3], 1));
  const int b =
      e.AddConstTensor("b", tflite::TensorType_FLOAT32, {out_channels},
                       RandomFloats(out_channels, 2));
  const int y = e.AddTensor("y", tflite::TensorType_FLOAT32,
                            {in[0], in[1], in[2], out_channels});
  tflite::Conv2DOptionsT o;
  o.padding = tflite::Padding_VALID;
  o.stride_w = o.stride_h = 1;
  o.dilation_w_factor = o.dilation_h_factor = 1;
  e.AddOperator(tflite::BuiltinOperator_CONV_2D, {x, w, b}, {y},
                Opts(std::move(o)));
  e.SetInputs({x});
  e.SetOutputs({y});
  return e.Serialize();
}

std::string FullyConnected(int inputs, int outputs) {
  ModelEditor e;
  const int x = e.AddTensor("x", tflite::TensorType_FLOAT32, {1, inputs});
  const int w = e.AddConstTensor("w", tflite::TensorType_FLOAT32,
                                 {outputs, inputs},
                                 RandomFloats(outputs * inputs, 3));
  const int b = e.AddConstTensor("b", tflite::TensorType_FLOAT32, {outputs},
                                 RandomFloats(outputs, 4));
  const int y = e.AddTensor("y", tflite::TensorType_FLOAT32, {1, outputs});
  e.AddOperator(tflite::BuiltinOperator_FULLY_CONNECTED, {x, w, b}, {y},
                Opts(tflite::FullyConnectedOptionsT()));
  e.SetInputs({x});
  e.SetOutputs({y});
  return e.Serialize();
}

// Kernel height and width, stride and input shape of a one-node model's
// (depthwise) convolution.
struct ConvShape {
  int kernel = 0, stride = 0;
  std::vector<int> input;
};

ConvShape ShapeOf(const std::string& one_node_model) {
  const tflite::Model* m = tflite::GetModel(one_node_model.data());
  const tflite::SubGraph* g = m->subgraphs()->Get(0);
  const tflite::Operator* op = g->operators()->Get(0);
  ConvShape shape;
  const tflite::Tensor* input = g->tensors()->Get(op->inputs()->Get(0));
  const tflite::Tensor* weights = g->tensors()->Get(op->inputs()->Get(1));
  shape.input.assign(input->shape()->begin(), input->shape()->end());
  shape.kernel = weights->shape()->Get(1);
  if (const auto* o = op->builtin_options_as_Conv2DOptions()) {
    shape.stride = o->stride_w();
  } else if (const auto* d = op->builtin_options_as_DepthwiseConv2DOptions()) {
    shape.stride = d->stride_w();
  }
  return shape;
}

// The first node of `op` with kernel `kernel` and stride `stride`, or an
// empty model.
TimingRow FindNode(const std::vector<oracle::NodeRun>& runs, const std::string& op,
             int kernel, int stride, const std::string& label,
             const NodeShader* shader) {
  for (const oracle::NodeRun& run : runs) {
    if (run.op != op) continue;
    const ConvShape s = ShapeOf(run.model);
    if (s.kernel != kernel || s.stride != stride) continue;
    return {absl::StrCat(label, " #", run.node, " ", s.input[1], "x",
                         s.input[2], "x", s.input[3]),
            run.model, shader};
  }
  return {absl::StrCat(label, " (not found)"), "", shader};
}

// The road's node shaders, the pointwise convolution made to compute one
// pixel per invocation: it sees a device that takes AMD's multiplier, with
// this device's limits.
class PointwiseOnePixel : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    if (ctx.op_type != "convolution_2d") {
      return inner_->GenerateCode(ctx, generated_code);
    }
    GpuInfo one_pixel = *ctx.gpu_info;
    one_pixel.vendor = GpuVendor::kAMD;
    GenerationContext forced{&one_pixel,       ctx.compiler_options,
                             ctx.op_type,      ctx.op_attr,
                             ctx.input_shapes, ctx.output_shapes};
    return pointwise_->GenerateCode(forced, generated_code);
  }

 private:
  const std::unique_ptr<NodeShader> inner_ = NewElementwiseMapNodeShader();
  const std::unique_ptr<NodeShader> pointwise_ = NewConvolution1x1NodeShader();
};

int Main(int argc, char** argv) {
  const int runs = RunsFromArgs(argc, argv);
  if (runs == 0) return 2;
  const std::string deeplab =
      ReadFileOrEmpty(DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      deeplab, DataPath("images/grace_hopper.bmp"), 127.5f, 127.5f);
  if (!inputs.ok()) {
    std::fprintf(stderr, "%s\n", inputs.status().ToString().c_str());
    return 1;
  }
  absl::StatusOr<std::vector<oracle::NodeRun>> nodes =
      oracle::CaptureNodes(deeplab, *inputs);
  if (!nodes.ok()) {
    std::fprintf(stderr, "%s\n", nodes.status().ToString().c_str());
    return 1;
  }

  const std::unique_ptr<NodeShader> road = NewElementwiseMapNodeShader();
  const PointwiseOnePixel one_pixel;
  const TimingRow first_pointwise =
      FindNode(*nodes, "CONV_2D", 1, 1, "deeplab 1x1 conv", road.get());
  const ConvShape pointwise_shape =
      first_pointwise.model.empty() ? ConvShape{1, 1, {1, 128, 128, 32}}
                                    : ShapeOf(first_pointwise.model);
  const int pointwise_out = 16;
  const std::vector<int> wide = {1, 128, 128, pointwise_shape.input[3]};
  const std::string wide_name = absl::StrCat(
      "1x1 conv 128x128x", wide[3], "->", pointwise_out);
  const std::vector<TimingRow> rows = {
      FindNode(*nodes, "CONV_2D", 3, 2, "deeplab 3x3 conv s2", road.get()),
      first_pointwise,
      {wide_name + " M=4", Pointwise(wide, pointwise_out), road.get()},
      {wide_name + " M=1", Pointwise(wide, pointwise_out), &one_pixel},
      FindNode(*nodes, "DEPTHWISE_CONV_2D", 3, 1, "deeplab dw 3x3 s1",
               road.get()),
      FindNode(*nodes, "DEPTHWISE_CONV_2D", 3, 2, "deeplab dw 3x3 s2",
               road.get()),
      {"fully connected 1280->1001", FullyConnected(1280, 1001), road.get()},
  };
  return PrintTimings(rows, runs);
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

int main(int argc, char** argv) {
  return tflite::gpu::vulkan::Main(argc, argv);
}
