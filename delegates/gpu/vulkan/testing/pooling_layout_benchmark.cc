// Times the pooling, mean, softmax and resize node shaders on the machine's
// Vulkan device at F32 and F16, beside the runtime with XNNPACK at 1 and 4
// threads, on one-operator models: deeplab's image-pooling average and its
// final bilinear resize at the model's shapes, a 1x64x64x32 mean by tiles
// beside the trivial loop (forced), softmax over 1001 channels and over
// 1x257x257x21, and a 3x3 max pool over 1x129x129x32. Prints the median ms
// per run of each.
// Usage: pooling_layout_benchmark [runs]

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "compat/tflite/schema/schema_generated.h"
#include "delegates/gpu/vulkan/kernels/mean.h"
#include "delegates/gpu/vulkan/testing/benchmark_timing.h"
#include "delegates/gpu/vulkan/testing/delegate_harness.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::model_tools::ModelEditor;
// Wraps a schema options table in the union that AddOperator takes. The table is moved into the
// union.
template <typename Options>
tflite::BuiltinOptionsUnion Opts(Options o) {
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  return options;
}

// Builds a one-operator model x -> op -> y, where `k` is the square filter size and `stride` is
// used for both axes. The caller supplies `out`, so it must match what the padding yields. For
// example, 33x33 with k=33, stride 1 and VALID gives 1x1, and 129x129 with k=3, stride 1 and SAME
// stays 129x129.
std::string Pool(tflite::BuiltinOperator op, std::vector<int> in, int k,
                 int stride, bool same, std::vector<int> out) {
  ModelEditor e;
  const int x = e.AddTensor("x", tflite::TensorType_FLOAT32, in);
  const int y = e.AddTensor("y", tflite::TensorType_FLOAT32, out);
  tflite::Pool2DOptionsT o;
  o.padding = same ? tflite::Padding_SAME : tflite::Padding_VALID;
  o.stride_w = o.stride_h = stride;
  o.filter_width = o.filter_height = k;
  e.AddOperator(op, {x}, {y}, Opts(std::move(o)));
  e.SetInputs({x});
  e.SetOutputs({y});
  return e.Serialize();
}

// Averages over axes 1 and 2 with keep_dims, so a 1x64x64x32 input gives a 1x1x1x32 output. `in`
// must have four entries, since in[0] and in[3] are read.
std::string Mean(std::vector<int> in) {
  ModelEditor e;
  const int x = e.AddTensor("x", tflite::TensorType_FLOAT32, in);
  const int axes = e.AddConstTensor("axes", tflite::TensorType_INT32, {2},
                                    std::vector<int32_t>{1, 2});
  const int y =
      e.AddTensor("y", tflite::TensorType_FLOAT32, {in[0], 1, 1, in[3]});
  tflite::ReducerOptionsT o;
  o.keep_dims = true;
  e.AddOperator(tflite::BuiltinOperator_MEAN, {x, axes}, {y},
                Opts(std::move(o)));
  e.SetInputs({x});
  e.SetOutputs({y});
  return e.Serialize();
}

// Softmax with beta 1, so the output shape equals the input shape.
std::string Softmax(std::vector<int> shape) {
  ModelEditor e;
  const int x = e.AddTensor("x", tflite::TensorType_FLOAT32, shape);
  const int y = e.AddTensor("y", tflite::TensorType_FLOAT32, shape);
  tflite::SoftmaxOptionsT o;
  o.beta = 1.0f;
  e.AddOperator(tflite::BuiltinOperator_SOFTMAX, {x}, {y}, Opts(std::move(o)));
  e.SetInputs({x});
  e.SetOutputs({y});
  return e.Serialize();
}

// The output batch is fixed at 1 whatever in[0] holds. The target size is the constant tensor {h,
// w}.
std::string ResizeBilinear(std::vector<int> in, int h, int w, bool align) {
  ModelEditor e;
  const int x = e.AddTensor("x", tflite::TensorType_FLOAT32, in);
  const int size = e.AddConstTensor("size", tflite::TensorType_INT32, {2},
                                    std::vector<int32_t>{h, w});
  const int y = e.AddTensor("y", tflite::TensorType_FLOAT32, {1, h, w, in[3]});
  tflite::ResizeBilinearOptionsT o;
  o.align_corners = align;
  e.AddOperator(tflite::BuiltinOperator_RESIZE_BILINEAR, {x, size}, {y},
                Opts(std::move(o)));
  e.SetInputs({x});
  e.SetOutputs({y});
  return e.Serialize();
}

// The node shaders of the test road, the mean forced to one variant.
class ForcedMean : public NodeShader {
 public:
  // `generate` replaces the wrapped shader's own choice of mean variant for every node whose op
  // type is "mean".
  explicit ForcedMean(
      std::function<void(const GenerationContext&, GeneratedCode*)> generate)
      : generate_(std::move(generate)) {}
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    // Only the exact op type string "mean" is diverted. Every other node goes to the inner shader
    // set.
    if (ctx.op_type == "mean") {
      generate_(ctx, generated_code);
      return absl::OkStatus();
    }
    return inner_->GenerateCode(ctx, generated_code);
  }

 private:
  const std::function<void(const GenerationContext&, GeneratedCode*)>
      generate_;
  // Each ForcedMean owns a separate inner shader set, created along with the object.
  const std::unique_ptr<NodeShader> inner_ = NewElementwiseMapNodeShader();
};

// RunsFromArgs returning 0 makes the program exit with code 2 before any timing is done.
int Main(int argc, char** argv) {
  const int runs = RunsFromArgs(argc, argv);
  if (runs == 0) return 2;
  const std::unique_ptr<NodeShader> road = NewElementwiseMapNodeShader();
  // The two forced shaders are locals of Main, so they outlive the PrintTimings call that holds
  // pointers to them.
  const ForcedMean tiled(GenerateTiledMean);
  const ForcedMean trivial(GenerateTrivialMean);
  // Each row is a label, a serialized model and the node shader to build it with. PrintTimings'
  // result becomes the exit code.
  return PrintTimings(
      {{"deeplab image pooling 1x33x33x320",
        Pool(tflite::BuiltinOperator_AVERAGE_POOL_2D, {1, 33, 33, 320}, 33, 1,
             false, {1, 1, 1, 320}),
        road.get()},
       {"deeplab resize 1x33x33x21 to 257x257",
        ResizeBilinear({1, 33, 33, 21}, 257, 257, true), road.get()},
       {"mean 1x64x64x32 tiled", Mean({1, 64, 64, 32}), &tiled},
       {"mean 1x64x64x32 trivial", Mean({1, 64, 64, 32}), &trivial},
       {"softmax 1x1x1x1001", Softmax({1, 1, 1, 1001}), road.get()},
       {"softmax 1x257x257x21", Softmax({1, 257, 257, 21}), road.get()},
       {"max pool 3x3 1x129x129x32",
        Pool(tflite::BuiltinOperator_MAX_POOL_2D, {1, 129, 129, 32}, 3, 1,
             true, {1, 129, 129, 32}),
        road.get()}},
      runs);
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

// Main sits in an anonymous namespace, so the entry point forwards to it by its full name.
int main(int argc, char** argv) {
  return tflite::gpu::vulkan::Main(argc, argv);
}
