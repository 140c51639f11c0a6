/*
 * Turns the first Vulkan tensor of each packet into a new RGBA8 storage image with a compute
 * shader, then optionally blits that image to a requested size. Open fetches the Vulkan service,
 * and Initialize builds a two-frame resource pool, a descriptor layout and one pipeline per
 * supported channel count. Process calls Convert, which checks the tensor, binds it together with
 * a fresh image, pushes the resolution and dispatches 8x8 groups. Resize then records a linear
 * blit in a second task. Both methods declare what their task reads and writes, and both only
 * submit the task, without waiting.
 */
#include "research/kavemi/app/nubrix/utils/vulkan_tensor_to_vulkan_image_calculator.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "compat/source_location.h"
#include "file/memfile/embedded_file_set.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "gpu/vulkan/vulkan_buffer.h"
#include "gpu/vulkan/vulkan_compute_pipeline.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_status.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

using ::orvanta::VulkanComputePipeline;
using ::orvanta::VulkanContext;
using ::orvanta::VulkanImage;
using ::orvanta::VulkanService;
using ::orvanta::VulkanTask;
using ::orvanta::VulkanTaskResourcePool;

namespace {

// Key looked up in the embedded file table linked into this binary.
constexpr absl::string_view kToImageShaderName =
    "vulkan_tensor_to_vulkan_image.spv";
// Each work group covers 8x8 pixels. The same value feeds the pipeline's specialization constants
// and the group count below, so the two must stay equal.
constexpr uint32_t kToImageWorkGroupSize = 8;
// Sizes both the task resource pool and the descriptor layout's set count.
constexpr int kMaxFramesInFlight = 2;

// Rounds up so a partial tile still gets a group: 256 gives 32 groups, and 257 gives (257 + 7) / 8
// = 33, whose extra invocations fall outside the width.
uint32_t ToImageGroupCount(uint32_t size) {
  return (size + kToImageWorkGroupSize - 1) / kToImageWorkGroupSize;
}

// The module's bytes, empty when the table lacks it (pipeline creation then
// fails).
absl::string_view FindToImageShader() {
  // The file set is built fresh from the generated table declared in the header each time this is
  // called.
  const file::memfile::EmbeddedFileSet files(
      absl::MakeConstSpan(vulkan_tensor_to_vulkan_image_spv_files_create(),
                          vulkan_tensor_to_vulkan_image_spv_files_size()));
  const FileToc* entry = files.Find(kToImageShaderName);
  if (entry == nullptr) return absl::string_view();
  return absl::string_view(entry->data, entry->size);
}

// The tensor's pixels must lie inside its buffer: the shader reads
// channels * (y * width + x) + c for every pixel.
absl::Status CheckTensor(const VulkanTensor& tensor) {
  if (tensor.buffer == nullptr) {
    return absl::InvalidArgumentError("The Vulkan tensor has no buffer");
  }
  if (tensor.shape.w <= 0 || tensor.shape.h <= 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Cannot convert a ", tensor.shape.w, "x", tensor.shape.h,
                     " tensor to an image"));
  }
  // Widened to 64 bits before multiplying so the product cannot wrap. For example, 2x2x3 needs 2 *
  // 2 * 3 * 4 = 48 bytes, so a buffer of 11 floats (44 bytes) is refused.
  const uint64_t needed = uint64_t{static_cast<uint32_t>(tensor.shape.w)} *
                          static_cast<uint32_t>(tensor.shape.h) *
                          static_cast<uint32_t>(tensor.shape.c) * sizeof(float);
  if (tensor.buffer->size() < needed) {
    return absl::InvalidArgumentError(
        absl::StrCat("A ", tensor.shape.w, "x", tensor.shape.h, "x",
                     tensor.shape.c, " tensor needs ", needed,
                     " bytes but its buffer holds ", tensor.buffer->size()));
  }
  return absl::OkStatus();
}

}  // namespace

class VulkanTensorToVulkanImageCalculatorImpl
    : public orvanta::api2::NodeImpl<VulkanTensorToVulkanImageCalculator> {
 public:
  // Requesting the service here is what lets Open fetch it from the context.
  static absl::Status UpdateContract(orvanta::CalculatorContract* cc) {
    cc->UseService(orvanta::kVulkanService);
    return absl::OkStatus();
  }

  // The pool waits for the frames in flight, so they must reach the GPU.
  ~VulkanTensorToVulkanImageCalculatorImpl() override {
    // Initialize sets pool_ first, so pool_ stays null only when Open never reached Initialize,
    // and then nothing was submitted.
    if (pool_ != nullptr) {
      service_->GetTaskRunner().FlushTasks().IgnoreError();
    }
  }

  absl::Status Open(orvanta::CalculatorContext* cc) override {
    service_ = &cc->Service(orvanta::kVulkanService).GetObject();
    return Initialize();
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    if (kInTensors(cc).IsEmpty()) return absl::OkStatus();
    // With OUTPUT_SIZE connected, a timestamp that has tensors but no size yields no image at all,
    // rather than an unresized one.
    if (kInOutputSize(cc).IsConnected() && kInOutputSize(cc).IsEmpty()) {
      return absl::OkStatus();
    }
    const std::vector<VulkanTensor>& tensors = *kInTensors(cc);
    RET_CHECK(!tensors.empty());
    // Only the first tensor is converted; the rest of the vector is ignored.
    ASSIGN_OR_RETURN(std::shared_ptr<VulkanImage> image, Convert(tensors[0]));
    if (kInOutputSize(cc).IsConnected()) {
      // The pair is (width, height).
      const auto& [width, height] = *kInOutputSize(cc);
      ASSIGN_OR_RETURN(image, Resize(std::move(image), width, height));
    }
    kOutImage(cc).Send(std::move(image));
    return absl::OkStatus();
  }

 private:
  absl::Status Initialize() {
    const VulkanContext& context = service_->GetContext();
    pool_ =
        std::make_unique<VulkanTaskResourcePool>(context, kMaxFramesInFlight);
    // Binding numbers must match the descriptor writes in Convert: binding 0 takes the tensor
    // buffer and binding 1 the output image.
    const std::array<vk::DescriptorSetLayoutBinding, 2> bindings = {
        vk::DescriptorSetLayoutBinding(0, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute),
        vk::DescriptorSetLayoutBinding(1, vk::DescriptorType::eStorageImage, 1,
                                       vk::ShaderStageFlagBits::eCompute)};
    ASSIGN_OR_RETURN(layout_,
                     pool_->CreateDescriptorSetLayout(
                         vk::DescriptorSetLayoutCreateInfo({}, bindings),
                         /*max_sets=*/kMaxFramesInFlight));
    // Both pipelines use this one module; only the channel-count specialization constant differs.
    const absl::string_view shader = FindToImageShader();
    for (const int channels : {3, 1}) {
      // The push-constant range of two uint32 values carries the (width, height) that Convert
      // pushes.
      ASSIGN_OR_RETURN(
          VulkanComputePipeline pipeline,
          VulkanComputePipeline::Create(
              context, service_->GetPipelineCache(), layout_, shader,
              VulkanComputePipeline::SpecializationConstants(
                  kToImageWorkGroupSize, kToImageWorkGroupSize, channels),
              sizeof(uint32_t[2])));
      (channels == 3 ? three_channels_ : one_channel_)
          .emplace(std::move(pipeline));
    }
    return absl::OkStatus();
  }

  absl::StatusOr<std::shared_ptr<VulkanImage>> Convert(
      const VulkanTensor& tensor) {
    const absl::SourceLocation location = absl::SourceLocation::current();
    const int channels = tensor.shape.c;
    // Checked before CheckTensor, so a bad channel count fails as an internal error from RET_CHECK
    // even when the buffer is also wrong.
    RET_CHECK(channels == 3 || channels == 1)
        << "Only tensors with 1 or 3 channels are supported.";
    RETURN_IF_ERROR(CheckTensor(tensor));
    // CheckTensor has made width and height positive, so these casts keep their values.
    const uint32_t width = static_cast<uint32_t>(tensor.shape.w);
    const uint32_t height = static_cast<uint32_t>(tensor.shape.h);

    const VulkanContext& context = service_->GetContext();
    const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
    // A holder taken from the pool on each call backs this task's batch and the descriptor set
    // allocated below.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanTaskResourcePool::ResourceHolder> holder,
        orvanta::AllocateResourceHolder(*service_, *pool_));
    orvanta::VulkanBatch batch(context, holder);
    ASSIGN_OR_RETURN(
        VulkanTask task,
        batch.AllocateTask(orvanta::VulkanTaskType::kCompute, location));
    // The shader reads the tensor buffer and writes the image in general layout, which storage
    // images need in compute shaders. Both uses are declared on the task before recording.
    task.DeclareReadDependency(tensor.buffer,
                               vk::PipelineStageFlagBits::eComputeShader,
                               vk::AccessFlagBits::eShaderRead);
    // Device-local RGBA8 at the tensor's width and height. Storage usage lets the shader write it,
    // and transfer-source usage lets Resize blit from it.
    ASSIGN_OR_RETURN(std::shared_ptr<VulkanImage> image,
                     service_->CreateImage(
                         vk::MemoryPropertyFlagBits::eDeviceLocal,
                         vk::ImageUsageFlagBits::eTransferSrc |
                             vk::ImageUsageFlagBits::eSampled |
                             vk::ImageUsageFlagBits::eStorage,
                         width, height, vk::Format::eR8G8B8A8Unorm, location));
    task.DeclareWriteDependency(image, vk::ImageLayout::eGeneral,
                                vk::PipelineStageFlagBits::eComputeShader,
                                vk::AccessFlagBits::eShaderWrite);

    ASSIGN_OR_RETURN(const vk::DescriptorSet descriptor_set,
                     holder->AllocateDescriptorSet(layout_));
    // The whole buffer is bound, and CheckTensor has made sure it covers every pixel the shader
    // reads.
    const vk::DescriptorBufferInfo buffer_info(tensor.buffer->buffer(), 0,
                                               tensor.buffer->size());
    // Storage images take no sampler, so the sampler handle is null.
    const vk::DescriptorImageInfo image_info(nullptr, image->view(),
                                             vk::ImageLayout::eGeneral);
    const std::array<vk::WriteDescriptorSet, 2> writes = {
        vk::WriteDescriptorSet(descriptor_set, 0, 0, 1,
                               vk::DescriptorType::eStorageBuffer, nullptr,
                               &buffer_info),
        vk::WriteDescriptorSet(descriptor_set, 1, 0, 1,
                               vk::DescriptorType::eStorageImage, &image_info)};
    // The set is written before recording and is not changed after the bind below.
    context.GetDevice().updateDescriptorSets(writes, {}, dispatch);

    const VulkanComputePipeline& pipeline =
        channels == 3 ? *three_channels_ : *one_channel_;
    const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
    // Recorded once and submitted once, hence one-time submit.
    RET_CHECK_OK(::orvanta::StatusFromVulkan(command_buffer.begin(
        vk::CommandBufferBeginInfo().setFlags(
            vk::CommandBufferUsageFlagBits::eOneTimeSubmit),
        dispatch)));
    command_buffer.bindPipeline(vk::PipelineBindPoint::eCompute,
                                pipeline.pipeline(), dispatch);
    command_buffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute,
                                      pipeline.pipeline_layout(), 0,
                                      descriptor_set, {}, dispatch);
    // Eight bytes, the push-constant size given when the pipelines were created. They tell the
    // shader the real size, since the dispatch can exceed it.
    const uint32_t resolution[2] = {width, height};
    command_buffer.pushConstants(pipeline.pipeline_layout(),
                                 vk::ShaderStageFlagBits::eCompute, 0,
                                 sizeof(resolution), resolution, dispatch);
    command_buffer.dispatch(ToImageGroupCount(width), ToImageGroupCount(height),
                            1, dispatch);
    RET_CHECK_OK(::orvanta::StatusFromVulkan(command_buffer.end(dispatch)));
    // Submission does not wait, so the image is returned while the GPU may still be writing it.
    RETURN_IF_ERROR(service_->GetTaskRunner().SubmitTask(std::move(task)));
    return image;
  }

  absl::StatusOr<std::shared_ptr<VulkanImage>> Resize(
      std::shared_ptr<VulkanImage> source, int width, int height) {
    const absl::SourceLocation location = absl::SourceLocation::current();
    // Checked before anything is taken from the pool.
    if (width <= 0 || height <= 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("Cannot resize an image to ", width, "x", height));
    }
    const VulkanContext& context = service_->GetContext();
    const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanTaskResourcePool::ResourceHolder> holder,
        orvanta::AllocateResourceHolder(*service_, *pool_));
    orvanta::VulkanBatch batch(context, std::move(holder));
    // A graphics task, since image blits in Vulkan need a queue with graphics capability.
    ASSIGN_OR_RETURN(
        VulkanTask task,
        batch.AllocateTask(orvanta::VulkanTaskType::kGraphics, location));
    const vk::Extent3D source_extent = source->extent();
    const vk::Image source_image = source->image();
    // The source is read in transfer-source layout and the destination written in
    // transfer-destination layout, the same layouts the blit below names.
    task.DeclareReadDependency(source, vk::ImageLayout::eTransferSrcOptimal,
                               vk::PipelineStageFlagBits::eTransfer,
                               vk::AccessFlagBits::eTransferRead);
    // Keeps the source's format (RGBA8 when the source comes from Convert) and adds
    // transfer-destination usage for the blit.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanImage> destination,
        service_->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                              vk::ImageUsageFlagBits::eTransferSrc |
                                  vk::ImageUsageFlagBits::eTransferDst |
                                  vk::ImageUsageFlagBits::eSampled |
                                  vk::ImageUsageFlagBits::eStorage,
                              width, height, source->format(), location));
    task.DeclareWriteDependency(destination,
                                vk::ImageLayout::eTransferDstOptimal,
                                vk::PipelineStageFlagBits::eTransfer,
                                vk::AccessFlagBits::eTransferWrite);

    const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
    RET_CHECK_OK(::orvanta::StatusFromVulkan(
        command_buffer.begin(vk::CommandBufferBeginInfo(), dispatch)));
    const vk::ImageSubresourceLayers layers(vk::ImageAspectFlagBits::eColor, 0,
                                            0, 1);
    // Maps the whole source onto the whole destination. A 2x1 black-and-white source blitted to
    // 4x3 with linear filtering gives red 0, 64, 191, 255 across each row, as the test checks.
    const vk::ImageBlit blit(
        layers,
        {vk::Offset3D(0, 0, 0),
         vk::Offset3D(static_cast<int32_t>(source_extent.width),
                      static_cast<int32_t>(source_extent.height), 1)},
        layers, {vk::Offset3D(0, 0, 0), vk::Offset3D(width, height, 1)});
    command_buffer.blitImage(source_image, vk::ImageLayout::eTransferSrcOptimal,
                             destination->image(),
                             vk::ImageLayout::eTransferDstOptimal, blit,
                             vk::Filter::eLinear, dispatch);
    RET_CHECK_OK(::orvanta::StatusFromVulkan(command_buffer.end(dispatch)));
    RETURN_IF_ERROR(service_->GetTaskRunner().SubmitTask(std::move(task)));
    return destination;
  }

  // Set in Open from the service the graph provides; not owned.
  VulkanService* service_ = nullptr;
  // Members go in reverse: the pool first, waiting until the frames in
  // flight are done, then the pipelines.
  std::optional<VulkanComputePipeline> three_channels_;
  std::optional<VulkanComputePipeline> one_channel_;
  std::unique_ptr<VulkanTaskResourcePool> pool_;
  // Owned by the pool.
  vk::DescriptorSetLayout layout_;
};
ORV_REGISTER_NODE(VulkanTensorToVulkanImageCalculatorImpl);

}  // namespace kavemi::nubrix
