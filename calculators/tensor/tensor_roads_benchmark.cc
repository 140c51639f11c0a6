// Per-frame times of the image-to-tensor and tensor-to-mask roads, CPU and
// GL, as the segmentation graph runs them: a 1280x720 frame to a 257x257
// float tensor, and a 257x257 two-class tensor to a 1280x720 mask. Each
// frame runs alone (the graph idles and the GL queue finishes in between).
// Usage: tensor_roads_benchmark [frames]

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/tensor.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_context.h"
#include "gpu/gl_texture_buffer.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_resources.h"
#include "gpu/host_context_for_test.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// WithTag replaces $0 with IMAGE or IMAGE_GPU, choosing the CPU or GL input port of the same node
// and options.
constexpr char kImageToTensor[] = R"pb(
  input_stream: "in"
  output_stream: "out"
  node {
    calculator: "ImageToTensorCalculator"
    input_stream: "$0:in"
    output_stream: "TENSORS:out"
    options {
      [kavemi.ImageToTensorCalculatorOptions.ext] {
        output_tensor_width: 257
        output_tensor_height: 257
        output_tensor_float_range { min: -1 max: 1 }
      }
    }
  })pb";

// Both mask roads use this one config. They differ only in the tensor fed in: one is left in CPU
// memory and the other is moved to a GL buffer beforehand.
constexpr char kTensorsToMask[] = R"pb(
  input_stream: "in"
  input_stream: "size"
  output_stream: "out"
  node {
    calculator: "TensorsToSegmentationCalculator"
    input_stream: "TENSORS:in"
    input_stream: "OUTPUT_SIZE:size"
    output_stream: "MASK:out"
    options {
      [kavemi.TensorsToSegmentationCalculatorOptions.ext] {
        activation: SOFTMAX
      }
    }
  })pb";

// Runs `frames` + 1 frames of `config` (the first one untimed), each with
// the same `inputs`; milliseconds per frame.
absl::StatusOr<double> TimeGraph(
    const std::string& config_text, std::shared_ptr<GpuResources> resources,
    const std::vector<std::pair<std::string, Packet>>& inputs, int frames) {
  kavemi::CalculatorGraphConfig config;
  RET_CHECK(
      google::protobuf::TextFormat::ParseFromString(config_text, &config));
  CalculatorGraph graph;
  RETURN_IF_ERROR(graph.Initialize(config));
  int outputs = 0;
  RETURN_IF_ERROR(graph.ObserveOutputStream("out", [&outputs](const Packet&) {
    ++outputs;
    return absl::OkStatus();
  }));
  RETURN_IF_ERROR(graph.SetGpuResources(resources));
  RETURN_IF_ERROR(graph.StartRun({}));
  absl::Time start;
  // Frame 0 runs before start is taken, so only frames 1 through frames are timed and the total is
  // divided by frames. For example, 20 runs 21 frames and averages 20.
  for (int i = 0; i <= frames; ++i) {
    if (i == 1) start = absl::Now();
    for (const auto& [stream, packet] : inputs) {
      // The same packets are re-stamped at each timestamp, so one input is reused for every frame.
      RETURN_IF_ERROR(
          graph.AddPacketToInputStream(stream, packet.At(Timestamp(i))));
    }
    // Waiting for idle and then glFinish makes each frame's time include its queued GL work, and
    // keeps frames from overlapping.
    RETURN_IF_ERROR(graph.WaitUntilIdle());
    RETURN_IF_ERROR(resources->gl_context(nullptr)->Run([] {
      glFinish();
      return absl::OkStatus();
    }));
  }
  const absl::Duration elapsed = absl::Now() - start;
  RETURN_IF_ERROR(graph.CloseAllPacketSources());
  RETURN_IF_ERROR(graph.WaitUntilDone());
  // Every frame, the untimed one included, must have produced an output, so the average never
  // covers frames that were skipped.
  RET_CHECK_EQ(outputs, frames + 1);
  return absl::ToDoubleMilliseconds(elapsed) / frames;
}

std::string WithTag(const char* config, const char* tag) {
  std::string text = config;
  // Only the first $0 is replaced; each template holds just one.
  text.replace(text.find("$0"), 2, tag);
  return text;
}

absl::Status Run(int frames) {
  HostContextForTest host;
  RET_CHECK(host.ok()) << "no EGL context";
  ASSIGN_OR_RETURN(std::shared_ptr<GpuResources> resources,
                   GpuResources::Create(host.context()));

  auto frame =
      std::make_unique<ImageFrame>(kavemi::ImageFormat::SRGBA, 1280, 720,
                                   ImageFrame::kGlDefaultAlignmentBoundary);
  // Fills every byte, row padding included, with i * 7 truncated to 8 bits, so the image is not
  // constant.
  for (int i = 0; i < frame->PixelDataSize(); ++i) {
    frame->MutablePixelData()[i] = static_cast<uint8_t>(i * 7);
  }
  GpuBuffer gpu_frame;
  Tensor cpu_scores(Tensor::ElementType::kFloat32, {1, 257, 257, 2});
  Tensor gpu_scores(Tensor::ElementType::kFloat32, {1, 257, 257, 2});
  for (Tensor* t : {&cpu_scores, &gpu_scores}) {
    auto view = t->GetCpuWriteView();
    for (int i = 0; i < t->shape().num_elements(); ++i) {
      // Scores cycle through -1.5, -1.25, …, 1.5 as i % 13 runs from 0 to 12.
      view.buffer<float>()[i] = (i % 13) * 0.25f - 1.5f;
    }
  }
  RETURN_IF_ERROR(resources->gl_context(nullptr)->Run([&]() -> absl::Status {
    // Uploads the frame while this function still owns it. It is released into a packet only
    // later, when the roads are built.
    gpu_frame = GpuBuffer(GlTextureBuffer::Create(*frame));
    RET_CHECK(gpu_frame);
    // The scores' current copy becomes the GL buffer, as a GPU model
    // leaves it.
    gpu_scores.GetOpenGlBufferReadView();
    return absl::OkStatus();
  }));

  auto tensors = [](Tensor tensor) {
    auto vector = std::make_unique<std::vector<Tensor>>();
    vector->push_back(std::move(tensor));
    // Adopt takes ownership of the released vector, so the packet holds exactly one tensor.
    return Adopt(vector.release());
  };
  const Packet size = MakePacket<std::pair<int, int>>(1280, 720);
  struct Road {
    const char* name;
    std::string config;
    std::vector<std::pair<std::string, Packet>> inputs;
  };
  const std::vector<Road> roads = {
      {"720p frame -> 257x257 tensor, CPU (OpenCV)",
       WithTag(kImageToTensor, "IMAGE"),
       {{"in", Adopt(frame.release())}}},
      {"720p frame -> 257x257 tensor, GL (compute)",
       WithTag(kImageToTensor, "IMAGE_GPU"),
       {{"in", MakePacket<GpuBuffer>(gpu_frame)}}},
      {"257x257 tensor -> 720p mask, CPU (OpenCV)",
       kTensorsToMask,
       {{"in", tensors(std::move(cpu_scores))}, {"size", size}}},
      {"257x257 tensor -> 720p mask, GL (compute + quad)",
       kTensorsToMask,
       {{"in", tensors(std::move(gpu_scores))}, {"size", size}}},
  };
  for (const Road& road : roads) {
    ASSIGN_OR_RETURN(double ms,
                     TimeGraph(road.config, resources, road.inputs, frames));
    std::printf("%-50s %8.2f ms/frame\n", road.name, ms);
  }
  return absl::OkStatus();
}

}  // namespace
}  // namespace orvanta

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number. A zero or negative count becomes 1 below, and 20
  // is the default when no argument is given.
  const int frames = argc > 1 ? std::atoi(argv[1]) : 20;
  const absl::Status status = orvanta::Run(frames > 0 ? frames : 1);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}
