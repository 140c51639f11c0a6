// Milliseconds per frame of the segmenter subgraphs on the photograph in
// data/images/, with the adapted person model: "SegmenterGpu" (GL pre- and
// post-processing on the machine's GL driver, inference on the CPU, as the
// GPU delegate falls back) and "SegmenterCpu". Each frame runs alone: the
// graph idles and the GL queue finishes before the next one.
// Usage: segmenter_benchmark <data dir> <model> [frames]

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/substitute.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_context.h"
#include "gpu/gl_texture_buffer.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_resources.h"
#include "gpu/host_context_for_test.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "segmentation/frame_benchmark.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

constexpr char kSegmenter[] = R"pb(
  input_stream: "image"
  output_stream: "mask"
  node {
    calculator: "kavemi.nubrix.Segmenter$0"
    input_stream: "IMAGE:image"
    output_stream: "MASK:mask"
    options {
      [kavemi.GlContextOptions.ext] { gl_context_name: "segmentation" }
      [kavemi.nubrix.SegmenterOptions.ext] {
        combine_with_previous_ratio: 1.0
        model_path: "$1"
        use_optimal_output_mask_size: true
        gpu_origin: TOP_LEFT
        inference_delegate { gpu { use_advanced_gpu_api: true api: OPENGL } }
      }
    }
  })pb";

// Milliseconds per frame over `frames` frames after one untimed frame.
absl::StatusOr<double> MillisecondsPerFrame(
    const std::string& variant, const std::string& model,
    const orvanta::Packet& image,
    std::shared_ptr<orvanta::GpuResources> resources, int frames) {
  kavemi::CalculatorGraphConfig config;
  RET_CHECK(google::protobuf::TextFormat::ParseFromString(
      absl::Substitute(kSegmenter, variant, model), &config));
  orvanta::CalculatorGraph graph;
  RETURN_IF_ERROR(graph.Initialize(config));
  int masks = 0;
  RETURN_IF_ERROR(
      graph.ObserveOutputStream("mask", [&masks](const orvanta::Packet&) {
        ++masks;
        return absl::OkStatus();
      }));
  RETURN_IF_ERROR(graph.SetGpuResources(resources));
  RETURN_IF_ERROR(graph.StartRun({}));
  ASSIGN_OR_RETURN(const double ms,
                   orvanta::MillisecondsPerFrame(
                       graph, *resources, frames, [&](orvanta::Timestamp t) {
                         return graph.AddPacketToInputStream("image",
                                                             image.At(t));
                       }));
  RETURN_IF_ERROR(graph.CloseAllPacketSources());
  RETURN_IF_ERROR(graph.WaitUntilDone());
  RET_CHECK_EQ(masks, frames + 1);
  return ms;
}

absl::Status Run(const std::string& data_dir, const std::string& model,
                 int frames) {
  const cv::Mat bgr =
      cv::imread(data_dir + "/images/grace_hopper.bmp", cv::IMREAD_COLOR);
  RET_CHECK(!bgr.empty()) << "cannot read the photograph";
  auto frame = std::make_unique<orvanta::ImageFrame>(
      kavemi::ImageFormat::SRGBA, bgr.cols, bgr.rows,
      orvanta::ImageFrame::kGlDefaultAlignmentBoundary);
  cv::Mat rgba = orvanta::formats::MatView(frame.get());
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);

  orvanta::HostContextForTest host;
  RET_CHECK(host.ok()) << "no EGL context";
  ASSIGN_OR_RETURN(std::shared_ptr<orvanta::GpuResources> resources,
                   orvanta::GpuResources::Create(host.context()));
  orvanta::GpuBuffer gpu_frame;
  RETURN_IF_ERROR(resources->gl_context(nullptr)->Run([&]() -> absl::Status {
    gpu_frame = orvanta::GpuBuffer(orvanta::GlTextureBuffer::Create(*frame));
    RET_CHECK(gpu_frame);
    return absl::OkStatus();
  }));

  for (const auto& [variant, image] :
       {std::pair("Gpu", orvanta::MakePacket<orvanta::GpuBuffer>(gpu_frame)),
        std::pair("Cpu", orvanta::Adopt(frame.release()))}) {
    ASSIGN_OR_RETURN(
        const double ms,
        MillisecondsPerFrame(variant, model, image, resources, frames));
    std::printf(
        "Segmenter%s, %dx%d photograph -> 257x257 mask: %8.2f ms/frame\n",
        variant, bgr.cols, bgr.rows, ms);
  }
  return absl::OkStatus();
}

}  // namespace
}  // namespace kavemi::nubrix

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <data dir> <model> [frames]\n", argv[0]);
    return 2;
  }
  const int frames = argc > 3 ? std::atoi(argv[3]) : 20;
  const absl::Status status =
      kavemi::nubrix::Run(argv[1], argv[2], frames > 0 ? frames : 1);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}
