/*
 * Defines a graph node that reads a shared Vulkan image back to host memory and sends it as an
 * ImageFrame. Open takes the Vulkan service and makes a task pool with two resource holders. For
 * each packet, Process maps the image format to a frame format, records a copy into a staging
 * buffer plus a transfer-to-host barrier, submits and waits, then copies the mapped bytes into a
 * new frame. The staging buffer is kept across packets and replaced only when a larger image
 * arrives.
 */
#include <cstdint>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image_frame.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_status.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {
namespace {

struct FrameFormat {
  int bytes_per_pixel;
  kavemi::ImageFormat::Format format;
  // Stored as B, G, R, A: swapped so the frame holds R, G, B, A.
  bool swap_red_blue;
};

// Formats that share one byte layout map to the same frame format whatever their numeric type, so
// R8G8B8A8 Srgb and Uint both become SRGBA. Only the four B8G8R8A8 variants ask for a red/blue
// swap, and every unlisted format is UNIMPLEMENTED.
absl::StatusOr<FrameFormat> FrameFormatFor(vk::Format format) {
  switch (format) {
    case vk::Format::eR8G8B8A8Unorm:
    case vk::Format::eR8G8B8A8Uscaled:
    case vk::Format::eR8G8B8A8Uint:
    case vk::Format::eR8G8B8A8Srgb:
      return FrameFormat{4, kavemi::ImageFormat::SRGBA, false};
    case vk::Format::eB8G8R8A8Unorm:
    case vk::Format::eB8G8R8A8Uscaled:
    case vk::Format::eB8G8R8A8Uint:
    case vk::Format::eB8G8R8A8Srgb:
      return FrameFormat{4, kavemi::ImageFormat::SRGBA, true};
    case vk::Format::eR8Unorm:
    case vk::Format::eR8Uscaled:
    case vk::Format::eR8Uint:
    case vk::Format::eR8Srgb:
      return FrameFormat{1, kavemi::ImageFormat::GRAY8, false};
    case vk::Format::eR32Sfloat:
      return FrameFormat{4, kavemi::ImageFormat::VEC32F1, false};
    case vk::Format::eR32G32Sfloat:
      return FrameFormat{8, kavemi::ImageFormat::VEC32F2, false};
    default:
      return absl::UnimplementedError(
          absl::StrCat("Unsupported vulkan format ", vk::to_string(format)));
  }
}

absl::Status WithLocation(absl::Status status, absl::SourceLocation location) {
  if (status.ok()) return status;
  return absl::Status(status.code(),
                      absl::StrCat(status.message(), " at ",
                                   location.file_name(), ":", location.line()));
}

}  // namespace

// Copies each Vulkan image into a host-visible staging buffer, reused from
// packet to packet, and sends its pixels as an image frame.
class VulkanImageToImageFrameCalculator : public Node {
 public:
  static constexpr Input<std::shared_ptr<VulkanImage>> kInput{""};
  static constexpr Output<ImageFrame> kOutput{""};
  ORV_NODE_INTERFACE(VulkanImageToImageFrameCalculator, kInput, kOutput);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    cc->UseService(kVulkanService);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    // Process waits for its task before returning, so each packet's batch is finished before the
    // next packet takes a holder.
    vulkan_service_ = &cc->Service(kVulkanService).GetObject();
    task_resource_pool_ = std::make_unique<VulkanTaskResourcePool>(
        vulkan_service_->GetContext(), 2);
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    const absl::SourceLocation location = absl::SourceLocation::current();
    const std::shared_ptr<VulkanImage>& image = *kInput(cc);
    RET_CHECK(image != nullptr);
    const vk::Extent3D extent = image->extent();
    if (extent.depth != 1) {
      return absl::InvalidArgumentError(
          absl::StrCat("Cannot read back an image of depth ", extent.depth));
    }
    ASSIGN_OR_RETURN(const FrameFormat frame_format,
                     FrameFormatFor(image->format()));
    // A 64-bit product so large extents cannot wrap. A 640×480 SRGBA image needs 640 × 480 × 4 =
    // 1,228,800 bytes.
    const uint64_t needed = uint64_t{extent.width} * extent.height *
                            static_cast<uint64_t>(frame_format.bytes_per_pixel);

    VulkanBatch batch(vulkan_service_->GetContext(),
                      task_resource_pool_->AllocateResourceHolder());
    ASSIGN_OR_RETURN(VulkanTask task,
                     batch.AllocateTask(VulkanTaskType::kTransfer, location));
    // The read dependency names TransferSrcOptimal, the same layout the copy below uses, so the
    // two must change together.
    task.DeclareReadDependency(image, vk::ImageLayout::eTransferSrcOptimal,
                               vk::PipelineStageFlagBits::eTransfer,
                               vk::AccessFlagBits::eTransferRead);
    // The buffer only grows. A 1920×1080 image arriving after a 640×480 one replaces it, while a
    // smaller image reuses the larger buffer and writes into its front.
    if (staging_buffer_ == nullptr || staging_buffer_->size() < needed) {
      absl::StatusOr<std::shared_ptr<VulkanBuffer>> buffer =
          vulkan_service_->CreateBuffer(VulkanMemoryUsage::kGpuToCpu, {},
                                        vk::BufferUsageFlagBits::eTransferDst,
                                        needed, location);
      if (!buffer.ok()) return WithLocation(buffer.status(), location);
      staging_buffer_ = *std::move(buffer);
    }
    task.DeclareWriteDependency(staging_buffer_,
                                vk::PipelineStageFlagBits::eTransfer,
                                vk::AccessFlagBits::eTransferWrite);

    const vk::DispatchLoaderDynamic& dispatch =
        vulkan_service_->GetContext().GetDispatch();
    const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
    RETURN_IF_ERROR(StatusFromVulkan(
        command_buffer.begin(vk::CommandBufferBeginInfo(), dispatch)));
    // A row length and image height of 0 pack the rows tightly from offset 0, which is the layout
    // that needed assumes.
    command_buffer.copyImageToBuffer(
        image->image(), vk::ImageLayout::eTransferSrcOptimal,
        staging_buffer_->buffer(),
        vk::BufferImageCopy(
            0, 0, 0,
            vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0,
                                       1),
            {0, 0, 0}, extent),
        dispatch);
    // Makes the first needed bytes visible to host reads. The wait below does not on its own make
    // device writes host-visible.
    command_buffer.pipelineBarrier(
        vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost,
        {}, {},
        vk::BufferMemoryBarrier(vk::AccessFlagBits::eTransferWrite,
                                vk::AccessFlagBits::eHostRead,
                                VK_QUEUE_FAMILY_IGNORED,
                                VK_QUEUE_FAMILY_IGNORED,
                                staging_buffer_->buffer(), 0, needed),
        {}, dispatch);
    RETURN_IF_ERROR(StatusFromVulkan(command_buffer.end(dispatch)));
    RETURN_IF_ERROR(WithLocation(
        vulkan_service_->GetTaskRunner().SubmitTaskAndWait(std::move(task)),
        location));

    auto frame = std::make_unique<ImageFrame>();
    // An error inside the callback cannot be returned through it, so it is kept here and checked
    // after WithReadMappedBuffer returns.
    absl::Status copied;
    RETURN_IF_ERROR(staging_buffer_->WithReadMappedBuffer<uint8_t>(
        [&](absl::Span<const uint8_t> bytes) {
          // The mapped span may be longer than needed when the buffer was grown for an earlier,
          // larger image. The copy reads from the span's start.
          copied = frame->CopyPixelData(
              frame_format.format, static_cast<int>(extent.width),
              static_cast<int>(extent.height), bytes.data(), 16);
        }));
    RETURN_IF_ERROR(copied);
    // Swaps bytes 0 and 2 of each 4-byte pixel and steps rows by WidthStep so any row padding is
    // skipped. The bytes B=10, G=20, R=30, A=40 become 30, 20, 10, 40.
    if (frame_format.swap_red_blue) {
      for (int y = 0; y < frame->Height(); ++y) {
        uint8_t* row = frame->MutablePixelData() + y * frame->WidthStep();
        for (int x = 0; x < frame->Width(); ++x) {
          std::swap(row[4 * x], row[4 * x + 2]);
        }
      }
    }
    kOutput(cc).Send(std::move(frame));
    return absl::OkStatus();
  }

 private:
  VulkanService* vulkan_service_ = nullptr;
  std::unique_ptr<VulkanTaskResourcePool> task_resource_pool_;
  // Kept across Process calls to avoid a new allocation per packet, and only ever replaced by a
  // larger buffer.
  std::shared_ptr<VulkanBuffer> staging_buffer_;
};
ORV_REGISTER_NODE(VulkanImageToImageFrameCalculator);

}  // namespace api2
}  // namespace orvanta
