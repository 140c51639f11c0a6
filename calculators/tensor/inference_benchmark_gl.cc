// The "gl" mode of the inference benchmark: deeplab through a one-node graph
// of each GL inference calculator on GPU resources of a host context of its
// own, timing Open (graph start until idle) and Process (one packet until
// idle, after a warm-up packet).

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/calculator_graph.h"
#include "framework/formats/tensor.h"
#include "google/protobuf/text_format.h"
#include "gpu/gpu_resources.h"
#include "gpu/host_context_for_test.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Builds a one-node graph around `calculator` with the OpenGL GPU delegate and prints the Open
// time and the mean Process time over `invocations`. The first failing step's status is returned.
absl::Status BenchGlCalculator(const std::string& calculator,
                               const std::string& model,
                               std::shared_ptr<GpuResources> resources,
                               int invocations) {
  const std::string text = absl::StrCat(
      "input_stream: \"in\" output_stream: \"out\" node { calculator: \"",
      calculator,
      "\" input_stream: \"TENSORS:in\" output_stream: \"TENSORS:out\" "
      "options { [kavemi.InferenceCalculatorOptions.ext] { model_path: \"",
      model,
      "\" delegate { gpu { use_advanced_gpu_api: true api: OPENGL } } } } }");
  kavemi::CalculatorGraphConfig config;
  if (!google::protobuf::TextFormat::ParseFromString(text, &config)) {
    return absl::InternalError("graph text");
  }
  CalculatorGraph graph;
  RETURN_IF_ERROR(graph.Initialize(config));
  // The resources are set after Initialize and before StartRun, so the node opens on the caller's
  // GPU context.
  RETURN_IF_ERROR(graph.SetGpuResources(resources));
  // Each output packet is accepted and thrown away; only the timing is kept.
  RETURN_IF_ERROR(graph.ObserveOutputStream(
      "out", [](const Packet&) { return absl::OkStatus(); }));
  // Open time spans StartRun and WaitUntilIdle, so it includes the node's Open, where the model
  // and delegate are set up.
  const absl::Time open_start = absl::Now();
  RETURN_IF_ERROR(graph.StartRun({}));
  RETURN_IF_ERROR(graph.WaitUntilIdle());
  const double open_ms = absl::ToDoubleMilliseconds(absl::Now() - open_start);
  absl::Duration process;
  // Runs invocations + 1 times. Run i == 0 is not summed; with invocations = 10, timestamps 0 to
  // 10 are sent and 10 durations are added.
  for (int i = 0; i <= invocations; ++i) {
    std::vector<Tensor> inputs;
    inputs.emplace_back(Tensor::ElementType::kFloat32,
                        Tensor::Shape{1, 257, 257, 3});
    {
      // The write view lives only in this block, so it is released before the tensor moves into
      // the packet.
      auto view = inputs[0].GetCpuWriteView();
      // The input is all zeros: 1 * 257 * 257 * 3 floats of 4 bytes each is 792588 bytes.
      std::memset(view.buffer<char>(), 0, inputs[0].bytes());
    }
    const absl::Time start = absl::Now();
    RETURN_IF_ERROR(graph.AddPacketToInputStream(
        "in",
        MakePacket<std::vector<Tensor>>(std::move(inputs)).At(Timestamp(i))));
    // Waiting for idle makes each measured interval cover a whole inference.
    RETURN_IF_ERROR(graph.WaitUntilIdle());
    if (i > 0) process += absl::Now() - start;  // i == 0: warm-up
  }
  RETURN_IF_ERROR(graph.CloseAllPacketSources());
  RETURN_IF_ERROR(graph.WaitUntilDone());
  std::printf("%-36s %-30s Open %9.1f ms  Process %8.1f ms\n",
              "deeplabv3_257_mv_gpu.tflite", calculator.c_str(), open_ms,
              absl::ToDoubleMilliseconds(process) / invocations);
  return absl::OkStatus();
}

}  // namespace

// Returns 1 when the host context or the GPU resources cannot be made. Otherwise it returns the
// number of calculators that failed, 0 to 2.
int BenchGlCalculators(const std::string& models, int invocations) {
  HostContextForTest host;
  if (!host.ok()) return 1;
  absl::StatusOr<std::shared_ptr<GpuResources>> resources =
      GpuResources::Create(host.context());
  if (!resources.ok()) {
    std::fprintf(stderr, "%s\n", resources.status().ToString().c_str());
    return 1;
  }
  int failures = 0;
  // Each calculator gets its own graph on the same resources; an error in one is printed and the
  // other still runs.
  for (const char* calculator :
       {"InferenceCalculatorGl", "InferenceCalculatorGlAdvanced"}) {
    // `models` is prefixed as is, so it needs its trailing separator: "m/" gives
    // "m/deeplabv3_257_mv_gpu.tflite".
    const absl::Status status =
        BenchGlCalculator(calculator, models + "deeplabv3_257_mv_gpu.tflite",
                          *resources, invocations);
    if (!status.ok()) {
      std::fprintf(stderr, "%s: %s\n", calculator, status.ToString().c_str());
      ++failures;
    }
  }
  return failures;
}

}  // namespace orvanta
