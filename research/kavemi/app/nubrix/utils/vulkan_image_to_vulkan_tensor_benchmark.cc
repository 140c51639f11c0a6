// Per-frame cost of the Vulkan image-to-tensor conversion: a 1280x720 image
// into a 256x256 float tensor, through the calculator in a graph, alone and
// followed by the read-back to a CPU tensor.
//
//   vulkan_image_to_vulkan_tensor_benchmark [frames]

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "google/protobuf/text_format.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_service.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

// Frames pushed and drained before the clock starts. This keeps first-frame costs out of the
// timing, such as the converter's pipeline and sampler, which are built lazily on the first
// Process.
constexpr int kWarmUpFrames = 3;

// Text-format graph with the conversion node alone, or with the read-back node appended when
// read_back. The two results differ only by the read-back step.
std::string Graph(bool read_back) {
  std::string config = R"pb(
    input_stream: "image"
    node {
      calculator: "VulkanImageToVulkanTensorCalculator"
      input_stream: "VULKAN_IMAGE:image"
      output_stream: "VULKAN_TENSORS:vulkan_tensors"
      options {
        [kavemi.ImageToTensorCalculatorOptions.ext] {
          output_tensor_width: 256
          output_tensor_height: 256
          keep_aspect_ratio: true
          output_tensor_float_range { min: -1 max: 1 }
        }
      }
    }
  )pb";
  if (read_back) {
    config += R"pb(
      node {
        calculator: "VulkanTensorsToTensorsCalculator"
        input_stream: "VULKAN_TENSORS:vulkan_tensors"
        output_stream: "TENSORS:tensors"
      }
    )pb";
  }
  return config;
}

// The time per frame of `frames` conversions, after a warm-up that builds
// the pipeline; ends when the graph is gone, so all GPU work is done.
absl::StatusOr<absl::Duration> TimePerFrame(
    std::shared_ptr<orvanta::VulkanService> service,
    std::shared_ptr<orvanta::VulkanImage> image, bool read_back, int frames) {
  kavemi::CalculatorGraphConfig config;
  RET_CHECK(
      google::protobuf::TextFormat::ParseFromString(Graph(read_back), &config));
  // The graph lives in the inner scope so it is destroyed before the clock is read. Destroying it
  // destroys the node's converter, whose destructor flushes the task runner.
  absl::Time start;
  {
    orvanta::CalculatorGraph graph;
    RETURN_IF_ERROR(graph.Initialize(config));
    RETURN_IF_ERROR(graph.SetServicePacket(
        orvanta::kVulkanService,
        orvanta::MakePacket<std::shared_ptr<orvanta::VulkanService>>(service)));
    RETURN_IF_ERROR(graph.StartRun({}));
    // One packet is reused for every frame and only its timestamp changes. The counter runs on
    // across both loops because timestamps on a stream must strictly increase.
    const orvanta::Packet packet =
        orvanta::MakePacket<std::shared_ptr<orvanta::VulkanImage>>(image);
    int64_t timestamp = 0;
    for (int i = 0; i < kWarmUpFrames; ++i) {
      RETURN_IF_ERROR(graph.AddPacketToInputStream(
          "image", packet.At(orvanta::Timestamp(++timestamp))));
    }
    // Waiting here keeps the warm-up frames' processing out of the timed interval.
    RETURN_IF_ERROR(graph.WaitUntilIdle());
    start = absl::Now();
    for (int i = 0; i < frames; ++i) {
      RETURN_IF_ERROR(graph.AddPacketToInputStream(
          "image", packet.At(orvanta::Timestamp(++timestamp))));
    }
    // Closing the inputs and waiting for completion puts every frame's full processing inside the
    // interval, not just its enqueueing.
    RETURN_IF_ERROR(graph.CloseAllPacketSources());
    RETURN_IF_ERROR(graph.WaitUntilDone());
  }
  // For example, 200 frames in 600 ms gives 3 ms per frame. frames is positive, because main
  // checks it before Run.
  return (absl::Now() - start) / frames;
}

absl::Status Run(int frames) {
  ASSIGN_OR_RETURN(std::unique_ptr<orvanta::VulkanContext> context,
                   orvanta::VulkanContextBuilder().Build());
  ASSIGN_OR_RETURN(std::shared_ptr<orvanta::VulkanService> service,
                   orvanta::VulkanService::Create(*context));
  // The contents do not change the cost: the image is left undefined.
  ASSIGN_OR_RETURN(
      std::shared_ptr<orvanta::VulkanImage> image,
      service->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                           vk::ImageUsageFlagBits::eSampled, 1280, 720,
                           vk::Format::eR8G8B8A8Unorm));
  // The same service and image serve both runs, so the second run differs only by the read-back
  // node.
  for (const bool read_back : {false, true}) {
    ASSIGN_OR_RETURN(const absl::Duration per_frame,
                     TimePerFrame(service, image, read_back, frames));
    std::printf(
        "1280x720 -> 256x256x3 float%s: %.3f ms per frame (%d frames)\n",
        read_back ? " + read-back" : "", absl::ToDoubleMilliseconds(per_frame),
        frames);
  }
  // Released in reverse order of creation, the image before the service that made it, while the
  // context is still alive.
  image.reset();
  service.reset();
  return absl::OkStatus();
}

}  // namespace
}  // namespace kavemi::nubrix

int main(int argc, char** argv) {
  // atoi yields 0 for a non-numeric argument, which the check below rejects along with negative
  // counts.
  const int frames = argc > 1 ? std::atoi(argv[1]) : 200;
  if (frames <= 0) {
    std::fprintf(stderr, "usage: %s [frames > 0]\n", argv[0]);
    return 2;
  }
  const absl::Status status = kavemi::nubrix::Run(frames);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}
