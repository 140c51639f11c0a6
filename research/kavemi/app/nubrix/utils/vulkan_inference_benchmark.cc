// The segmentation model through the TFLite Vulkan delegate at F32 and F16,
// as "VulkanInferenceCalculator" Process in a graph and as its core alone,
// beside the engine's Vulkan roads and the runtime's CPU kernels, same
// input:
//   research_kavemi_app_nubrix_utils_vulkan_inference_benchmark
//       [model.tflite [image]]
// Per-inference median and p90 of 20 runs after 3 warm-ups, each run until
// the GPU has finished; and the calculator's Open.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/model.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "google/protobuf/text_format.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_status.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "research/kavemi/app/nubrix/utils/vulkan_delegate_model.h"
#include "research/kavemi/app/nubrix/utils/vulkan_tensor_io_for_test.h"
#include "sorvane/testing/engine_road.h"
#include "sorvane/testing/inference_timing.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::sorvane::testing::MsSince;
using ::sorvane::testing::PrintTimes;
using ::sorvane::testing::TimeRuns;
using ::sorvane::testing::Times;

// Width the label column is padded to in every printed row, through PrintTimes and the "%-*s" of
// the Open row, so labels up to this many characters line up.
constexpr int kColumn = 32;

// Returns once the GPU has run every compute task submitted before.
absl::Status WaitForGpu(orvanta::VulkanService& service) {
  const orvanta::VulkanContext& context = service.GetContext();
  // A pool of one holder is enough because this function records and submits a single task and
  // waits for it before returning.
  orvanta::VulkanTaskResourcePool pool(context, 1);
  orvanta::VulkanBatch batch(context, pool.AllocateResourceHolder());
  ASSIGN_OR_RETURN(orvanta::VulkanTask task,
                   batch.AllocateTask(orvanta::VulkanTaskType::kCompute));
  const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
  // The command buffer is begun and ended with nothing between. Vulkan needs it in the executable
  // state to be submitted, and keeping it empty keeps the wait's own GPU cost small.
  RETURN_IF_ERROR(orvanta::StatusFromVulkan(command_buffer.begin(
      vk::CommandBufferBeginInfo(), context.GetDispatch())));
  RETURN_IF_ERROR(
      orvanta::StatusFromVulkan(command_buffer.end(context.GetDispatch())));
  return service.GetTaskRunner().SubmitTaskAndWait(std::move(task));
}

// Times the VulkanDelegateModel with no graph around it. It parses the bytes and builds the
// delegate graph with the resolver that has no default delegates, the same fallback the calculator
// uses. It then creates the core at the asked precision and uploads the input once, outside the
// timed runs. Each timed run is Run followed by WaitForGpu, so the figure covers the GPU's work
// and not only the submission.
absl::StatusOr<Times> CoreTimes(orvanta::VulkanService& service,
                                const std::string& model, bool half,
                                const std::vector<float>& input) {
  std::unique_ptr<tflite::FlatBufferModel> flatbuffer =
      tflite::FlatBufferModel::BuildFromBuffer(model.data(), model.size());
  // BuildFromBuffer returns null on bytes that do not parse. The built model points into `model`'s
  // bytes, which outlive it here.
  if (flatbuffer == nullptr) return absl::InvalidArgumentError("Not a model");
  tflite::ops::builtin::BuiltinOpResolverWithoutDefaultDelegates resolver;
  ASSIGN_OR_RETURN(VulkanDelegateGraph graph,
                   BuildVulkanDelegateGraph(*flatbuffer, resolver));
  VulkanDelegateModel::Options options;
  options.allow_precision_loss = half;
  ASSIGN_OR_RETURN(
      std::unique_ptr<VulkanDelegateModel> core,
      VulkanDelegateModel::Create(service, std::move(graph), options));
  // Only the first model input is uploaded, and its shape comes from the core's specs rather than
  // from the file's dims, so this row suits single-input models.
  ASSIGN_OR_RETURN(
      VulkanTensor tensor,
      UploadVulkanTensor(service, core->input_specs()[0].shape, input));
  return TimeRuns([&]() -> absl::Status {
    // The outputs are dropped; only whether Run succeeded counts.
    RETURN_IF_ERROR(core->Run({tensor}).status());
    return WaitForGpu(service);
  });
}

// The calculator in a graph of its own; `open_ms` receives the graph's
// start, which is the node's Open.
absl::StatusOr<Times> CalculatorTimes(
    const std::shared_ptr<orvanta::VulkanService>& service,
    const std::string& model_path, bool half, const tflite::gpu::BHWC& shape,
    const std::vector<float>& input, double* open_ms) {
  kavemi::CalculatorGraphConfig config;
  // One node between the graph input "in" and the observed "out". The model path is spliced
  // between the quotes as it stands, and `half` becomes the allow_precision_loss that CoreTimes
  // sets directly, so both rows of one precision compare like for like.
  const std::string
      text =
          absl::
              StrCat(
                  R"pb(input_stream: "in"
                       node { calculator: "VulkanInferenceCalculator"
                              input_stream: "VULKAN_TENSORS:in"
                              output_stream: "VULKAN_TENSORS:out"
                              options {
                                [kavemi.InferenceCalculatorOptions.ext] {
                                  model_path: ")pb",
                  model_path,
                  R"pb(" delegate { gpu { allow_precision_loss: )pb",
                  half ? "true" : "false", R"pb(}
                                                } } } })pb");
  if (!google::protobuf::TextFormat::ParseFromString(text, &config)) {
    return absl::InternalError("Bad graph text");
  }
  orvanta::CalculatorGraph graph;
  RETURN_IF_ERROR(graph.Initialize(config));
  int outputs = 0;
  // Counts output packets; each timed run checks that the count grew by exactly one.
  RETURN_IF_ERROR(graph.ObserveOutputStream("out", [&](const auto&) {
    ++outputs;
    return absl::OkStatus();
  }));
  // The service must be set before StartRun, because the node asks for kVulkanService in Open. It
  // is the same service the tensor below is uploaded with and CoreTimes uses.
  RETURN_IF_ERROR(graph.SetServicePacket(
      orvanta::kVulkanService,
      orvanta::MakePacket<std::shared_ptr<orvanta::VulkanService>>(service)));
  const auto start = std::chrono::steady_clock::now();
  // WaitUntilIdle returns only after the node's Open has finished, so the figure includes parsing
  // the model and compiling the delegate.
  RETURN_IF_ERROR(graph.StartRun({}));
  RETURN_IF_ERROR(graph.WaitUntilIdle());
  *open_ms = MsSince(start);
  ASSIGN_OR_RETURN(VulkanTensor tensor,
                   UploadVulkanTensor(*service, shape, input));
  // Packets on one stream need increasing timestamps; counting from 0 across warm-ups and runs
  // gives 0, 1, 2 and so on.
  int64_t timestamp = 0;
  absl::StatusOr<Times> times = TimeRuns([&]() -> absl::Status {
    const int before = outputs;
    RETURN_IF_ERROR(graph.AddPacketToInputStream(
        "in", orvanta::MakePacket<std::vector<VulkanTensor>>(
                  std::vector<VulkanTensor>{tensor})
                  .At(orvanta::Timestamp(timestamp++))));
    RETURN_IF_ERROR(graph.WaitUntilIdle());
    // If the graph went idle without a new output, Process sent nothing for this frame, and the
    // run fails instead of timing nothing.
    if (outputs != before + 1) return absl::InternalError("No output");
    return WaitForGpu(*service);
  });
  // Closing happens after timing, so teardown is not counted. A failure while closing or waiting
  // is returned in place of the times.
  RETURN_IF_ERROR(graph.CloseAllPacketSources());
  RETURN_IF_ERROR(graph.WaitUntilDone());
  return times;
}

int Main(int argc, char** argv) {
  const std::optional<sorvane::testing::BenchmarkInput> loaded =
      sorvane::testing::ReadBenchmarkInput(argc, argv);
  if (!loaded) return 1;
  const std::string& model_path = loaded->model_path;
  const std::string& model = loaded->model;
  const oracle::Tensors& images = loaded->inputs;
  // Only the first input tensor feeds the Vulkan rows; the engine roads and CPU rows take the
  // whole set.
  const std::vector<int>& dims = images[0].shape;
  if (dims.size() != 4) {
    std::fprintf(stderr, "The model's input is not BHWC\n");
    return 1;
  }
  const tflite::gpu::BHWC shape(dims[0], dims[1], dims[2], dims[3]);
  std::vector<float> input(images[0].bytes.size() / sizeof(float));
  // memcpy into a float vector instead of casting the byte buffer makes no assumption about its
  // alignment.
  std::memcpy(input.data(), images[0].bytes.data(), images[0].bytes.size());

  absl::StatusOr<std::unique_ptr<orvanta::VulkanContext>> context =
      orvanta::VulkanContextBuilder().Build();
  if (!context.ok()) {
    std::fprintf(stderr, "%s\n", context.status().ToString().c_str());
    return 1;
  }
  absl::StatusOr<std::unique_ptr<orvanta::VulkanService>> created =
      orvanta::VulkanService::Create(**context);
  if (!created.ok()) {
    std::fprintf(stderr, "%s\n", created.status().ToString().c_str());
    return 1;
  }
  // Converted to shared_ptr because the graph's service packet holds one; the core rows borrow the
  // same object.
  std::shared_ptr<orvanta::VulkanService> service = *std::move(created);

  std::printf("%s, %d runs after %d warm-ups, ms per inference\n",
              model_path.c_str(), sorvane::testing::kRuns,
              sorvane::testing::kWarmUps);
  // F32 first, then F16. Each precision builds its own graph and its own core.
  for (const bool half : {false, true}) {
    const char* precision = half ? "F16" : "F32";
    double open_ms = 0;
    PrintTimes(
        absl::StrCat("calculator Process, ", precision).c_str(),
        CalculatorTimes(service, model_path, half, shape, input, &open_ms),
        kColumn);
    std::printf("%-*s %.1f ms\n", kColumn,
                absl::StrCat("calculator Open, ", precision).c_str(), open_ms);
    PrintTimes(absl::StrCat("core alone, ", precision).c_str(),
               CoreTimes(*service, model, half, input), kColumn);
  }
  // Drops this function's reference to the Vulkan service before the engine roads and CPU rows.
  // The graphs built above are already gone, so no device work of the calculator overlaps them.
  service.reset();
  for (const sorvane::testing::EngineRoadOptions& options :
       {sorvane::testing::EngineRoadOptions{
            "engine_vulkan_f32", sorvane::CalculationsPrecision::F32},
        sorvane::testing::EngineRoadOptions{
            "engine_vulkan_f16", sorvane::CalculationsPrecision::F16}}) {
    sorvane::testing::EngineRoad road(options);
    // The placeholder is overwritten on every branch below.
    absl::StatusOr<Times> times = absl::UnknownError("not run");
    if (absl::Status prepared = road.Prepare(model); !prepared.ok()) {
      times = prepared;
    } else if (absl::StatusOr<oracle::Tensors> set =
                   road.RunPrepared(images, 0);
               !set.ok()) {
      times = set.status();
    } else {
      times = TimeRuns([&] { return road.Replay(); });
    }
    PrintTimes(options.name.c_str(), times, kColumn);
  }
  // The two CPU rows differ in thread count and in the last argument, and are labelled plain cpu
  // and xnnpack.
  PrintTimes("cpu, 1 thread",
             sorvane::testing::CpuTimes(model, images, 1, false), kColumn);
  PrintTimes("xnnpack, 4 threads",
             sorvane::testing::CpuTimes(model, images, 4, true), kColumn);
  return 0;
}

}  // namespace
}  // namespace kavemi::nubrix

int main(int argc, char** argv) { return kavemi::nubrix::Main(argc, argv); }
