/*
 * Tests the VulkanImageToImageFrameCalculator by running it in a one-node graph. The fixture
 * uploads known bytes into device-local images: it fills a staging buffer, records a
 * buffer-to-image copy, and submits it as a transfer task, waiting for it to finish. It then feeds
 * the images to the graph at fixed timestamps and collects the ImageFrame packets the graph emits.
 * The tests check each frame's format, size, row stride, pixel bytes and timestamp. They also
 * check that an unsupported format fails the run, and that a graph without the Vulkan service
 * packet does not start.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_image_test_util.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// The config has one node whose input and output streams are also the graph's own. If parsing
// fails, EXPECT_TRUE records the failure but the config is still returned, so the test goes on
// with it.
kavemi::CalculatorGraphConfig ReadBackGraph() {
  kavemi::CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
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
  return config;
}

class VulkanReadBackTest : public VulkanServiceTest {
 protected:
  // An image of `format` holding `bytes`, packed rows.
  std::shared_ptr<VulkanImage> Upload(vk::Format format, int width, int height,
                                      const std::vector<uint8_t>& bytes) {
    // Transfer-dst usage lets the copy below write the image.
    absl::StatusOr<std::shared_ptr<VulkanImage>> image = service_->CreateImage(
        vk::MemoryPropertyFlagBits::eDeviceLocal,
        vk::ImageUsageFlagBits::eTransferSrc |
            vk::ImageUsageFlagBits::eTransferDst |
            vk::ImageUsageFlagBits::eSampled,
        width, height, format);
    EXPECT_OK(image.status());
    // The buffer is exactly bytes.size() long, so callers must pass width * height * texel-size
    // bytes to match the copied extent.
    absl::StatusOr<std::shared_ptr<VulkanBuffer>> staging =
        service_->CreateBuffer(VulkanMemoryUsage::kCpuToGpu, {},
                               vk::BufferUsageFlagBits::eTransferSrc,
                               bytes.size());
    EXPECT_OK(staging.status());
    // Returning here keeps the code below from dereferencing a failed StatusOr; callers assert on
    // the null result.
    if (!image.ok() || !staging.ok()) return nullptr;
    EXPECT_OK((*staging)->WithWriteMappedBuffer<uint8_t>(
        [&](absl::Span<uint8_t> span) {
          std::memcpy(span.data(), bytes.data(), bytes.size());
        }));
    auto pool = VulkanCommandPool::Create(
        *context_, context_->GetQueueFamilyIndex(VulkanTaskType::kTransfer),
        {});
    EXPECT_OK(pool.status());
    auto command_buffer = (*pool)->GetCommandBuffer();
    EXPECT_OK(command_buffer.status());
    const vk::DispatchLoaderDynamic& dispatch = context_->GetDispatch();
    const vk::CommandBuffer cb = command_buffer->get();
    EXPECT_EQ(cb.begin(vk::CommandBufferBeginInfo(), dispatch),
              vk::Result::eSuccess);
    // A bufferRowLength and bufferImageHeight of 0 mean the rows are tightly packed to the image
    // extent, which is why Upload takes packed rows.
    cb.copyBufferToImage(
        (*staging)->buffer(), (*image)->image(),
        vk::ImageLayout::eTransferDstOptimal,
        vk::BufferImageCopy(0, 0, 0,
                            vk::ImageSubresourceLayers(
                                vk::ImageAspectFlagBits::eColor, 0, 0, 1),
                            {0, 0, 0}, (*image)->extent()),
        dispatch);
    EXPECT_EQ(cb.end(dispatch), vk::Result::eSuccess);
    // The task takes ownership of the command buffer and declares that it reads the staging buffer
    // and writes the image in the transfer stage. SubmitTaskAndWait blocks, so the image holds the
    // bytes once Upload returns.
    VulkanTask task(cb, context_->GetQueueFamilyIndex(VulkanTaskType::kTransfer));
    task.AttachResource(*std::move(command_buffer));
    task.DeclareReadDependency(*staging, vk::PipelineStageFlagBits::eTransfer,
                               vk::AccessFlagBits::eTransferRead);
    task.DeclareWriteDependency(*image, vk::ImageLayout::eTransferDstOptimal,
                                vk::PipelineStageFlagBits::eTransfer,
                                vk::AccessFlagBits::eTransferWrite);
    EXPECT_OK(service_->GetTaskRunner().SubmitTaskAndWait(std::move(task)));
    return *image;
  }

  // Runs the graph on `images` at timestamps 10, 20, ...; the frames out.
  std::vector<Packet> ReadBack(
      const std::vector<std::shared_ptr<VulkanImage>>& images) {
    CalculatorGraph graph;
    std::vector<Packet> frames;
    EXPECT_OK(graph.Initialize(ReadBackGraph()));
    // The callback appends to a local vector by reference. This is sound because WaitUntilDone
    // returns before `frames` leaves scope.
    EXPECT_OK(graph.ObserveOutputStream("frame", [&](const Packet& p) {
      frames.push_back(p);
      return absl::OkStatus();
    }));
    // The service must be set before StartRun; GraphWithoutTheServiceDoesNotStart shows StartRun
    // failing otherwise.
    EXPECT_OK(graph.SetServicePacket(
        kVulkanService, MakePacket<std::shared_ptr<VulkanService>>(service_)));
    EXPECT_OK(graph.StartRun({}));
    for (size_t i = 0; i < images.size(); ++i) {
      // Image i is sent at 10 * (i + 1), so three images arrive at 10, 20 and 30.
      EXPECT_OK(graph.AddPacketToInputStream(
          "image", MakePacket<std::shared_ptr<VulkanImage>>(images[i])
                       .At(Timestamp(10 * (i + 1)))));
    }
    // Closing the sources lets the graph finish, and waiting makes sure every frame has reached
    // the observer before returning.
    EXPECT_OK(graph.CloseAllPacketSources());
    EXPECT_OK(graph.WaitUntilDone());
    return frames;
  }
};

TEST_F(VulkanReadBackTest, GrayRowsArePaddedToSixteenBytes) {
  // One byte per texel for R8: 250 * 144 = 36000 bytes.
  std::vector<uint8_t> bytes(250 * 144);
  // Multiplying by 7 and truncating to 8 bits gives each sampled row a different byte pattern, so
  // a wrong row offset would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  std::shared_ptr<VulkanImage> image =
      Upload(vk::Format::eR8Unorm, 250, 144, bytes);
  ASSERT_NE(image, nullptr);
  std::vector<Packet> frames = ReadBack({image});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Timestamp(), Timestamp(10));
  const ImageFrame& frame = frames[0].Get<ImageFrame>();
  EXPECT_EQ(frame.Format(), kavemi::ImageFormat::GRAY8);
  EXPECT_EQ(frame.Width(), 250);
  EXPECT_EQ(frame.Height(), 144);
  // 250 rounded up to a multiple of 16 is 256, leaving 6 padding bytes after each row.
  EXPECT_EQ(frame.WidthStep(), 256);
  // This checks rows 0, 37, 74 and 111. The source row starts at y * 250 and the frame row at y *
  // 256, so for row 37 that is 9250 against 9472.
  for (int y = 0; y < 144; y += 37) {
    ASSERT_EQ(std::memcmp(frame.PixelData() + y * 256, &bytes[y * 250], 250),
              0)
        << "row " << y;
  }
}

TEST_F(VulkanReadBackTest, FloatsAndSwizzledColours) {
  const std::vector<float> floats = {0.5f, -1.25f, 3.0e7f, 1.0f / 3};
  // The 16 bytes are used twice: as a 2x2 single-channel image and as a 2x1 two-channel image,
  // both 16 bytes.
  std::vector<uint8_t> float_bytes(floats.size() * 4);
  std::memcpy(float_bytes.data(), floats.data(), float_bytes.size());
  // B, G, R, A in memory.
  const std::vector<uint8_t> bgra = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::shared_ptr<VulkanImage>> images = {
      Upload(vk::Format::eR32Sfloat, 2, 2, float_bytes),
      Upload(vk::Format::eR32G32Sfloat, 2, 1, float_bytes),
      Upload(vk::Format::eB8G8R8A8Unorm, 2, 1, bgra)};
  for (const auto& image : images) ASSERT_NE(image, nullptr);
  std::vector<Packet> frames = ReadBack(images);
  ASSERT_EQ(frames.size(), 3u);
  const ImageFrame& one = frames[0].Get<ImageFrame>();
  EXPECT_EQ(one.Format(), kavemi::ImageFormat::VEC32F1);
  const ImageFrame& two = frames[1].Get<ImageFrame>();
  EXPECT_EQ(two.Format(), kavemi::ImageFormat::VEC32F2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      float value;
      // Pixel (x, y) sits WidthStep * y + 4 * x bytes in and should equal floats[2 * y + x]; for
      // example, (1, 1) reads floats[3].
      std::memcpy(&value, one.PixelData() + y * one.WidthStep() + 4 * x, 4);
      EXPECT_EQ(value, floats[2 * y + x]);
    }
  }
  // The single row holds two 2-channel pixels, 16 bytes in all, so no stride is needed.
  EXPECT_EQ(std::memcmp(two.PixelData(), floats.data(), 16), 0);
  const ImageFrame& colour = frames[2].Get<ImageFrame>();
  EXPECT_EQ(colour.Format(), kavemi::ImageFormat::SRGBA);
  // Blue and red swap in each pixel while green and alpha stay put: 1, 2, 3, 4 comes out as 3, 2,
  // 1, 4.
  EXPECT_THAT(std::vector<uint8_t>(colour.PixelData(), colour.PixelData() + 8),
              ::testing::ElementsAre(3, 2, 1, 4, 7, 6, 5, 8));
  // The third image was sent at 10 * 3.
  EXPECT_EQ(frames[2].Timestamp(), Timestamp(30));
}

// The error surfaces only from WaitUntilDone; starting, adding the packet and closing all succeed.
TEST_F(VulkanReadBackTest, UnsupportedFormatFailsTheRun) {
  std::shared_ptr<VulkanImage> image =
      Upload(vk::Format::eR8G8B8A8Snorm, 1, 1, {1, 2, 3, 4});
  ASSERT_NE(image, nullptr);
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ReadBackGraph()));
  ASSERT_OK(graph.SetServicePacket(
      kVulkanService, MakePacket<std::shared_ptr<VulkanService>>(service_)));
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(graph.AddPacketToInputStream(
      "image", MakePacket<std::shared_ptr<VulkanImage>>(image).At(Timestamp(1))));
  ASSERT_OK(graph.CloseAllPacketSources());
  EXPECT_THAT(graph.WaitUntilDone().message(),
              HasSubstr("Unsupported vulkan format R8G8B8A8Snorm"));
}

// With no service packet set, StartRun itself fails and names the missing service.
TEST_F(VulkanReadBackTest, GraphWithoutTheServiceDoesNotStart) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ReadBackGraph()));
  const absl::Status status = graph.StartRun({});
  EXPECT_FALSE(status.ok());
  EXPECT_THAT(status.message(), HasSubstr("kVulkanService"));
}

}  // namespace
}  // namespace orvanta
