/*
 * Runs GPU compute copies between images and the model's spatial tensors. Each tensor must be a
 * single-batch, depth-1 buffer tensor with 1 to 4 channels. InputCopier samples each input image
 * into its tensor's buffer. OutputCopier makes a new image per output tensor and writes the buffer
 * into it, choosing one of four pipelines by channel count. Both copiers build a two-binding
 * descriptor layout, validate every tensor and pick float16 or float32 shaders once in Create.
 * Copy then records a one-time compute task into the caller's batch with one descriptor set per
 * tensor. Both refuse to copy after being moved from.
 */
#include "sorvane/pelkar/orvanta/io_copiers.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/source_location.h"
#include "file/memfile/embedded_file_set.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_status.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/task/tensor_desc.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace pelkar {
namespace {

using ::orvanta::VulkanComputePipeline;
using ::orvanta::VulkanContext;
using ::orvanta::VulkanImage;
using ::orvanta::VulkanTask;

// Work-group edge in invocations, given to the shaders as specialization constants; dispatches
// cover each tensor in 8x8 tiles.
constexpr uint32_t kWorkGroupSize = 8;

// Rounds up so a partial tile still gets a group: a width of 17 gives (17+7)/8 = 3 groups. The
// true size reaches the shaders through push constants.
uint32_t GroupCount(int size) {
  return (static_cast<uint32_t>(size) + kWorkGroupSize - 1) / kWorkGroupSize;
}

// One four-component element per cell.
uint64_t ElementBytes(DataType type) {
  // Four halves take 8 bytes and four floats take 16; every type other than FLOAT16 counts as 16.
  return type == DataType::FLOAT16 ? 8 : 16;
}

// Float16 buffers compile to 16-bit storage-buffer access, which the device
// must have granted.
absl::Status CheckSixteenBitStorage(const VulkanContext& context) {
  const auto& storage = context.GetFeatures().storage_16bit;
  if (!storage.storageBuffer16BitAccess ||
      !storage.uniformAndStorageBuffer16BitAccess) {
    return absl::FailedPreconditionError(
        "Float16 copies need the device's 16-bit storage buffer access.");
  }
  return absl::OkStatus();
}

// Only the x and y limits are read, because every dispatch here uses one group in z.
void GetGroupLimits(const VulkanContext& context, uint32_t limits[2]) {
  const vk::PhysicalDeviceProperties properties =
      context.GetPhysicalDevice().getProperties(context.GetDispatch());
  limits[0] = properties.limits.maxComputeWorkGroupCount[0];
  limits[1] = properties.limits.maxComputeWorkGroupCount[1];
}

// Waits for earlier compute work before this task's shaders write.
void ComputeBarrier(vk::CommandBuffer command_buffer, vk::AccessFlags before,
                    vk::AccessFlags after, const VulkanContext& context) {
  const vk::MemoryBarrier barrier(before, after);
  // A global memory barrier with no image or buffer barriers: it orders all shader accesses
  // between compute work recorded before and after it.
  command_buffer.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                 vk::PipelineStageFlagBits::eComputeShader, {},
                                 barrier, {}, {}, context.GetDispatch());
}

// Three and four channels share RGBA8. Counts above 4 never arrive here because ValidateTensor
// rejects them.
vk::Format OutputFormat(int channels) {
  switch (channels) {
    case 1:
      return vk::Format::eR8Unorm;
    case 2:
      return vk::Format::eR8G8Unorm;
    default:
      return vk::Format::eR8G8B8A8Unorm;
  }
}

// Whether float16 tensors are present; the error when the list mixes the
// two widths or holds neither.
absl::StatusOr<bool> UsesFloat16(const std::vector<VulkanSpatialTensor*>& tensors,
                                 absl::string_view mixed_message) {
  bool f16 = false;
  bool f32 = false;
  for (const VulkanSpatialTensor* tensor : tensors) {
    const DataType type = tensor->GetDescriptor().GetDataType();
    f16 |= type == DataType::FLOAT16;
    f32 |= type == DataType::FLOAT32;
  }
  // Equal flags mean both widths or neither. A list of only FLOAT32 returns false, only FLOAT16
  // returns true, and one of each is an error.
  if (f16 == f32) return absl::FailedPreconditionError(mixed_message);
  return f16;
}

// The copy's layout, binding 0 and 1 in the compute stage, one set per
// tensor and frame through the pool; then the tensors' checks. Whether the
// tensors are float16 (which needs 16-bit storage).
absl::StatusOr<bool> SetUpCopy(const VulkanContext& context,
                               orvanta::VulkanTaskResourcePool& pool,
                               const std::vector<VulkanSpatialTensor*>& tensors,
                               vk::DescriptorType binding0,
                               vk::DescriptorType binding1,
                               absl::string_view mixed_message,
                               vk::DescriptorSetLayout* layout) {
  const std::array<vk::DescriptorSetLayoutBinding, 2> bindings = {
      vk::DescriptorSetLayoutBinding(0, binding0, 1,
                                     vk::ShaderStageFlagBits::eCompute),
      vk::DescriptorSetLayoutBinding(1, binding1, 1,
                                     vk::ShaderStageFlagBits::eCompute)};
  ASSIGN_OR_RETURN(*layout, pool.CreateDescriptorSetLayout(
                                vk::DescriptorSetLayoutCreateInfo({}, bindings),
                                static_cast<int>(tensors.size())));
  uint32_t limits[2];
  GetGroupLimits(context, limits);
  for (const VulkanSpatialTensor* tensor : tensors) {
    RETURN_IF_ERROR(ValidateTensor(*tensor, limits));
  }
  // Width is checked only after every tensor passed validation, so a bad shape is reported before
  // a width mix.
  ASSIGN_OR_RETURN(const bool f16, UsesFloat16(tensors, mixed_message));
  // 16-bit storage is required only for float16 tensors; float32 copies run without it.
  if (f16) {
    RETURN_IF_ERROR(CheckSixteenBitStorage(context));
  }
  return f16;
}

}  // namespace

absl::Status ValidateTensor(const VulkanSpatialTensor& tensor,
                            const uint32_t max_group_count[2]) {
  if (tensor.Batch() != 1) {
    return absl::FailedPreconditionError(
        absl::StrCat("Unsupported batching ", tensor.Batch()));
  }
  if (tensor.Depth() != 1) {
    return absl::FailedPreconditionError(
        absl::StrCat("Unsupported depth ", tensor.Depth()));
  }
  if (tensor.Channels() < 1 || tensor.Channels() > 4) {
    return absl::FailedPreconditionError(
        absl::StrCat("Unsupported number of channels ", tensor.Channels()));
  }
  const TensorDescriptor& descriptor = tensor.GetDescriptor();
  if (descriptor.GetStorageType() != TensorStorageType::BUFFER) {
    return absl::FailedPreconditionError(
        absl::StrCat("Unsupported storage type ",
                     static_cast<int>(descriptor.GetStorageType())));
  }
  // Computed in 64 bits so width times height cannot overflow before the size comparison. For
  // example, 640x480 FLOAT16 needs 307200 cells × 8 = 2457600 bytes.
  const uint64_t cells = static_cast<uint64_t>(tensor.Width()) *
                         static_cast<uint64_t>(tensor.Height());
  // A zero size, a missing buffer or a too-small buffer all produce the same message.
  if (tensor.Width() < 1 || tensor.Height() < 1 ||
      tensor.buffer() == VK_NULL_HANDLE ||
      descriptor.GetMemorySizeInBytes() <
          cells * ElementBytes(descriptor.GetDataType())) {
    return absl::FailedPreconditionError(absl::StrCat(
        "Tensor buffer holds fewer than ", tensor.Width(), "x",
        tensor.Height(), " elements"));
  }
  // Each copy dispatches GroupCount(width) by GroupCount(height) groups in one call, so each axis
  // must fit the device's per-axis limit.
  if (GroupCount(tensor.Width()) > max_group_count[0] ||
      GroupCount(tensor.Height()) > max_group_count[1]) {
    return absl::FailedPreconditionError(absl::StrCat(
        "A ", tensor.Width(), "x", tensor.Height(),
        " tensor needs more work groups than the device launches"));
  }
  return absl::OkStatus();
}

// Looks up a shader embedded in the binary by file name; a missing or empty entry gives NotFound.
absl::StatusOr<absl::string_view> LoadShader(absl::string_view name) {
  const file::memfile::EmbeddedFileSet files(absl::MakeConstSpan(
      copy_shaders_files_create(), copy_shaders_files_size()));
  const FileToc* entry = files.Find(name);
  if (entry == nullptr || entry->size == 0) {
    return absl::NotFoundError(name);
  }
  return absl::string_view(entry->data, entry->size);
}

// ---------------------------------------------------------------------------

InputCopier::InputCopier(InputCopier&& other) noexcept
    : service_(other.service_),
      pool_(other.pool_),
      layout_(other.layout_),
      pipeline_(std::move(other.pipeline_)),
      sampler_(std::move(other.sampler_)),
      tensors_(std::exchange(other.tensors_, {})) {}

// service_, pool_ and layout_ are copied as plain values; emptying the source's tensors_ is what
// makes its later Copy fail.
InputCopier& InputCopier::operator=(InputCopier&& other) noexcept {
  if (this != &other) {
    service_ = other.service_;
    pool_ = other.pool_;
    layout_ = other.layout_;
    pipeline_ = std::move(other.pipeline_);
    sampler_ = std::move(other.sampler_);
    tensors_ = std::exchange(other.tensors_, {});
  }
  return *this;
}

absl::StatusOr<InputCopier> InputCopier::Create(
    orvanta::VulkanService& service, orvanta::VulkanTaskResourcePool& pool,
    std::vector<VulkanSpatialTensor*> tensors) {
  // tensors_ is filled before Initialize, which needs it for the layout, the checks and the shader
  // choice.
  InputCopier copier(service, pool);
  copier.tensors_ = std::move(tensors);
  RETURN_IF_ERROR(copier.Initialize());
  return copier;
}

absl::Status InputCopier::Initialize() {
  if (tensors_.empty()) {
    return absl::FailedPreconditionError(
        "Attempted to initialize InputCopier without any input tensors.");
  }
  const VulkanContext& context = service_->GetContext();
  // Linear filtering with clamp-to-edge on all three axes, read from the nearest mip level.
  const vk::SamplerCreateInfo sampler_info(
      {}, vk::Filter::eLinear, vk::Filter::eLinear,
      vk::SamplerMipmapMode::eNearest, vk::SamplerAddressMode::eClampToEdge,
      vk::SamplerAddressMode::eClampToEdge,
      vk::SamplerAddressMode::eClampToEdge);
  ASSIGN_OR_RETURN(sampler_,
                   orvanta::StatusOrFromVulkan(context.GetDevice().createSamplerUnique(
                       sampler_info, nullptr, context.GetDispatch())));

  ASSIGN_OR_RETURN(
      const bool f16,
      SetUpCopy(context, *pool_, tensors_,
                vk::DescriptorType::eCombinedImageSampler,
                vk::DescriptorType::eStorageBuffer,
                "Expected exactly one of 16 or 32 bit inputs.", &layout_));
  // The float width chosen here fixes the shader for every tensor, which is why mixed widths are
  // rejected.
  ASSIGN_OR_RETURN(const absl::string_view shader,
                   LoadShader(f16 ? "image_to_f16_buffer.spv"
                                  : "image_to_f32_buffer.spv"));
  // Specialized with the 8x8 group size and room for three 32-bit push constants: width, height
  // and channels.
  ASSIGN_OR_RETURN(
      VulkanComputePipeline pipeline,
      VulkanComputePipeline::Create(
          context, service_->GetPipelineCache(), layout_, shader,
          VulkanComputePipeline::SpecializationConstants(kWorkGroupSize,
                                                         kWorkGroupSize),
          sizeof(uint32_t[3])));
  // Set only after every step succeeded; any earlier error leaves Create returning that error
  // instead of a copier.
  pipeline_.emplace(std::move(pipeline));
  return absl::OkStatus();
}

absl::StatusOr<VulkanTask> InputCopier::Copy(
    orvanta::VulkanBatch& batch,
    const std::vector<std::shared_ptr<VulkanImage>>& images) const {
  // An empty tensor list marks a moved-from copier; Initialize rejects an empty list, so a copier
  // from Create always has tensors.
  if (tensors_.empty()) {
    return absl::FailedPreconditionError("This object has been moved from.");
  }
  // Images pair with tensors by position.
  if (images.size() != tensors_.size()) {
    return absl::FailedPreconditionError(
        absl::StrCat("Incorrect number of inputs ", images.size(),
                     ", expected ", tensors_.size()));
  }
  for (const std::shared_ptr<VulkanImage>& image : images) {
    RET_CHECK(image != nullptr) << "An input image is null";
  }
  const VulkanContext& context = service_->GetContext();
  const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
  ASSIGN_OR_RETURN(VulkanTask task,
                   batch.AllocateTask(orvanta::VulkanTaskType::kCompute));
  const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
  // One-time submit: each call records a fresh command buffer from the batch.
  RETURN_IF_ERROR(orvanta::StatusFromVulkan(command_buffer.begin(
      vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit),
      dispatch)));
  // Earlier frames' model may still read (or write) the input buffers.
  ComputeBarrier(command_buffer,
                 vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite,
                 vk::AccessFlagBits::eShaderWrite, context);
  command_buffer.bindPipeline(vk::PipelineBindPoint::eCompute,
                              pipeline_->pipeline(), dispatch);
  for (size_t i = 0; i < images.size(); ++i) {
    const VulkanSpatialTensor& tensor = *tensors_[i];
    // Declared per image, with the same layout and stage that the descriptor and dispatch below
    // use.
    task.DeclareReadDependency(images[i],
                               vk::ImageLayout::eShaderReadOnlyOptimal,
                               vk::PipelineStageFlagBits::eComputeShader,
                               vk::AccessFlagBits::eShaderRead);
    // A new set for each tensor and call, allocated from the batch's holder; both bindings are
    // written before it is bound.
    ASSIGN_OR_RETURN(const vk::DescriptorSet set,
                     batch.resource_holder().AllocateDescriptorSet(layout_));
    const vk::DescriptorImageInfo image_info(
        *sampler_, images[i]->view(), vk::ImageLayout::eShaderReadOnlyOptimal);
    // VK_WHOLE_SIZE binds the buffer from offset 0 to its end.
    const vk::DescriptorBufferInfo buffer_info(tensor.buffer(), 0,
                                               VK_WHOLE_SIZE);
    const std::array<vk::WriteDescriptorSet, 2> writes = {
        vk::WriteDescriptorSet(set, 0, 0, 1,
                               vk::DescriptorType::eCombinedImageSampler,
                               &image_info),
        vk::WriteDescriptorSet(set, 1, 0, 1, vk::DescriptorType::eStorageBuffer,
                               nullptr, &buffer_info)};
    context.GetDevice().updateDescriptorSets(writes, {}, dispatch);
    command_buffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute,
                                      pipeline_->pipeline_layout(), 0, set, {},
                                      dispatch);
    // Pushed per tensor because all tensors share one pipeline but differ in size and channels: a
    // 640x480 three-channel input pushes {640, 480, 3}.
    const uint32_t constants[3] = {static_cast<uint32_t>(tensor.Width()),
                                   static_cast<uint32_t>(tensor.Height()),
                                   static_cast<uint32_t>(tensor.Channels())};
    command_buffer.pushConstants(pipeline_->pipeline_layout(),
                                 vk::ShaderStageFlagBits::eCompute, 0,
                                 sizeof(constants), constants, dispatch);
    // Uses the same rounding that ValidateTensor checked against the device limits.
    command_buffer.dispatch(GroupCount(tensor.Width()),
                            GroupCount(tensor.Height()), 1, dispatch);
  }
  // The model reads the finished buffers.
  ComputeBarrier(command_buffer, vk::AccessFlagBits::eShaderWrite,
                 vk::AccessFlagBits::eShaderRead, context);
  RETURN_IF_ERROR(orvanta::StatusFromVulkan(command_buffer.end(dispatch)));
  return task;
}

// ---------------------------------------------------------------------------

OutputCopier::OutputCopier(OutputCopier&& other) noexcept
    : service_(other.service_),
      pool_(other.pool_),
      tensors_(std::exchange(other.tensors_, {})),
      layout_(other.layout_) {
  // The source slot is reset explicitly because a moved-from optional still holds a value, which
  // its pipeline_count would otherwise count.
  for (int k = 0; k < kKindCount; ++k) {
    pipelines_[k] = std::move(other.pipelines_[k]);
    other.pipelines_[k].reset();
  }
}

OutputCopier& OutputCopier::operator=(OutputCopier&& other) noexcept {
  if (this != &other) {
    service_ = other.service_;
    pool_ = other.pool_;
    tensors_ = std::exchange(other.tensors_, {});
    layout_ = other.layout_;
    for (int k = 0; k < kKindCount; ++k) {
      pipelines_[k] = std::move(other.pipelines_[k]);
      other.pipelines_[k].reset();
    }
  }
  return *this;
}

absl::StatusOr<OutputCopier> OutputCopier::Create(
    orvanta::VulkanService& service, orvanta::VulkanTaskResourcePool& pool,
    std::vector<VulkanSpatialTensor*> tensors, FormatQuery format_query) {
  OutputCopier copier(service, pool);
  copier.tensors_ = std::move(tensors);
  RETURN_IF_ERROR(copier.Initialize(format_query));
  return copier;
}

// Counts built pipelines, at most one per channel kind the tensors use; unused kinds stay empty.
int OutputCopier::pipeline_count() const {
  int count = 0;
  for (const auto& pipeline : pipelines_) count += pipeline.has_value();
  return count;
}

absl::Status OutputCopier::Initialize(const FormatQuery& format_query) {
  if (tensors_.empty()) {
    return absl::FailedPreconditionError(
        "Attempted to initialize OutputCopier without any output tensors.");
  }
  const VulkanContext& context = service_->GetContext();
  ASSIGN_OR_RETURN(
      const bool f16,
      SetUpCopy(context, *pool_, tensors_, vk::DescriptorType::eStorageBuffer,
                vk::DescriptorType::eStorageImage,
                "Expected 16 or 32 bit outputs, not both.", &layout_));
  // Each kind is marked once however many tensors share it, so tensors with the same channel count
  // share one pipeline.
  bool used[kKindCount] = {false, false, false, false};
  for (const VulkanSpatialTensor* tensor : tensors_) {
    switch (tensor->Channels()) {
      case 1:
        used[kR8] = true;
        break;
      case 2:
        used[kRg8] = true;
        break;
      case 3:
        used[kRgbaAlpha] = true;
        break;
      // Only 4 can reach here, since validation in SetUpCopy limits channels to 1 through 4.
      default:
        used[kRgba] = true;
    }
  }
  // Storage images of each output format: r8 and rg8 also need the
  // extended-formats feature in shaders.
  const FormatQuery query =
      format_query ? format_query : [&context](vk::Format format) {
        // RGBA8 skips the extended-formats check; R8 and RG8 fail here without that feature,
        // before the format properties are read.
        if (format != vk::Format::eR8G8B8A8Unorm &&
            !context.GetFeatures().shader_storage_image_extended_formats) {
          return false;
        }
        const vk::FormatProperties properties =
            context.GetPhysicalDevice().getFormatProperties(
                format, context.GetDispatch());
        return static_cast<bool>(properties.optimalTilingFeatures &
                                 vk::FormatFeatureFlagBits::eStorageImage);
      };
  // Each used kind must pass the query before its pipeline is built, so one unwritable format
  // fails Create even when the other kinds would work.
  for (int k = 0; k < kKindCount; ++k) {
    if (!used[k]) continue;
    // kRgbaAlpha and kRgba both map to 4 channels and so to RGBA8.
    const vk::Format format =
        OutputFormat(k == kR8 ? 1 : k == kRg8 ? 2 : 4);
    if (!query(format)) {
      return absl::FailedPreconditionError(
          absl::StrCat("The device cannot write ", vk::to_string(format),
                       " storage images"));
    }
    ASSIGN_OR_RETURN(VulkanComputePipeline pipeline,
                     CreateOutputPipeline(f16 ? 16 : 32, static_cast<Kind>(k)));
    pipelines_[k].emplace(std::move(pipeline));
  }
  return absl::OkStatus();
}

absl::StatusOr<VulkanComputePipeline> OutputCopier::CreateOutputPipeline(
    int float_width, Kind kind) const {
  // Names follow f<width>_buffer_to_image<suffix>.spv: float16 with R8 gives
  // "f16_buffer_to_image_r8.spv". Both RGBA kinds load the unsuffixed shader and differ only in
  // the third specialization constant.
  const char* suffix = kind == kR8 ? "_r8" : kind == kRg8 ? "_rg8" : "";
  ASSIGN_OR_RETURN(const absl::string_view shader,
                   LoadShader(absl::StrCat("f", float_width,
                                           "_buffer_to_image", suffix, ".spv")));
  // Two push constants here, width and height; the channel count is set by the chosen shader and
  // constant instead.
  return VulkanComputePipeline::Create(
      service_->GetContext(), service_->GetPipelineCache(), layout_, shader,
      VulkanComputePipeline::SpecializationConstants(
          kWorkGroupSize, kWorkGroupSize, kind == kRgbaAlpha),
      sizeof(uint32_t[2]));
}

absl::StatusOr<VulkanTask> OutputCopier::Copy(
    orvanta::VulkanBatch& batch,
    std::vector<std::shared_ptr<VulkanImage>>* images) const {
  if (tensors_.empty()) {
    return absl::FailedPreconditionError("This object has been moved from.");
  }
  // Cleared first, so on success `images` holds one image per tensor in tensor order; an error
  // partway leaves only the images made so far.
  images->clear();
  const VulkanContext& context = service_->GetContext();
  const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
  ASSIGN_OR_RETURN(VulkanTask task,
                   batch.AllocateTask(orvanta::VulkanTaskType::kCompute));
  const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
  RETURN_IF_ERROR(orvanta::StatusFromVulkan(command_buffer.begin(
      vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit),
      dispatch)));
  // The copies read what the model wrote.
  ComputeBarrier(command_buffer, vk::AccessFlagBits::eShaderWrite,
                 vk::AccessFlagBits::eShaderRead, context);
  for (const VulkanSpatialTensor* tensor : tensors_) {
    const int channels = tensor->Channels();
    // A new image for each tensor and call, so images handed out by earlier calls are never
    // written again.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanImage> image,
        service_->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                              vk::ImageUsageFlagBits::eTransferSrc |
                                  vk::ImageUsageFlagBits::eSampled |
                                  vk::ImageUsageFlagBits::eStorage,
                              tensor->Width(), tensor->Height(),
                              OutputFormat(channels)));
    // Declared as written in the general layout, the same layout the storage-image descriptor
    // below names.
    task.DeclareWriteDependency(image, vk::ImageLayout::eGeneral,
                                vk::PipelineStageFlagBits::eComputeShader,
                                vk::AccessFlagBits::eShaderWrite);
    // Uses the same mapping as Initialize over the same tensors, so pipelines_[kind] always holds
    // a pipeline here.
    const Kind kind = channels == 1   ? kR8
                      : channels == 2 ? kRg8
                      : channels == 3 ? kRgbaAlpha
                                      : kRgba;
    const VulkanComputePipeline& pipeline = *pipelines_[kind];
    // Bound per tensor because the kind, and so the pipeline, can change from one tensor to the
    // next.
    command_buffer.bindPipeline(vk::PipelineBindPoint::eCompute,
                                pipeline.pipeline(), dispatch);
    ASSIGN_OR_RETURN(const vk::DescriptorSet set,
                     batch.resource_holder().AllocateDescriptorSet(layout_));
    const vk::DescriptorBufferInfo buffer_info(tensor->buffer(), 0,
                                               VK_WHOLE_SIZE);
    const vk::DescriptorImageInfo image_info(nullptr, image->view(),
                                             vk::ImageLayout::eGeneral);
    const std::array<vk::WriteDescriptorSet, 2> writes = {
        vk::WriteDescriptorSet(set, 0, 0, 1, vk::DescriptorType::eStorageBuffer,
                               nullptr, &buffer_info),
        vk::WriteDescriptorSet(set, 1, 0, 1, vk::DescriptorType::eStorageImage,
                               &image_info)};
    context.GetDevice().updateDescriptorSets(writes, {}, dispatch);
    command_buffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute,
                                      pipeline.pipeline_layout(), 0, set, {},
                                      dispatch);
    const uint32_t constants[2] = {static_cast<uint32_t>(tensor->Width()),
                                   static_cast<uint32_t>(tensor->Height())};
    command_buffer.pushConstants(pipeline.pipeline_layout(),
                                 vk::ShaderStageFlagBits::eCompute, 0,
                                 sizeof(constants), constants, dispatch);
    command_buffer.dispatch(GroupCount(tensor->Width()),
                            GroupCount(tensor->Height()), 1, dispatch);
    // Appended only after the tensor's dispatch is recorded.
    images->push_back(std::move(image));
  }
  RETURN_IF_ERROR(orvanta::StatusFromVulkan(command_buffer.end(dispatch)));
  return task;
}

}  // namespace pelkar
}  // namespace sorvane
