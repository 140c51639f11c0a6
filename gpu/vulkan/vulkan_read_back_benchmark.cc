// Reads a 1280x720 RGBA image back to the CPU through the read-back
// calculator, one frame at a time, and prints the median, 90th percentile and
// best time from handing the image to the graph to receiving the frame.
// Usage: vulkan_read_back_benchmark [frames]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "google/protobuf/text_format.h"
#include "gpu/vulkan/vulkan_service.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

absl::Status Run(int frames) {
  ASSIGN_OR_RETURN(std::unique_ptr<VulkanContext> context,
                   VulkanContextBuilder().Build());
  ASSIGN_OR_RETURN(std::unique_ptr<VulkanService> created,
                   VulkanService::Create(*context));
  std::shared_ptr<VulkanService> service = std::move(created);
  // The contents do not matter for the time; the image is never written.
  ASSIGN_OR_RETURN(std::shared_ptr<VulkanImage> image,
                   service->CreateImage(
                       vk::MemoryPropertyFlagBits::eDeviceLocal,
                       vk::ImageUsageFlagBits::eTransferSrc |
                           vk::ImageUsageFlagBits::eSampled,
                       kWidth, kHeight, vk::Format::eR8G8B8A8Unorm));

  kavemi::CalculatorGraphConfig config;
  RET_CHECK(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        input_stream: "image"
        output_stream: "frame"
        node {
          calculator: "VulkanImageToImageFrameCalculator"
          input_stream: "image"
          output_stream: "frame"
        }
      )pb",
      &config));
  CalculatorGraph graph;
  RETURN_IF_ERROR(graph.Initialize(config));
  Clock::time_point received;
  int received_frames = 0;
  RETURN_IF_ERROR(graph.ObserveOutputStream(
      "frame", [&](const Packet& p) -> absl::Status {
        received = Clock::now();
        ++received_frames;
        const ImageFrame& frame = p.Get<ImageFrame>();
        RET_CHECK(frame.Width() == kWidth && frame.Height() == kHeight);
        return absl::OkStatus();
      }));
  RETURN_IF_ERROR(graph.SetServicePacket(
      kVulkanService, MakePacket<std::shared_ptr<VulkanService>>(service)));
  RETURN_IF_ERROR(graph.StartRun({}));

  std::vector<double> millis;
  // The first frame pays for pool and pipeline set-up; it is not counted.
  for (int i = 0; i <= frames; ++i) {
    const Clock::time_point sent = Clock::now();
    RETURN_IF_ERROR(graph.AddPacketToInputStream(
        "image",
        MakePacket<std::shared_ptr<VulkanImage>>(image).At(Timestamp(i))));
    RETURN_IF_ERROR(graph.WaitUntilIdle());
    if (i > 0) {
      millis.push_back(
          std::chrono::duration<double, std::milli>(received - sent).count());
    }
  }
  RETURN_IF_ERROR(graph.CloseAllPacketSources());
  RETURN_IF_ERROR(graph.WaitUntilDone());
  RET_CHECK_EQ(received_frames, frames + 1);

  std::sort(millis.begin(), millis.end());
  std::printf("%dx%d RGBA read-back over %d frames: median %.3f ms, "
              "p90 %.3f ms, best %.3f ms\n",
              kWidth, kHeight, frames, millis[millis.size() / 2],
              millis[millis.size() * 9 / 10], millis.front());
  return absl::OkStatus();
}

}  // namespace
}  // namespace orvanta

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 100;
  if (frames < 1) {
    std::fprintf(stderr, "usage: %s [frames >= 1]\n", argv[0]);
    return 2;
  }
  const absl::Status status = orvanta::Run(frames);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}
