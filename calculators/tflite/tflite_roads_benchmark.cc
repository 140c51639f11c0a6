// Per-frame times of the older TensorFlow Lite nodes' roads on the graph
// runtime:
//   calculators_tflite_roads_benchmark
// the converter on the test portrait cut to 256 x 256, on the GPU
// ("IMAGE_GPU" to "TENSORS_GPU") and the CPU ("IMAGE" to "TENSORS"); the
// light-model stand-in on the GL delegate ("TENSORS_GPU" in, "TENSORS" out)
// and the CPU kernels ("TENSORS"). Median and p90 of the runs after the
// warm-ups; a frame is one packet fed until the graph is idle, and GPU rows
// wait for the GPU (glFinish) inside each frame.

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "calculators/tflite/gl_buffers_packet.h"
#include "calculators/tflite/tflite_tensors_packet.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_context.h"
#include "gpu/gl_texture_buffer.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_resources.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "sorvane/testing/inference_timing.h"
#include "testing/data_dir.h"
#include "relighting/stand_in_models.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using ::sorvane::testing::PrintTimes;
using ::sorvane::testing::TimeRuns;
using ::sorvane::testing::Times;

// The crop side and the side of the 1 x kSide x kSide x 3 input tensor; 256 gives 196608 floats,
// or 786432 bytes.
constexpr int kSide = 256;
// Passed to PrintTimes with every row.
constexpr int kColumn = 36;

// Times frames of `input` through `config` (input "in", output "out").
absl::StatusOr<Times> TimeGraph(const std::shared_ptr<GpuResources>& resources,
                                const std::string& config, const Packet& input,
                                bool gpu) {
  // Times TimeRuns' frames over one graph run. The GPU rows add glFinish on the shared GL context
  // to each frame, so GPU work counts in the time.
  kavemi::CalculatorGraphConfig parsed;
  RET_CHECK(google::protobuf::TextFormat::ParseFromString(config, &parsed));
  CalculatorGraph graph;
  RETURN_IF_ERROR(graph.Initialize(parsed));
  int outputs = 0;
  // The counter is compared after the run with the number of frames fed, including warm-ups, so a
  // dropped frame fails the row.
  RETURN_IF_ERROR(graph.ObserveOutputStream("out", [&](const Packet&) {
    ++outputs;
    return absl::OkStatus();
  }));
  // Every row shares the one set of GPU resources created in Run.
  RETURN_IF_ERROR(graph.SetGpuResources(resources));
  RETURN_IF_ERROR(graph.StartRun({}));
  int64_t timestamp = 0;
  absl::StatusOr<Times> times = TimeRuns([&]() -> absl::Status {
    RETURN_IF_ERROR(
        graph.AddPacketToInputStream("in", input.At(Timestamp(timestamp++))));
    RETURN_IF_ERROR(graph.WaitUntilIdle());
    if (!gpu) return absl::OkStatus();
    return resources->gl_context(nullptr)->Run([]() -> absl::Status {
      glFinish();
      return absl::OkStatus();
    });
  });
  // The close status is kept, so WaitUntilDone still runs if closing fails; the run's own error is
  // reported first.
  absl::Status closed = graph.CloseAllPacketSources();
  RETURN_IF_ERROR(graph.WaitUntilDone());
  RETURN_IF_ERROR(closed);
  RETURN_IF_ERROR(times.status());
  RET_CHECK_EQ(outputs, timestamp) << "frames were dropped";
  return times;
}

std::string Converter(const std::string& in, const std::string& out) {
  return absl::StrCat(
      "input_stream: \"in\" node { calculator: \"TfLiteConverterCalculator\" "
      "input_stream: \"",
      in, ":in\" output_stream: \"", out, ":out\" }");
}

std::string Inference(const std::string& in, const std::string& model,
                      const std::string& options) {
  return absl::StrCat(
      "input_stream: \"in\" node { calculator: \"TfLiteInferenceCalculator\" "
      "input_stream: \"",
      in,
      ":in\" output_stream: \"TENSORS:out\" options { "
      "[kavemi.TfLiteInferenceCalculatorOptions.ext] { model_path: \"",
      model, "\" ", options, " } } }");
}

absl::Status Run() {
  const cv::Mat bgr = cv::imread(testdata::DataPath("images/grace_hopper.bmp"),
                                 cv::IMREAD_COLOR);
  RET_CHECK(!bgr.empty() && bgr.cols >= kSide && bgr.rows >= kSide);
  auto frame =
      std::make_shared<ImageFrame>(kavemi::ImageFormat::SRGB, kSide, kSide);
  cv::Mat rgb = formats::MatView(frame.get());
  cv::cvtColor(bgr(cv::Rect((bgr.cols - kSide) / 2, (bgr.rows - kSide) / 2,
                            kSide, kSide)),
               rgb, cv::COLOR_BGR2RGB);

  ASSIGN_OR_RETURN(std::shared_ptr<GpuResources> resources,
                   GpuResources::Create());
  const std::shared_ptr<GlContext>& context = resources->gl_context(nullptr);
  GpuBuffer gpu_frame;
  auto input_buffers = std::make_unique<TfLiteGlBuffers>(1);
  const std::vector<float> values(kSide * kSide * 3, 0.5f);
  RETURN_IF_ERROR(context->Run([&]() -> absl::Status {
    // The texture must be made from *frame here, before the CPU row moves the frame's contents
    // away.
    gpu_frame = GpuBuffer(GlTextureBuffer::Create(*frame));
    // One read-only GL buffer holds the same 0.5 values as the CPU record, so both inference rows
    // see equal inputs.
    return tflite::gpu::gl::CreateReadOnlyShaderStorageBuffer(
        absl::MakeConstSpan(values), &(*input_buffers)[0]);
  }));
  RET_CHECK(gpu_frame);
  OwnedTfLiteTensor record;
  record.type = kTfLiteFloat32;
  record.dims = {1, kSide, kSide, 3};
  record.data.assign(reinterpret_cast<const char*>(values.data()),
                     values.size() * sizeof(float));
  std::vector<OwnedTfLiteTensor> records;
  records.push_back(std::move(record));

  const std::string model = "/tmp/orv_tflite_roads_benchmark_light.tflite";
  {
    std::ofstream file(model, std::ios::binary | std::ios::trunc);
    file << model_tools::MakeLightStandIn().Serialize();
    RET_CHECK(file.good()) << model;
  }

  std::printf("%d runs after %d warm-ups, 256 x 256 frames\n",
              sorvane::testing::kRuns, sorvane::testing::kWarmUps);
  PrintTimes("converter GPU (TENSORS_GPU)",
             TimeGraph(resources, Converter("IMAGE_GPU", "TENSORS_GPU"),
                       MakePacket<GpuBuffer>(gpu_frame), /*gpu=*/true),
             kColumn);
  PrintTimes("converter CPU (TENSORS)",
             TimeGraph(resources, Converter("IMAGE", "TENSORS"),
                       Adopt(new ImageFrame(std::move(*frame))),
                       /*gpu=*/false),
             kColumn);
  PrintTimes("light stand-in GL delegate",
             TimeGraph(resources,
                       Inference("TENSORS_GPU", model, "delegate { gpu {} }"),
                       Adopt(input_buffers.release()), /*gpu=*/true),
             kColumn);
  PrintTimes(
      "light stand-in CPU",
      TimeGraph(resources, Inference("TENSORS", model, ""),
                MakeTfLiteTensorsPacket(std::move(records), Timestamp(0)),
                /*gpu=*/false),
      kColumn);
  // The model file is removed only when Run reaches this line; an early return leaves it in place.
  std::remove(model.c_str());
  return absl::OkStatus();
}

}  // namespace
}  // namespace orvanta

// Prints the status to stderr and exits with 1 on any failure that Run returns.
int main() {
  const absl::Status status = orvanta::Run();
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}
