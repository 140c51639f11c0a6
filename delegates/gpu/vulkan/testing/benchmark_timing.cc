#include "delegates/gpu/vulkan/testing/benchmark_timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "compat/tflite/c_api.h"
#include "delegates/gpu/vulkan/compiler.h"
#include "delegates/gpu/vulkan/gpu_info.h"
#include "delegates/gpu/vulkan/inference_context.h"
#include "delegates/gpu/vulkan/inference_context_builder.h"
#include "delegates/gpu/vulkan/tflite_vulkan_execution_environment.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_service.h"
#include "sorvane/testing/reexport.h"
#include "util/task/status_macros.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUps = 2;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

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

namespace {

std::string TimingCell(const absl::StatusOr<double>& ms) {
  char text[32];
  if (!ms.ok()) return "       -";
  std::snprintf(text, sizeof(text), "%8.3f", *ms);
  return text;
}

}  // namespace

int RunsFromArgs(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs >= 1]\n", argv[0]);
    return 0;
  }
  return runs;
}

int PrintTimings(const std::vector<TimingRow>& rows, int runs) {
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
  std::printf("%-40s %8s %8s %8s %8s   (median ms of %d runs)\n", "", "F32",
              "F16", "xnn1", "xnn4", runs);
  for (const TimingRow& row : rows) {
    if (row.model.empty()) {
      std::printf("%s\n", row.name.c_str());
      continue;
    }
    const absl::StatusOr<double> f32 =
        DelegateMedianMs(environment, row.model, *row.shader, false, runs);
    const absl::StatusOr<double> f16 =
        DelegateMedianMs(environment, row.model, *row.shader, true, runs);
    std::printf("%-40s %s %s %s %s\n", row.name.c_str(),
                TimingCell(f32).c_str(), TimingCell(f16).c_str(),
                TimingCell(XnnpackMedianMs(row.model, 1, runs)).c_str(),
                TimingCell(XnnpackMedianMs(row.model, 4, runs)).c_str());
    if (!f32.ok()) {
      std::fprintf(stderr, "%s\n", f32.status().ToString().c_str());
    }
  }
  return 0;
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
