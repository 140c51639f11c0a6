/*
 * Gives Vulkan tests a fixture that holds a context and a service, plus helpers that move packed
 * pixel bytes into a new image and back out. Both transfer helpers run through RunTransferForTest.
 * They stage bytes in a host-mapped buffer, declare read and write dependencies on the task,
 * record one whole-image copy, then submit and block until the GPU finishes. BytesPerPixel limits
 * both helpers to six formats, and every size is width × height × bytes per pixel with no row
 * padding.
 */
#ifndef GPU_VULKAN_VULKAN_IMAGE_TEST_UTIL_H_
#define GPU_VULKAN_VULKAN_IMAGE_TEST_UTIL_H_

// For Vulkan tests: a fixture with the device's service, and image transfers
// of packed pixel bytes into a new image and back, each waiting for the GPU.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "gpu/vulkan/vulkan_buffer.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_status.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "gtest/gtest.h"
#include "util/task/status_macros.h"

namespace orvanta {

// Gives the size of one texel for the formats the helpers can move. Any other format returns
// UNIMPLEMENTED, so a test on an unlisted format fails before it touches the device.
inline absl::StatusOr<int> BytesPerPixel(vk::Format format) {
  switch (format) {
    case vk::Format::eR8Unorm:
      return 1;
    case vk::Format::eR8G8Unorm:
      return 2;
    case vk::Format::eR8G8B8A8Unorm:
    case vk::Format::eR32Sfloat:
      return 4;
    case vk::Format::eR32G32Sfloat:
      return 8;
    case vk::Format::eR32G32B32A32Sfloat:
      return 16;
    default:
      return absl::UnimplementedError(
          absl::StrCat("No test transfer for ", vk::to_string(format)));
  }
}

// Runs one transfer task recorded by `record` and waits for it.
inline absl::Status RunTransferForTest(
    VulkanService& service,
    const std::function<void(VulkanTask&, vk::CommandBuffer)>& record) {
  const VulkanContext& context = service.GetContext();
  // One resource holder is enough because each call submits a single task and waits for it before
  // returning.
  VulkanTaskResourcePool pool(context, 1);
  VulkanBatch batch(context, pool.AllocateResourceHolder());
  ASSIGN_OR_RETURN(VulkanTask task,
                   batch.AllocateTask(VulkanTaskType::kTransfer));
  const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
  // Recording must sit between begin and end. A failed begin returns before record runs, so the
  // callback never sees an unopened command buffer.
  RETURN_IF_ERROR(StatusFromVulkan(command_buffer.begin(
      vk::CommandBufferBeginInfo(), context.GetDispatch())));
  record(task, command_buffer);
  RETURN_IF_ERROR(StatusFromVulkan(command_buffer.end(context.GetDispatch())));
  // Blocks until the GPU finishes, so callers may read staging memory or drop the buffers as soon
  // as this returns.
  return service.GetTaskRunner().SubmitTaskAndWait(std::move(task));
}

inline vk::BufferImageCopy WholeImageCopy(const VulkanImage& image) {
  // A buffer row length and image height of 0 mean the buffer is packed tightly to the image
  // extent. That is why the helpers size staging as width × height × bytes per pixel. Only mip
  // level 0, layer 0 of the colour aspect is copied.
  return vk::BufferImageCopy(
      0, 0, 0,
      vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0, 1),
      {0, 0, 0}, image.extent());
}

// A device-local image usable for sampling, storage and transfers, holding
// `bytes` (rows packed).
inline absl::StatusOr<std::shared_ptr<VulkanImage>> UploadImageForTest(
    VulkanService& service, vk::Format format, int width, int height,
    absl::Span<const uint8_t> bytes) {
  ASSIGN_OR_RETURN(const int bytes_per_pixel, BytesPerPixel(format));
  // The product is taken in size_t so it does not overflow int. A 4×2 RGBA8 image needs exactly 32
  // bytes, and 31 or 33 bytes are rejected.
  if (bytes.size() != static_cast<size_t>(width) * height * bytes_per_pixel) {
    return absl::InvalidArgumentError("Pixel bytes do not fill the image");
  }
  ASSIGN_OR_RETURN(
      std::shared_ptr<VulkanImage> image,
      service.CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                          vk::ImageUsageFlagBits::eSampled |
                              vk::ImageUsageFlagBits::eStorage |
                              vk::ImageUsageFlagBits::eTransferSrc |
                              vk::ImageUsageFlagBits::eTransferDst,
                          width, height, format));
  // CPU-to-GPU memory lets the host fill the buffer through a mapping, and the copy only needs
  // transfer-source usage.
  ASSIGN_OR_RETURN(std::shared_ptr<VulkanBuffer> staging,
                   service.CreateBuffer(VulkanMemoryUsage::kCpuToGpu, {},
                                        vk::BufferUsageFlagBits::eTransferSrc,
                                        bytes.size()));
  RETURN_IF_ERROR(
      staging->WithWriteMappedBuffer<uint8_t>([&](absl::Span<uint8_t> span) {
        std::memcpy(span.data(), bytes.data(), bytes.size());
      }));
  // The image write is declared with TransferDstOptimal, the same layout named in the copy, so the
  // two must change together.
  RETURN_IF_ERROR(RunTransferForTest(
      service, [&](VulkanTask& task, vk::CommandBuffer command_buffer) {
        task.DeclareReadDependency(staging,
                                   vk::PipelineStageFlagBits::eTransfer,
                                   vk::AccessFlagBits::eTransferRead);
        task.DeclareWriteDependency(image, vk::ImageLayout::eTransferDstOptimal,
                                    vk::PipelineStageFlagBits::eTransfer,
                                    vk::AccessFlagBits::eTransferWrite);
        command_buffer.copyBufferToImage(staging->buffer(), image->image(),
                                         vk::ImageLayout::eTransferDstOptimal,
                                         WholeImageCopy(*image),
                                         service.GetContext().GetDispatch());
      }));
  return image;
}

// The image's pixel bytes, rows packed, once all work on it has finished.
inline absl::StatusOr<std::vector<uint8_t>> ReadImageForTest(
    VulkanService& service, std::shared_ptr<VulkanImage> image) {
  ASSIGN_OR_RETURN(const int bytes_per_pixel, BytesPerPixel(image->format()));
  // Widened to 64 bits before multiplying. A 65536×65536 RGBA32F image is 2^36 bytes and would
  // wrap in 32 bits.
  const uint64_t size = uint64_t{image->extent().width} *
                        image->extent().height * bytes_per_pixel;
  ASSIGN_OR_RETURN(
      std::shared_ptr<VulkanBuffer> staging,
      service.CreateBuffer(VulkanMemoryUsage::kGpuToCpu, {},
                           vk::BufferUsageFlagBits::eTransferDst, size));
  RETURN_IF_ERROR(RunTransferForTest(
      service, [&](VulkanTask& task, vk::CommandBuffer command_buffer) {
        task.DeclareReadDependency(image, vk::ImageLayout::eTransferSrcOptimal,
                                   vk::PipelineStageFlagBits::eTransfer,
                                   vk::AccessFlagBits::eTransferRead);
        task.DeclareWriteDependency(staging,
                                    vk::PipelineStageFlagBits::eTransfer,
                                    vk::AccessFlagBits::eTransferWrite);
        const vk::DispatchLoaderDynamic& dispatch =
            service.GetContext().GetDispatch();
        command_buffer.copyImageToBuffer(
            image->image(), vk::ImageLayout::eTransferSrcOptimal,
            staging->buffer(), WholeImageCopy(*image), dispatch);
        // Makes the transfer write visible to host reads. Without this barrier, reading the mapped
        // staging memory after the wait may not see the copied bytes.
        command_buffer.pipelineBarrier(
            vk::PipelineStageFlagBits::eTransfer,
            vk::PipelineStageFlagBits::eHost, {}, {},
            vk::BufferMemoryBarrier(
                vk::AccessFlagBits::eTransferWrite,
                vk::AccessFlagBits::eHostRead, VK_QUEUE_FAMILY_IGNORED,
                VK_QUEUE_FAMILY_IGNORED, staging->buffer(), 0, size),
            {}, dispatch);
      }));
  std::vector<uint8_t> bytes;
  RETURN_IF_ERROR(staging->WithReadMappedBuffer<uint8_t>(
      [&](absl::Span<const uint8_t> span) {
        // Takes exactly size bytes from the front of the mapping and leaves any extra mapped bytes
        // out.
        bytes.assign(span.begin(), span.begin() + size);
      }));
  return bytes;
}

// A Vulkan service on the machine's device (lavapipe here).
class VulkanServiceTest : public ::testing::Test {
 protected:
  // A failed ASSERT inside SetUp ends SetUp, and gtest then skips the test body, so a missing
  // device or a failed service never reaches a test.
  void SetUp() override {
    context_ = CreateVulkanContextForTest();
    ASSERT_NE(context_, nullptr);
    absl::StatusOr<std::unique_ptr<VulkanService>> service =
        VulkanService::Create(*context_);
    ASSERT_OK(service.status());
    service_ = *std::move(service);
  }

  // Declared before service_, so the service is destroyed first and never outlives the context it
  // was created on.
  std::unique_ptr<VulkanContext> context_;
  // Shared, as graphs take it in a service packet.
  std::shared_ptr<VulkanService> service_;
};

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_IMAGE_TEST_UTIL_H_
