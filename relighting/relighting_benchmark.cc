// Milliseconds per frame of the relighting subgraph on the photograph in
// data/images/, with the stand-in normals and albedo models and an
// elliptical person mask: mask overlay, inference (the GL delegate) and
// post-processing on the machine's GL driver, Lambert shading of the full
// frame. Each frame runs alone: the graph idles and the
// GL queue finishes before the next one.
// Usage: relighting_benchmark <data dir> <normals model> <albedo model>
//        [frames]

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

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
#include "gpu/graph_benchmark.h"
#include "gpu/host_context_for_test.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "util/task/status_macros.h"

namespace kavemi::palvo {
namespace {

// One node, with all four control tags fed from the single "control" stream, so each frame sets
// mouse x, mouse y, light z and intensity to the same value. $0 and $1 take the model paths, and
// $2 takes the literal true or false for interleave_models, filled in by absl::Substitute before
// parsing.
constexpr char kRelighting[] = R"pb(
  input_stream: "image"
  input_stream: "mask"
  input_stream: "control"
  output_stream: "relit"
  node {
    calculator: "kavemi.palvo.Relighting"
    input_stream: "IMAGE:image"
    input_stream: "MASK:mask"
    input_stream: "CTRL_MOUSE_X:control"
    input_stream: "CTRL_MOUSE_Y:control"
    input_stream: "CTRL_LIGHT_Z_POSITION:control"
    input_stream: "CTRL_LIGHT_INTENSITY:control"
    output_stream: "IMAGE:relit"
    options {
      [kavemi.GlContextOptions.ext] { gl_context_name: "relighting" }
      [kavemi.palvo.RelightingOptions.ext] {
        normals_model_path: "$0"
        albedo_model_path: "$1"
        light_color { r: 255 g: 240 b: 250 }
        gpu_origin: TOP_LEFT
        interleave_models: $2
        inference_delegate { gpu { use_advanced_gpu_api: true api: OPENGL } }
      }
    }
  })pb";

// Creates the texture inside the context's Run, so the GL calls happen with that context current.
// RET_CHECK turns an empty buffer into an error status instead of a buffer that would fail later
// in the graph.
absl::StatusOr<orvanta::GpuBuffer> Upload(orvanta::GpuResources& resources,
                                          const orvanta::ImageFrame& frame) {
  orvanta::GpuBuffer buffer;
  RETURN_IF_ERROR(resources.gl_context(nullptr)->Run([&]() -> absl::Status {
    buffer = orvanta::GpuBuffer(orvanta::GlTextureBuffer::Create(frame));
    RET_CHECK(buffer);
    return absl::OkStatus();
  }));
  return buffer;
}

// copyTo writes through the view only when the source matches the frame's type and size, so `rgba`
// must already be 8-bit four-channel. Both callers pass CV_8UC4 mats.
std::unique_ptr<orvanta::ImageFrame> RgbaFrame(const cv::Mat& rgba) {
  auto frame = std::make_unique<orvanta::ImageFrame>(
      kavemi::ImageFormat::SRGBA, rgba.cols, rgba.rows,
      orvanta::ImageFrame::kGlDefaultAlignmentBoundary);
  rgba.copyTo(orvanta::formats::MatView(frame.get()));
  return frame;
}

// Milliseconds per frame over `frames` frames after one untimed frame.
absl::StatusOr<double> MillisecondsPerFrame(
    const std::string& normals, const std::string& albedo, bool interleave,
    const orvanta::GpuBuffer& image, const orvanta::GpuBuffer& mask,
    std::shared_ptr<orvanta::GpuResources> resources, int frames) {
  // A failed parse of the substituted text, such as a path containing a quote, becomes an error
  // here rather than an empty config.
  kavemi::CalculatorGraphConfig config;
  RET_CHECK(google::protobuf::TextFormat::ParseFromString(
      absl::Substitute(kRelighting, normals, albedo,
                       interleave ? "true" : "false"),
      &config));
  orvanta::CalculatorGraph graph;
  RETURN_IF_ERROR(graph.Initialize(config));
  // The observer captures the counter by reference, and the counter is read only after
  // WaitUntilDone, so every callback has finished by then.
  int outputs = 0;
  RETURN_IF_ERROR(
      graph.ObserveOutputStream("relit", [&outputs](const orvanta::Packet&) {
        ++outputs;
        return absl::OkStatus();
      }));
  // Set before StartRun so the graph uses the same GL resources in which the image and mask
  // textures were created.
  RETURN_IF_ERROR(graph.SetGpuResources(resources));
  RETURN_IF_ERROR(graph.StartRun({}));
  // The callback adds one packet per input stream at timestamp t. The same two GPU buffers are
  // sent for every frame.
  ASSIGN_OR_RETURN(
      const double ms,
      orvanta::MillisecondsPerFrame(
          graph, *resources, frames, [&](orvanta::Timestamp t) -> absl::Status {
            RETURN_IF_ERROR(graph.AddPacketToInputStream(
                "image", orvanta::MakePacket<orvanta::GpuBuffer>(image).At(t)));
            RETURN_IF_ERROR(graph.AddPacketToInputStream(
                "mask", orvanta::MakePacket<orvanta::GpuBuffer>(mask).At(t)));
            // The single value 0.5 reaches all four control inputs of the node.
            return graph.AddPacketToInputStream(
                "control", orvanta::MakePacket<float>(0.5f).At(t));
          }));
  // Closing the sources and waiting drains the graph, so the output count below is final.
  RETURN_IF_ERROR(graph.CloseAllPacketSources());
  RETURN_IF_ERROR(graph.WaitUntilDone());
  // One output for each timed frame plus the untimed one; a dropped frame fails the run. For
  // example, 20 frames need 21 outputs.
  RET_CHECK_EQ(outputs, frames + 1);
  return ms;
}

absl::Status Run(const std::string& data_dir, const std::string& normals,
                 const std::string& albedo, int frames) {
  // IMREAD_COLOR gives three-channel BGR; the conversion below yields the CV_8UC4 layout that
  // RgbaFrame needs.
  const cv::Mat bgr =
      cv::imread(data_dir + "/images/grace_hopper.bmp", cv::IMREAD_COLOR);
  RET_CHECK(!bgr.empty()) << "cannot read the photograph";
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  // An upright ellipse in the middle stands in for the person.
  cv::Mat mask(rgba.size(), CV_8UC4, cv::Scalar(0, 0, 0, 255));
  // The ellipse is centred, with half-axes of a quarter of the width and two fifths of the height.
  // A 400x500 image gets half-axes of 100 and 200 at (200, 250), white inside and opaque black
  // outside.
  cv::ellipse(mask, cv::Point(rgba.cols / 2, rgba.rows / 2),
              cv::Size(rgba.cols / 4, rgba.rows * 2 / 5), 0, 0, 360,
              cv::Scalar(255, 255, 255, 255), cv::FILLED);

  orvanta::HostContextForTest host;
  RET_CHECK(host.ok()) << "no EGL context";
  ASSIGN_OR_RETURN(std::shared_ptr<orvanta::GpuResources> resources,
                   orvanta::GpuResources::Create(host.context()));
  // Each texture is uploaded once and reused for every frame of both runs, so upload time stays
  // out of the timing.
  ASSIGN_OR_RETURN(const orvanta::GpuBuffer image,
                   Upload(*resources, *RgbaFrame(rgba)));
  ASSIGN_OR_RETURN(const orvanta::GpuBuffer person,
                   Upload(*resources, *RgbaFrame(mask)));
  // Each pass builds a new graph but shares the same GPU resources, printing the plain run first
  // and the interleaved run second.
  for (bool interleave : {false, true}) {
    ASSIGN_OR_RETURN(const double ms,
                     MillisecondsPerFrame(normals, albedo, interleave, image,
                                          person, resources, frames));
    std::printf("Relighting%s, %dx%d photograph: %8.2f ms/frame\n",
                interleave ? " (interleaved models)" : "", rgba.cols, rgba.rows,
                ms);
  }
  return absl::OkStatus();
}

}  // namespace
}  // namespace kavemi::palvo

int main(int argc, char** argv) {
  // Three arguments are required; the frame count is optional.
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s <data dir> <normals model> <albedo model> "
                 "[frames]\n",
                 argv[0]);
    return 2;
  }
  // atoi returns 0 for text that is not a number, and any count of 0 or less becomes 1.
  const int frames = argc > 4 ? std::atoi(argv[4]) : 20;
  const absl::Status status =
      kavemi::palvo::Run(argv[1], argv[2], argv[3], frames > 0 ? frames : 1);
  // An error status is printed and the program exits with 1; bad usage exits with 2.
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}
