/*
 * Shared timing helpers for the Vulkan delegate benchmarks. They open one Vulkan device and time a
 * serialized model in two ways: through the delegate's import, compile and build steps, or through
 * the runtime's interpreter with XNNPACK or with custom CPU kernels. The medians are printed as
 * fixed-width table cells. Each timer does two untimed warm-ups, then `runs` timed runs, and
 * reports the median in ms. PrintTimings opens the device once and reuses its environment for
 * every row. Each delegate timing builds its own context, and each runtime timing builds its own
 * interpreter.
 */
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
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/gpu/convert.h"
#include "compat/tflite/schema/schema_generated.h"
#include "delegates/gpu/vulkan/compiler.h"
#include "delegates/gpu/vulkan/gpu_info.h"
#include "delegates/gpu/vulkan/inference_context.h"
#include "delegates/gpu/vulkan/inference_context_builder.h"
#include "delegates/gpu/vulkan/testing/graph_buffer.h"
#include "delegates/gpu/vulkan/tflite_vulkan_execution_environment.h"
#include "sorvane/testing/reexport.h"
#include "util/task/status_macros.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using Clock = std::chrono::steady_clock;

// Runs executed before measuring, so the first executions stay out of the median; with runs = 10
// each timer executes 12 times and keeps the last 10.
constexpr int kWarmUps = 2;

// Takes the element at index size/2 of the sorted copy, with no averaging: for 3 values the middle
// one, for 10 values the sixth smallest. An empty list gives 0.0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// The input tensors of a model the importer took, in order.
std::vector<int> ModelInputTensors(const std::string& model) {
  // Reads the flat buffer in place and takes subgraph 0's input list; DelegateMedianMs uses
  // positions in this list to match each graph input to its vector in ModelInputs.
  const tflite::Model* flat = tflite::GetModel(model.data());
  const auto* inputs = flat->subgraphs()->Get(0)->inputs();
  return std::vector<int>(inputs->begin(), inputs->end());
}

}  // namespace

// Builds in dependency order: context, then the service on it, then the environment on the
// service's pointer, then the GPU description. A failing step returns its status and frees the
// partly filled device. As members, the three are destroyed in reverse declaration order,
// environment first.
absl::StatusOr<std::unique_ptr<VulkanDevice>> OpenVulkanDevice() {
  auto device = std::make_unique<VulkanDevice>();
  ASSIGN_OR_RETURN(device->context, orvanta::VulkanContextBuilder().Build());
  ASSIGN_OR_RETURN(device->service,
                   orvanta::VulkanService::Create(*device->context));
  device->environment =
      std::make_unique<hobrim_vandrix::TFLiteVulkanExecutionEnvironmentImpl>(
          device->service.get());
  RETURN_IF_ERROR(RequestGpuInfo(*device->environment, &device->gpu_info));
  return device;
}

GraphIo GraphIoOf(const GraphFloat32& graph) {
  GraphIo io;
  // Inputs and outputs go into the same two sets, so a value that is both appears once; `values`
  // holds graph value ids and `tensors` the model tensor indices they came from.
  for (const auto& values : {graph.inputs(), graph.outputs()}) {
    for (const Value* value : values) {
      io.values.insert(static_cast<int>(value->id));
      io.tensors.insert(static_cast<int>(value->tensor.ref));
    }
  }
  return io;
}

absl::StatusOr<double> DelegateMedianMs(ExecutionEnvironment& environment,
                                        const std::string& model,
                                        const NodeShader& shader, bool half,
                                        int runs, const ModelInputs& inputs) {
  GraphFloat32 graph;
  RETURN_IF_ERROR(
      ::sorvane::testing::ImportModel(model, /*fusions=*/true, &graph));
  const GraphIo io = GraphIoOf(graph);
  GpuInfo gpu_info;
  RETURN_IF_ERROR(RequestGpuInfo(environment, &gpu_info));
  RETURN_IF_ERROR(ApplyModelTransforms(graph));
  CompilationOptions options;
  // Only precision loss follows `half`; the fusion and push-constant options are fixed, so F32 and
  // F16 rows differ in nothing else.
  options.allow_precision_loss = half;
  options.fuse_operations = true;
  options.fuse_auto_input = true;
  options.push_constant_parameters = true;
  const RuntimeOptions runtime_options;
  std::unique_ptr<InferenceContextBuilder> builder = NewInferenceContextBuilder(
      runtime_options, environment, gpu_info, io.values);
  RETURN_IF_ERROR(NewCompiler(&shader, &gpu_info, options)
                      ->Compile(graph, io.tensors, [&](ShaderCode code) {
                        return builder->AddShader("node", std::move(code));
                      }));
  std::unique_ptr<InferenceContext> context;
  RETURN_IF_ERROR(builder->Build(&context, nullptr));
  if (!inputs.empty()) {
    const std::vector<int> tensors = ModelInputTensors(model);
    // Only the count is checked here. Example: a model with inputs [image, matrix] given one
    // vector fails with "The model takes 2 inputs, 1 given".
    if (tensors.size() != inputs.size()) {
      return absl::InvalidArgumentError(
          absl::StrCat("The model takes ", tensors.size(), " inputs, ",
                       inputs.size(), " given"));
    }
    // The model tensor each graph input was imported from picks, by its index in `tensors`, the
    // vector to write. An input with no such tensor, or with no buffer in the built context, is
    // skipped.
    for (const Value* value : graph.inputs()) {
      const auto it =
          std::find(tensors.begin(), tensors.end(), value->tensor.ref);
      const vk::Buffer* buffer =
          context->graph_object_manager()->FindBuffer(value->id);
      if (it == tensors.end() || buffer == nullptr) continue;
      const std::vector<float>& floats = inputs[it - tensors.begin()];
      // The buffer is laid out as PHWC4, so the floats are converted into a vector sized for that
      // layout before being written with the tensor's data type.
      std::vector<float> phwc4(GetElementsSizeForPHWC4(value->tensor.shape));
      RETURN_IF_ERROR(
          ConvertToPHWC4(floats, value->tensor.shape, absl::MakeSpan(phwc4)));
      RETURN_IF_ERROR(
          WriteGraphBuffer(environment, *buffer, value->tensor.type, phwc4));
    }
  }
  RETURN_IF_ERROR(context->Prepare());
  std::vector<double> ms;
  for (int r = 0; r < kWarmUps + runs; ++r) {
    const Clock::time_point start = Clock::now();
    // WaitIdle is inside the timed span, so each sample covers the GPU finishing the work, not
    // only its submission.
    RETURN_IF_ERROR(context->Execute());
    RETURN_IF_ERROR(context->WaitIdle());
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    if (r >= kWarmUps) ms.push_back(took.count());
  }
  return Median(ms);
}

namespace {

// The median ms of an invocation of `model` on the runtime at `threads`,
// with `delegate` if given and `custom` kernels.
absl::StatusOr<double> RuntimeMedianMs(const std::string& model, int threads,
                                       TfLiteDelegate* delegate,
                                       const std::vector<CustomKernel>& custom,
                                       const ModelInputs& inputs, int runs) {
  // Each handle carries its C delete function; the interpreter, declared last, is destroyed before
  // the options and the model on every return path.
  std::unique_ptr<TfLiteModel, void (*)(TfLiteModel*)> m(
      TfLiteModelCreate(model.data(), model.size()), TfLiteModelDelete);
  std::unique_ptr<TfLiteInterpreterOptions, void (*)(TfLiteInterpreterOptions*)>
      options(TfLiteInterpreterOptionsCreate(), TfLiteInterpreterOptionsDelete);
  if (m == nullptr || options == nullptr) {
    return absl::InternalError("The runtime refused the model");
  }
  TfLiteInterpreterOptionsSetNumThreads(options.get(), threads);
  for (const CustomKernel& kernel : custom) {
    // The same version is given as both bounds, so each custom operator is matched at exactly the
    // version of its CustomKernel entry.
    TfLiteInterpreterOptionsAddCustomOp(options.get(), kernel.name,
                                        kernel.registration, kernel.version,
                                        kernel.version);
  }
  if (delegate != nullptr) {
    TfLiteInterpreterOptionsAddDelegate(options.get(), delegate);
  }
  std::unique_ptr<TfLiteInterpreter, void (*)(TfLiteInterpreter*)> interpreter(
      TfLiteInterpreterCreate(m.get(), options.get()), TfLiteInterpreterDelete);
  // Tensors must be allocated before inputs can be written or the model invoked.
  if (interpreter == nullptr ||
      TfLiteInterpreterAllocateTensors(interpreter.get()) != kTfLiteOk) {
    return absl::InternalError("The runtime could not build the model");
  }
  // Inputs are written by position, the i-th vector to the model's i-th input. A null tensor or a
  // refused copy returns InvalidArgument naming the index.
  for (size_t i = 0; i < inputs.size(); ++i) {
    TfLiteTensor* tensor =
        TfLiteInterpreterGetInputTensor(interpreter.get(), static_cast<int>(i));
    if (tensor == nullptr ||
        TfLiteTensorCopyFromBuffer(tensor, inputs[i].data(),
                                   inputs[i].size() * sizeof(float)) !=
            kTfLiteOk) {
      return absl::InvalidArgumentError(
          absl::StrCat("Input ", i, " does not fit the model"));
    }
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

}  // namespace

absl::StatusOr<double> XnnpackMedianMs(const std::string& model, int threads,
                                       int runs) {
  // Zeroed room behind the options, as the oracle's XNNPACK road keeps.
  struct {
    TfLiteXNNPackDelegateOptions options;
    void* reserved[4];
  } padded = {};
  // Only the options member is overwritten; the reserved pointers stay zero from the `= {}` above.
  padded.options = TfLiteXNNPackDelegateOptionsDefault();
  padded.options.num_threads = threads;
  std::unique_ptr<TfLiteDelegate, void (*)(TfLiteDelegate*)> delegate(
      TfLiteXNNPackDelegateCreate(&padded.options),
      TfLiteXNNPackDelegateDelete);
  if (delegate == nullptr) {
    return absl::InternalError("The XNNPACK delegate failed");
  }
  // No custom kernels and no inputs, so the model runs on whatever its input tensors hold after
  // allocation.
  return RuntimeMedianMs(model, threads, delegate.get(), {}, {}, runs);
}

absl::StatusOr<double> CpuMedianMs(const std::string& model,
                                   const std::vector<CustomKernel>& custom,
                                   const ModelInputs& inputs, int runs) {
  return RuntimeMedianMs(model, 1, nullptr, custom, inputs, runs);
}

std::string TimingCell(const absl::StatusOr<double>& ms) {
  char text[32];
  // A failed timing prints seven spaces and a dash, eight characters like a number cell, so the
  // columns stay aligned.
  if (!ms.ok()) return "       -";
  // Example: 1.23456 ms becomes "   1.235".
  std::snprintf(text, sizeof(text), "%8.3f", *ms);
  return text;
}

int RunsFromArgs(int argc, char** argv) {
  // atoi gives 0 for a non-numeric argument, so "abc" is handled like "0" or "-3": usage is
  // printed and 0 returned, which callers treat as a signal to exit.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs >= 1]\n", argv[0]);
    return 0;
  }
  return runs;
}

int PrintTimings(const std::vector<TimingRow>& rows, int runs) {
  absl::StatusOr<std::unique_ptr<VulkanDevice>> device = OpenVulkanDevice();
  if (!device.ok()) {
    std::fprintf(stderr, "%s\n", device.status().ToString().c_str());
    return 1;
  }
  ExecutionEnvironment& environment = *(*device)->environment;
  std::printf("%-40s %8s %8s %8s %8s   (median ms of %d runs)\n", "", "F32",
              "F16", "xnn1", "xnn4", runs);
  for (const TimingRow& row : rows) {
    // A row without a model prints its name alone, as a heading between groups.
    if (row.model.empty()) {
      std::printf("%s\n", row.name.c_str());
      continue;
    }
    // Each row is imported, compiled and timed anew for F32 and then F16; the XNNPACK cells are
    // timed inside the print call at 1 and 4 threads.
    const absl::StatusOr<double> f32 =
        DelegateMedianMs(environment, row.model, *row.shader, false, runs);
    const absl::StatusOr<double> f16 =
        DelegateMedianMs(environment, row.model, *row.shader, true, runs);
    std::printf("%-40s %s %s %s %s\n", row.name.c_str(),
                TimingCell(f32).c_str(), TimingCell(f16).c_str(),
                TimingCell(XnnpackMedianMs(row.model, 1, runs)).c_str(),
                TimingCell(XnnpackMedianMs(row.model, 4, runs)).c_str());
    // Only the F32 error is written to stderr; other failures show just as dashes.
    if (!f32.ok()) {
      std::fprintf(stderr, "%s\n", f32.status().ToString().c_str());
    }
  }
  // Returns 0 even when rows failed; only a device that cannot be opened gives 1.
  return 0;
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
