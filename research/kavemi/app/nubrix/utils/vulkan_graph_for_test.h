/*
 * Extends the GL graph test fixture so that test graphs also get a Vulkan service, and gives tests
 * helpers that put pixel or float data on the device. SetUp builds a test Vulkan context and a
 * service on it, and AddServices hands that shared service to each graph after the GL services.
 * UploadImage and UploadFloats each create a device-local resource and fill it through
 * CopyFromStaging, which writes the bytes into a host-visible buffer and waits for one transfer
 * task, so the data is on the GPU when they return. SetUp must run before any helper, because each
 * one uses context_ and service_.
 */
#ifndef RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_GRAPH_FOR_TEST_H_
#define RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_GRAPH_FOR_TEST_H_

// Graph tests of the Vulkan tensor calculators on lavapipe, beside the GL
// road on llvmpipe: RunGraph's graphs get the Vulkan service as well as GPU
// resources, and the test uploads its images and buffers with staging
// copies.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/vulkan/vulkan_buffer.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_status.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "gtest/gtest.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

class VulkanGraphTest : public orvanta::GlGraphTest {
 protected:
  void SetUp() override {
    GlGraphTest::SetUp();
    context_ = orvanta::CreateVulkanContextForTest();
    ASSERT_NE(context_, nullptr);
    absl::StatusOr<std::unique_ptr<orvanta::VulkanService>> service =
        orvanta::VulkanService::Create(*context_);
    ASSERT_OK(service.status());
    // Kept as a shared_ptr so that AddServices can put the same service into each graph's packet
    // while the fixture keeps its own reference.
    service_ = *std::move(service);
  }

  absl::Status AddServices(orvanta::CalculatorGraph& graph) override {
    // If the GL services fail, the error is returned before the Vulkan service is set.
    RETURN_IF_ERROR(GlGraphTest::AddServices(graph));
    return graph.SetServicePacket(
        orvanta::kVulkanService,
        orvanta::MakePacket<std::shared_ptr<orvanta::VulkanService>>(service_));
  }

  // A sampled R8G8B8A8 image holding the pixels of an SRGBA frame.
  absl::StatusOr<std::shared_ptr<orvanta::VulkanImage>> UploadImage(
      const orvanta::ImageFrame& frame) {
    std::vector<uint8_t> bytes;
    // Packs each pixel as r, g, b, a, one byte each, to match eR8G8B8A8Unorm; for example, a 2x1
    // frame gives 8 bytes.
    for (const orvanta::Rgba& p : orvanta::Pixels(frame)) {
      bytes.insert(bytes.end(), {p.r, p.g, p.b, p.a});
    }
    ASSIGN_OR_RETURN(
        std::shared_ptr<orvanta::VulkanImage> image,
        service_->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                              vk::ImageUsageFlagBits::eSampled |
                                  vk::ImageUsageFlagBits::eTransferDst,
                              frame.Width(), frame.Height(),
                              vk::Format::eR8G8B8A8Unorm));
    RETURN_IF_ERROR(CopyFromStaging(bytes, [&](orvanta::VulkanTask& task,
                                               vk::Buffer staging) {
      task.GetCommandBuffer().copyBufferToImage(
          staging, image->image(), vk::ImageLayout::eTransferDstOptimal,
          vk::BufferImageCopy(0, 0, 0,
                              vk::ImageSubresourceLayers(
                                  vk::ImageAspectFlagBits::eColor, 0, 0, 1),
                              {0, 0, 0}, image->extent()),
          context_->GetDispatch());
      // Declares the copy as a transfer write to the image, in the eTransferDstOptimal layout that
      // the copy command above names.
      task.DeclareWriteDependency(image, vk::ImageLayout::eTransferDstOptimal,
                                  vk::PipelineStageFlagBits::eTransfer,
                                  vk::AccessFlagBits::eTransferWrite);
    }));
    return image;
  }

  // A device-local storage buffer of `size` bytes that starts with `values`.
  absl::StatusOr<std::shared_ptr<orvanta::VulkanBuffer>> UploadFloats(
      const std::vector<float>& values, uint64_t size) {
    // Zero-filled, so bytes past the values stay zero, and values past `size` are dropped. For
    // example, 3 floats into 16 bytes copy 12 and leave 4 zero bytes, while 5 floats into 16 bytes
    // copy only the first 16.
    std::vector<uint8_t> bytes(size);
    // With no values nothing is copied, which keeps a possibly null values.data() out of memcpy.
    if (!values.empty()) {
      std::memcpy(bytes.data(), values.data(),
                  std::min<size_t>(size, values.size() * sizeof(float)));
    }
    // eTransferDst is needed for the staging copy below, and eStorageBuffer lets shaders bind the
    // buffer.
    ASSIGN_OR_RETURN(
        std::shared_ptr<orvanta::VulkanBuffer> buffer,
        service_->CreateBuffer(vk::MemoryPropertyFlagBits::eDeviceLocal, {},
                               vk::BufferUsageFlagBits::eStorageBuffer |
                                   vk::BufferUsageFlagBits::eTransferSrc |
                                   vk::BufferUsageFlagBits::eTransferDst,
                               size));
    RETURN_IF_ERROR(CopyFromStaging(bytes, [&](orvanta::VulkanTask& task,
                                               vk::Buffer staging) {
      task.GetCommandBuffer().copyBuffer(staging, buffer->buffer(),
                                         vk::BufferCopy(0, 0, size),
                                         context_->GetDispatch());
      task.DeclareWriteDependency(buffer, vk::PipelineStageFlagBits::eTransfer,
                                  vk::AccessFlagBits::eTransferWrite);
    }));
    return buffer;
  }

  std::unique_ptr<orvanta::VulkanContext> context_;
  std::shared_ptr<orvanta::VulkanService> service_;

 private:
  // Writes `bytes` into a host-visible staging buffer and runs one transfer
  // task that `record` fills from it; returns once the GPU has run it.
  absl::Status CopyFromStaging(
      const std::vector<uint8_t>& bytes,
      const std::function<void(orvanta::VulkanTask&, vk::Buffer)>& record) {
    ASSIGN_OR_RETURN(std::shared_ptr<orvanta::VulkanBuffer> staging,
                     service_->CreateBuffer(
                         orvanta::VulkanMemoryUsage::kCpuToGpu, {},
                         vk::BufferUsageFlagBits::eTransferSrc, bytes.size()));
    RETURN_IF_ERROR(
        staging->WithWriteMappedBuffer<uint8_t>([&](absl::Span<uint8_t> span) {
          std::memcpy(span.data(), bytes.data(), bytes.size());
        }));
    // A one-holder pool local to this call is enough because SubmitTaskAndWait returns only after
    // the task has run, so the pool and the batch can go at return.
    orvanta::VulkanTaskResourcePool pool(*context_, 1);
    orvanta::VulkanBatch batch(*context_, pool.AllocateResourceHolder());
    ASSIGN_OR_RETURN(orvanta::VulkanTask task,
                     batch.AllocateTask(orvanta::VulkanTaskType::kTransfer));
    const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
    // The command buffer is begun before `record` adds commands and ended before submission; if
    // either step fails, the call returns without submitting anything.
    RETURN_IF_ERROR(orvanta::StatusFromVulkan(command_buffer.begin(
        vk::CommandBufferBeginInfo(), context_->GetDispatch())));
    // Matches the transfer reads that `record`'s copy commands make from staging.
    task.DeclareReadDependency(staging, vk::PipelineStageFlagBits::eTransfer,
                               vk::AccessFlagBits::eTransferRead);
    record(task, staging->buffer());
    RETURN_IF_ERROR(
        orvanta::StatusFromVulkan(command_buffer.end(context_->GetDispatch())));
    // `staging` is still held here, so the buffer outlives the GPU's use of it until the wait
    // returns.
    return service_->GetTaskRunner().SubmitTaskAndWait(std::move(task));
  }
};

}  // namespace kavemi::nubrix

#endif  // RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_GRAPH_FOR_TEST_H_
