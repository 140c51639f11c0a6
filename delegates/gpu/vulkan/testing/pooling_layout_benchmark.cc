// Times the pooling, mean, softmax and resize node shaders on the machine's
// Vulkan device at F32 and F16, beside the runtime with XNNPACK at 1 and 4
// threads, on one-operator models: deeplab's image-pooling average and its
// final bilinear resize at the model's shapes, a 1x64x64x32 mean by tiles
// beside the trivial loop (forced), softmax over 1001 channels and over
// 1x257x257x21, and a 3x3 max pool over 1x129x129x32. Prints the median ms
// per run of each.
// Usage: pooling_layout_benchmark [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/schema/schema_generated.h"
#include "delegates/gpu/vulkan/compiler.h"
#include "delegates/gpu/vulkan/gpu_info.h"
#include "delegates/gpu/vulkan/inference_context.h"
#include "delegates/gpu/vulkan/inference_context_builder.h"
#include "delegates/gpu/vulkan/kernels/mean.h"
#include "delegates/gpu/vulkan/testing/delegate_harness.h"
#include "delegates/gpu/vulkan/tflite_vulkan_execution_environment.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_service.h"
#include "sorvane/testing/reexport.h"
#include "tools/engine_oracle/oracle.h"
#include "tools/model_editor.h"
#include "util/task/status_macros.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::model_tools::ModelEditor;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUps = 2;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

template <typename Options>
tflite::BuiltinOptionsUnion Opts(Options o) {
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  return options;
}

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
  explicit ForcedMean(
      std::function<void(const GenerationContext&, GeneratedCode*)> generate)
      : generate_(std::move(generate)) {}
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    if (ctx.op_type == "mean") {
      generate_(ctx, generated_code);
      return absl::OkStatus();
    }
    return inner_->GenerateCode(ctx, generated_code);
  }

 private:
  const std::function<void(const GenerationContext&, GeneratedCode*)>
      generate_;
  const std::unique_ptr<NodeShader> inner_ = NewElementwiseMapNodeShader();
};

// The median ms of a run of `model` through the delegate's steps.
absl::StatusOr<double> DelegateMedianMs(ExecutionEnvironment& environment,
                                        const std::string& model,
                                        const NodeShader& shader, bool half,
                                        int runs) {
  GraphFloat32 graph;
  RETURN_IF_ERROR(
      ::sorvane::testing::ImportModel(model, /*fusions=*/true, &graph));
  absl::flat_hash_set<int> io;
  std::unordered_set<int> tflite_io;
  for (const Value* value : graph.inputs()) {
    io.insert(static_cast<int>(value->id));
    tflite_io.insert(static_cast<int>(value->tensor.ref));
  }
  for (const Value* value : graph.outputs()) {
    io.insert(static_cast<int>(value->id));
    tflite_io.insert(static_cast<int>(value->tensor.ref));
  }
  GpuInfo gpu_info;
  RETURN_IF_ERROR(RequestGpuInfo(environment, &gpu_info));
  RETURN_IF_ERROR(ApplyModelTransforms(graph));
  CompilationOptions options;
  options.allow_precision_loss = half;
  options.fuse_operations = true;
  options.fuse_auto_input = true;
  options.push_constant_parameters = true;
  const RuntimeOptions runtime_options;
  std::unique_ptr<InferenceContextBuilder> builder =
      NewInferenceContextBuilder(runtime_options, environment, gpu_info, io);
  RETURN_IF_ERROR(NewCompiler(&shader, &gpu_info, options)
                      ->Compile(graph, tflite_io, [&](ShaderCode code) {
                        return builder->AddShader("node", std::move(code));
                      }));
  std::unique_ptr<InferenceContext> context;
  RETURN_IF_ERROR(builder->Build(&context, nullptr));
  RETURN_IF_ERROR(context->Prepare());
  std::vector<double> ms;
  for (int r = 0; r < kWarmUps + runs; ++r) {
    const Clock::time_point start = Clock::now();
    RETURN_IF_ERROR(context->Execute());
    RETURN_IF_ERROR(context->WaitIdle());
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    if (r >= kWarmUps) ms.push_back(took.count());
  }
  return Median(ms);
}

absl::StatusOr<double> XnnpackMedianMs(const std::string& model, int threads,
                                       int runs) {
  // Zeroed room behind the options, as the oracle's XNNPACK road keeps.
  struct {
    TfLiteXNNPackDelegateOptions options;
    void* reserved[4];
  } padded = {};
  padded.options = TfLiteXNNPackDelegateOptionsDefault();
  padded.options.num_threads = threads;
  std::unique_ptr<TfLiteDelegate, void (*)(TfLiteDelegate*)> delegate(
      TfLiteXNNPackDelegateCreate(&padded.options), TfLiteXNNPackDelegateDelete);
  std::unique_ptr<TfLiteModel, void (*)(TfLiteModel*)> m(
      TfLiteModelCreate(model.data(), model.size()), TfLiteModelDelete);
  std::unique_ptr<TfLiteInterpreterOptions, void (*)(TfLiteInterpreterOptions*)>
      options(TfLiteInterpreterOptionsCreate(), TfLiteInterpreterOptionsDelete);
  if (delegate == nullptr || m == nullptr || options == nullptr) {
    return absl::InternalError("The runtime or its XNNPACK delegate failed");
  }
  TfLiteInterpreterOptionsSetNumThreads(options.get(), threads);
  TfLiteInterpreterOptionsAddDelegate(options.get(), delegate.get());
  std::unique_ptr<TfLiteInterpreter, void (*)(TfLiteInterpreter*)> interpreter(
      TfLiteInterpreterCreate(m.get(), options.get()), TfLiteInterpreterDelete);
  if (interpreter == nullptr ||
      TfLiteInterpreterAllocateTensors(interpreter.get()) != kTfLiteOk) {
    return absl::InternalError("The runtime could not build the model");
  }
  std::vector<double> ms;
  for (int r = 0; r < kWarmUps + runs; ++r) {
    const Clock::time_point start = Clock::now();
    if (TfLiteInterpreterInvoke(interpreter.get()) != kTfLiteOk) {
      return absl::InternalError("The model failed to run");
    }
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    if (r >= kWarmUps) ms.push_back(took.count());
  }
  return Median(ms);
}

std::string Cell(const absl::StatusOr<double>& ms) {
  char text[32];
  if (!ms.ok()) return "       -";
  std::snprintf(text, sizeof(text), "%8.3f", *ms);
  return text;
}

int Main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs >= 1]\n", argv[0]);
    return 2;
  }
  absl::StatusOr<std::unique_ptr<orvanta::VulkanContext>> context =
      orvanta::VulkanContextBuilder().Build();
  if (!context.ok()) {
    std::fprintf(stderr, "%s\n", context.status().ToString().c_str());
    return 1;
  }
  absl::StatusOr<std::unique_ptr<orvanta::VulkanService>> service =
      orvanta::VulkanService::Create(**context);
  if (!service.ok()) {
    std::fprintf(stderr, "%s\n", service.status().ToString().c_str());
    return 1;
  }
  hobrim_vandrix::TFLiteVulkanExecutionEnvironmentImpl environment(
      service->get());
  const std::unique_ptr<NodeShader> road = NewElementwiseMapNodeShader();
  const ForcedMean tiled(GenerateTiledMean);
  const ForcedMean trivial(GenerateTrivialMean);
  struct Row {
    const char* name;
    std::string model;
    const NodeShader* shader;
  };
  const Row rows[] = {
      {"deeplab image pooling 1x33x33x320",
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
       road.get()},
  };
  std::printf("%-38s %8s %8s %8s %8s   (median ms of %d runs)\n", "", "F32",
              "F16", "xnn1", "xnn4", runs);
  for (const Row& row : rows) {
    const absl::StatusOr<double> f32 =
        DelegateMedianMs(environment, row.model, *row.shader, false, runs);
    const absl::StatusOr<double> f16 =
        DelegateMedianMs(environment, row.model, *row.shader, true, runs);
    std::printf("%-38s %s %s %s %s\n", row.name, Cell(f32).c_str(),
                Cell(f16).c_str(), Cell(XnnpackMedianMs(row.model, 1, runs)).c_str(),
                Cell(XnnpackMedianMs(row.model, 4, runs)).c_str());
    if (!f32.ok()) std::fprintf(stderr, "%s\n", f32.status().ToString().c_str());
  }
  return 0;
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

int main(int argc, char** argv) {
  return tflite::gpu::vulkan::Main(argc, argv);
}
