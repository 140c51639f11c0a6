#ifndef GPU_GRAPH_BENCHMARK_H_
#define GPU_GRAPH_BENCHMARK_H_

// For benchmark programs: milliseconds per frame of a graph fed one
// photograph, as an image frame or a GPU buffer, on a test EGL context.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/substitute.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/timestamp.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_base.h"
#include "gpu/gl_context.h"
#include "gpu/gl_texture_buffer.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_resources.h"
#include "gpu/host_context_for_test.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "util/task/status_macros.h"

namespace orvanta {

// A photograph as an RGBA image frame packet and as a GPU buffer packet.
struct BenchmarkFrames {
  Packet cpu;
  Packet gpu;
  int width = 0;
  int height = 0;
};

inline absl::StatusOr<BenchmarkFrames> LoadBenchmarkFrames(
    const std::string& path, GpuResources& resources) {
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  RET_CHECK(!bgr.empty()) << "cannot read " << path;
  auto frame = std::make_unique<ImageFrame>(
      kavemi::ImageFormat::SRGBA, bgr.cols, bgr.rows,
      ImageFrame::kGlDefaultAlignmentBoundary);
  cv::Mat rgba = formats::MatView(frame.get());
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  GpuBuffer gpu_frame;
  RETURN_IF_ERROR(resources.gl_context(nullptr)->Run([&]() -> absl::Status {
    gpu_frame = GpuBuffer(GlTextureBuffer::Create(*frame));
    RET_CHECK(gpu_frame);
    return absl::OkStatus();
  }));
  return BenchmarkFrames{Adopt(frame.release()),
                         MakePacket<GpuBuffer>(gpu_frame), bgr.cols, bgr.rows};
}

// Milliseconds per frame of the started `graph`: `add_frame` adds the
// packets of timestamps 0 to `frames`, and after each the graph idles and
// the GL queue of `resources` finishes. Frame 0 (set-up) is not timed.
inline absl::StatusOr<double> MillisecondsPerFrame(
    CalculatorGraph& graph, GpuResources& resources, int frames,
    absl::FunctionRef<absl::Status(Timestamp)> add_frame) {
  absl::Time start = absl::Now();
  for (int frame = 0; frame <= frames; ++frame) {
    if (frame == 1) start = absl::Now();
    RETURN_IF_ERROR(add_frame(Timestamp(frame)));
    RETURN_IF_ERROR(graph.WaitUntilIdle());
    RETURN_IF_ERROR(resources.gl_context(nullptr)->Run([] {
      glFinish();
      return absl::OkStatus();
    }));
  }
  return absl::ToDoubleMilliseconds(absl::Now() - start) / frames;
}

// Milliseconds per frame of the graph `config_text` over `frames` frames of
// `image` on its "image" input, after one untimed frame. Each frame runs
// alone: the graph idles and the GL queue finishes before the next one.
// `outputs` counts the packets on `output_stream`.
inline absl::StatusOr<double> MillisecondsPerFrame(
    const std::string& config_text, const std::string& output_stream,
    const Packet& image, std::shared_ptr<GpuResources> resources, int frames,
    int* outputs) {
  kavemi::CalculatorGraphConfig config;
  RET_CHECK(
      google::protobuf::TextFormat::ParseFromString(config_text, &config));
  CalculatorGraph graph;
  RETURN_IF_ERROR(graph.Initialize(config));
  *outputs = 0;
  RETURN_IF_ERROR(
      graph.ObserveOutputStream(output_stream, [outputs](const Packet&) {
        ++*outputs;
        return absl::OkStatus();
      }));
  RETURN_IF_ERROR(graph.SetGpuResources(resources));
  RETURN_IF_ERROR(graph.StartRun({}));
  ASSIGN_OR_RETURN(const double ms,
                   MillisecondsPerFrame(graph, *resources, frames,
                                        [&](Timestamp timestamp) {
                                          return graph.AddPacketToInputStream(
                                              "image", image.At(timestamp));
                                        }));
  RETURN_IF_ERROR(graph.CloseAllPacketSources());
  RETURN_IF_ERROR(graph.WaitUntilDone());
  return ms;
}

// Runs `config_template` ($0 the variant, "Gpu" with GPU buffers, then
// "Cpu" with image frames; $1 `model`; $2 the variant's inference delegate,
// the GL delegate for "Gpu" and XNNPACK for "Cpu") on the photograph at
// `photo_path` and prints one line per variant: "<name><variant>, WxH
// photograph -> <what>: N ms/frame". Every frame must give one packet on
// `output_stream`.
inline absl::Status BenchmarkGpuAndCpu(const std::string& config_template,
                                       const std::string& output_stream,
                                       const std::string& name,
                                       const std::string& what,
                                       const std::string& photo_path,
                                       const std::string& model, int frames) {
  HostContextForTest host;
  RET_CHECK(host.ok()) << "no EGL context";
  ASSIGN_OR_RETURN(std::shared_ptr<GpuResources> resources,
                   GpuResources::Create(host.context()));
  ASSIGN_OR_RETURN(const BenchmarkFrames photo,
                   LoadBenchmarkFrames(photo_path, *resources));
  struct Variant {
    const char* name;
    Packet image;
    const char* delegate;
  };
  for (const auto& [variant, image, delegate] :
       {Variant{"Gpu", photo.gpu,
                "gpu { use_advanced_gpu_api: true api: OPENGL }"},
        Variant{"Cpu", photo.cpu, "xnnpack { num_threads: 4 }"}}) {
    int outputs = 0;
    ASSIGN_OR_RETURN(
        const double ms,
        MillisecondsPerFrame(
            absl::Substitute(config_template, variant, model, delegate),
            output_stream, image, resources, frames, &outputs));
    RET_CHECK_EQ(outputs, frames + 1);
    std::printf("%s%s, %dx%d photograph -> %s: %8.2f ms/frame\n", name.c_str(),
                variant, photo.width, photo.height, what.c_str(), ms);
  }
  return absl::OkStatus();
}

// The main of a benchmark program taking <data dir> <model> [frames]
// (default 20): BenchmarkGpuAndCpu on data/images/`photo`.
inline int BenchmarkMain(int argc, char** argv,
                         const std::string& config_template,
                         const std::string& output_stream,
                         const std::string& name, const std::string& what,
                         const std::string& photo) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <data dir> <model> [frames]\n", argv[0]);
    return 2;
  }
  const int frames = argc > 3 ? std::atoi(argv[3]) : 20;
  const absl::Status status =
      BenchmarkGpuAndCpu(config_template, output_stream, name, what,
                         std::string(argv[1]) + "/images/" + photo, argv[2],
                         frames > 0 ? frames : 1);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}

}  // namespace orvanta

#endif  // GPU_GRAPH_BENCHMARK_H_
