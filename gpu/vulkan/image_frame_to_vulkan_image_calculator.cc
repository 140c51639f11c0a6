/*
 * Uploads CPU image frames into Vulkan images. For each supported frame format, GetConverter hands
 * back a shared converter. The converter names the Vulkan format, sizes a staging buffer and packs
 * the frame's rows into it. Process refuses empty frames, takes a resource holder from the pool
 * made in Open, and allocates a transfer task from a batch. It fills a host-written staging buffer
 * and declares the buffer as read and a new device-local image as written. It then records one
 * buffer-to-image copy, submits the task and sends the image. The destructor flushes the task
 * runner before the pool goes.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image_frame.h"
#include "gpu/vulkan/vulkan_buffer.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_status.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "libyuv/convert_argb.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// How one frame format becomes the bytes of a Vulkan image.
class FormatConverter {
 public:
  // The image is created in this format, so it must describe exactly the bytes that
  // CopyToStagingBuffer writes per pixel.
  virtual vk::Format VulkanFormat() const = 0;
  // Staging bytes for `frame`.
  virtual uint64_t BufferSize(const ImageFrame& frame) const = 0;
  // Fills `span`, of BufferSize bytes, with the frame's pixels, rows packed.
  virtual absl::Status CopyToStagingBuffer(const ImageFrame& frame,
                                           absl::Span<uint8_t> span) const = 0;
  virtual ~FormatConverter() = default;
};

// RGB to RGBA with an opaque alpha, widened in the copy itself.
class SrgbConverter : public FormatConverter {
 public:
  vk::Format VulkanFormat() const override {
    return vk::Format::eR8G8B8A8Unorm;
  }
  // Four bytes per pixel, since the output gains an alpha byte; e.g. 13x7 RGB needs 13*4*7 = 364
  // bytes. The uint64 start keeps the product from overflowing int.
  uint64_t BufferSize(const ImageFrame& frame) const override {
    return uint64_t{static_cast<uint32_t>(frame.Width())} * 4 *
           static_cast<uint32_t>(frame.Height());
  }
  absl::Status CopyToStagingBuffer(const ImageFrame& input,
                                   absl::Span<uint8_t> span) const override {
    // The span comes from the buffer made with BufferSize bytes, so this only rejects a smaller
    // mapping. The destination stride Width*4 packs the rows, while the source stride WidthStep
    // skips any padding in the frame. libyuv returns 0 on success.
    RET_CHECK(BufferSize(input) <= span.size());
    // libyuv's byte orders: "RGB24" is 3 bytes and "ARGB" the same 3 plus a
    // fourth, so the colour bytes keep their order.
    RET_CHECK_EQ(
        libyuv::RGB24ToARGB(input.PixelData(), input.WidthStep(), span.data(),
                            input.Width() * 4, input.Width(), input.Height()),
        0);
    return absl::OkStatus();
  }
};

// The frame's pixels as they are, without row padding.
template <typename T>
class CopyConverter : public FormatConverter {
 public:
  // The format is chosen per instance, while T fixes the bytes per channel, so one template serves
  // the 8-bit and float formats.
  explicit CopyConverter(vk::Format format) : format_(format) {}

  vk::Format VulkanFormat() const override { return format_; }
  uint64_t BufferSize(const ImageFrame& frame) const override {
    // Height × width × channel size × channels; e.g. VEC32F2 at 3x5 gives 5*3*4*2 = 120 bytes.
    return uint64_t{static_cast<uint32_t>(frame.Height())} *
           static_cast<uint32_t>(frame.Width()) * sizeof(T) *
           static_cast<uint32_t>(frame.NumberOfChannels());
  }
  absl::Status CopyToStagingBuffer(const ImageFrame& frame,
                                   absl::Span<uint8_t> span) const override {
    RET_CHECK(BufferSize(frame) <= span.size());
    // Bytes of real pixels in one row; the frame's WidthStep may be larger because of padding.
    const size_t row_bytes = static_cast<size_t>(frame.Width()) *
                             frame.NumberOfChannels() * sizeof(T);
    // Rows are copied one by one, so source padding is dropped and destination rows lie back to
    // back at multiples of row_bytes.
    for (int y = 0; y < frame.Height(); ++y) {
      std::memcpy(
          span.data() + y * row_bytes,
          frame.PixelData() + static_cast<size_t>(y) * frame.WidthStep(),
          row_bytes);
    }
    return absl::OkStatus();
  }

 private:
  const vk::Format format_;
};

// Each supported format maps to one function-local static converter, built on first use and never
// deleted, so the returned pointer stays valid for the program's life. `location` only goes into
// the error text for other formats.
absl::StatusOr<const FormatConverter*> GetConverter(
    kavemi::ImageFormat::Format format, absl::SourceLocation location) {
  switch (format) {
    case kavemi::ImageFormat::SRGB: {
      // C++ initialises function-local statics once, even with concurrent first calls.
      static const SrgbConverter* const converter = new SrgbConverter();
      return converter;
    }
    case kavemi::ImageFormat::SRGBA: {
      static const auto* const converter =
          new CopyConverter<unsigned char>(vk::Format::eR8G8B8A8Unorm);
      return converter;
    }
    case kavemi::ImageFormat::GRAY8: {
      static const auto* const converter =
          new CopyConverter<unsigned char>(vk::Format::eR8Unorm);
      return converter;
    }
    case kavemi::ImageFormat::VEC32F1: {
      static const auto* const converter =
          new CopyConverter<float>(vk::Format::eR32Sfloat);
      return converter;
    }
    case kavemi::ImageFormat::VEC32F2: {
      static const auto* const converter =
          new CopyConverter<float>(vk::Format::eR32G32Sfloat);
      return converter;
    }
    // E.g. GRAY16, SBGRA and VEC32F4 land here and fail with UNIMPLEMENTED.
    default:
      return absl::UnimplementedError(absl::StrCat(
          "Unsupported image format ", kavemi::ImageFormat::Format_Name(format),
          " at ", location.file_name(), ":", location.line()));
  }
}

}  // namespace

// Uploads each CPU frame into a new device-local Vulkan image through a
// host-written staging buffer and one copy command. Process only records the
// work; at most kMaxFramesInFlight uploads are in flight.
class ImageFrameToVulkanImageCalculator : public api2::Node {
 public:
  // Passed as the pool's size in Open.
  static constexpr int kMaxFramesInFlight = 100;

  static constexpr api2::Input<ImageFrame> kInput{""};
  static constexpr api2::Output<std::shared_ptr<VulkanImage>> kOutput{""};
  ORV_NODE_INTERFACE(ImageFrameToVulkanImageCalculator, kInput, kOutput);

  // Declares the Vulkan service, so Open can fetch it from the context.
  static absl::Status UpdateContract(CalculatorContract* cc) {
    cc->UseService(kVulkanService);
    return absl::OkStatus();
  }

  // The pool waits for the uploads in flight, so they must reach the GPU.
  ~ImageFrameToVulkanImageCalculator() override {
    // pool_ is set only by Open, so nothing is flushed if Open never ran. The body runs before the
    // members are destroyed, so the flush comes before the pool's destructor. The destructor
    // cannot return a status, which is why the flush error is dropped.
    if (pool_ != nullptr) service_->GetTaskRunner().FlushTasks().IgnoreError();
  }

  // service_ is borrowed from the service, not owned; the pool is built from its context.
  absl::Status Open(CalculatorContext* cc) override {
    service_ = &cc->Service(kVulkanService).GetObject();
    pool_ = std::make_unique<VulkanTaskResourcePool>(service_->GetContext(),
                                                     kMaxFramesInFlight);
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    // No packet at this timestamp: nothing is uploaded or sent.
    if (kInput(cc).IsEmpty()) return absl::OkStatus();
    // Taken once, so the task, buffer and image, and any format error, all name this spot.
    const absl::SourceLocation location = absl::SourceLocation::current();
    const ImageFrame& frame = *kInput(cc);
    // Frame data comes from the host: an empty frame is refused, not copied.
    if (frame.Width() <= 0 || frame.Height() <= 0 ||
        frame.PixelData() == nullptr) {
      // E.g. a default-constructed frame yields "Cannot upload an empty 0x0 image frame". The
      // check comes before any Vulkan resource is allocated.
      return absl::InvalidArgumentError(
          absl::StrCat("Cannot upload an empty ", frame.Width(), "x",
                       frame.Height(), " image frame"));
    }
    const VulkanContext& context = service_->GetContext();
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanTaskResourcePool::ResourceHolder> holder,
        AllocateResourceHolder(*service_, *pool_));
    // The batch takes over the pool's holder; the transfer task below is allocated from it.
    VulkanBatch batch(context, std::move(holder));
    ASSIGN_OR_RETURN(VulkanTask task,
                     batch.AllocateTask(VulkanTaskType::kTransfer, location));
    // The format is checked only after the holder and task exist, so an unsupported frame still
    // reaches the pool first.
    ASSIGN_OR_RETURN(const FormatConverter* converter,
                     GetConverter(frame.Format(), location));

    // Host-writable, GPU-readable memory, used only as the copy source and sized by the converter.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanBuffer> staging,
        service_->CreateBuffer(VulkanMemoryUsage::kCpuToGpu, {},
                               vk::BufferUsageFlagBits::eTransferSrc,
                               converter->BufferSize(frame), location));
    // The callback returns void, so the converter's status is carried out through `copied`.
    // WithWriteMappedBuffer flushes after the callback whatever the copy did, and the copy's own
    // error is checked only after that.
    absl::Status copied;
    RETURN_IF_ERROR(
        staging->WithWriteMappedBuffer<uint8_t>([&](absl::Span<uint8_t> span) {
          copied = converter->CopyToStagingBuffer(frame, span);
        }));
    RETURN_IF_ERROR(copied);
    staging->resource_state().last_access =
        VulkanResourceState::LastAccess::kLastRead;
    task.DeclareReadDependency(staging, vk::PipelineStageFlagBits::eTransfer,
                               vk::AccessFlagBits::eTransferRead);

    // Sized from the frame, with the converter's format, so RGB frames become RGBA images.
    // Transfer-dst serves this copy; transfer-src, sampled and storage are for whoever uses the
    // image next.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanImage> image,
        service_->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                              vk::ImageUsageFlagBits::eTransferSrc |
                                  vk::ImageUsageFlagBits::eTransferDst |
                                  vk::ImageUsageFlagBits::eSampled |
                                  vk::ImageUsageFlagBits::eStorage,
                              frame.Width(), frame.Height(),
                              converter->VulkanFormat(), location));
    // The layout declared here must match the one passed to copyBufferToImage below.
    task.DeclareWriteDependency(image, vk::ImageLayout::eTransferDstOptimal,
                                vk::PipelineStageFlagBits::eTransfer,
                                vk::AccessFlagBits::eTransferWrite);

    const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
    const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
    RET_CHECK_OK(::orvanta::StatusFromVulkan(
        command_buffer.begin(vk::CommandBufferBeginInfo(), dispatch)));
    // Buffer offset 0, with row length and image height 0, means the rows are read tightly packed
    // at the image extent. That is the layout CopyToStagingBuffer writes. Mip level 0, layer 0,
    // one layer.
    command_buffer.copyBufferToImage(
        staging->buffer(), image->image(), vk::ImageLayout::eTransferDstOptimal,
        vk::BufferImageCopy(0, 0, 0,
                            vk::ImageSubresourceLayers(
                                vk::ImageAspectFlagBits::eColor, 0, 0, 1),
                            {0, 0, 0}, image->extent()),
        dispatch);
    RET_CHECK_OK(::orvanta::StatusFromVulkan(command_buffer.end(dispatch)));
    // The task is moved into the runner; Process returns without waiting for the GPU.
    RETURN_IF_ERROR(service_->GetTaskRunner().SubmitTask(std::move(task)));
    // Sent at the input packet's timestamp, which the test checks.
    kOutput(cc).Send(std::move(image));
    return absl::OkStatus();
  }

 private:
  // Not owned; set in Open.
  VulkanService* service_ = nullptr;
  std::unique_ptr<VulkanTaskResourcePool> pool_;
};
// Registered under the class name, which graph configs give as `calculator:`.
ORV_REGISTER_NODE(ImageFrameToVulkanImageCalculator);

}  // namespace orvanta
