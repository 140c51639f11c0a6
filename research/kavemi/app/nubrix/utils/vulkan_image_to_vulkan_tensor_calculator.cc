/*
 * Implements the image-to-tensor node on Vulkan. Process turns an optional NORM_RECT into a
 * rotated region, pads it to the tensor's aspect when asked, sends the padding and matrix outputs,
 * and passes the region to a converter that it creates on the first frame. The converter records
 * one compute dispatch that samples the image through a fixed bilinear sampler into a new
 * device-local storage buffer, then submits it without waiting. A task resource pool with a single
 * holder limits each node to one conversion in flight: the next frame's allocation waits for the
 * previous one, flushing the task runner first.
 */
#include "research/kavemi/app/nubrix/utils/vulkan_image_to_vulkan_tensor_calculator.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/memory/memory.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "calculators/tensor/image_to_tensor_calculator.pb.h"
#include "calculators/tensor/image_to_tensor_utils.h"
#include "compat/source_location.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "gpu/vulkan/vulkan_compute_pipeline.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_status.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::BorderMode;
using ::orvanta::RotatedRect;
using ::orvanta::VulkanBuffer;
using ::orvanta::VulkanComputePipeline;
using ::orvanta::VulkanContext;
using ::orvanta::VulkanImage;
using ::orvanta::VulkanService;
using ::orvanta::VulkanTask;
using ::orvanta::VulkanTaskResourcePool;

// Looked up by name in the embedded file table when the converter is created.
constexpr absl::string_view kShaderName = "vulkan_image_to_vulkan_tensor.spv";
// Threads per work-group side. It is given to the shader as specialization constants and also used
// to round the dispatch counts up, so the two always agree.
constexpr uint32_t kWorkGroupSize = 8;

// The shader's push-constant block, std430 offsets.
struct PushConstants {
  // Column-major: float j * 4 + i is row i, column j.
  float transform_matrix[16];
  // Tensor width and height in elements.
  uint32_t output_size[2];
  // Scale and offset of the linear map from sampled [0, 1] values into the output range.
  float scale_offset[2];
  // Not read by the shader; the range is 96 bytes.
  uint32_t unused[4];
};
// Pins the block to the push-constant range the pipeline is created with: 64 + 8 + 8 + 16 bytes.
static_assert(sizeof(PushConstants) == 96);

// Walks the table until the entry with a null name. The comparison with the string_view compares
// contents, not pointers.
absl::StatusOr<absl::string_view> FindShader() {
  for (const FileToc* entry = vulkan_image_to_vulkan_tensor_spv_files_create();
       entry->name != nullptr; ++entry) {
    if (entry->name == kShaderName) {
      return absl::string_view(entry->data, entry->size);
    }
  }
  return absl::NotFoundError(
      absl::StrCat("Embedded shader ", kShaderName, " not found"));
}

// Ceiling division: 256 gives 32 groups, 257 gives 33, 20 gives 3.
uint32_t GroupCount(uint32_t size) {
  return (size + kWorkGroupSize - 1) / kWorkGroupSize;
}

// Samples regions of Vulkan images into float tensors with one compute
// dispatch each. One user thread; at most one conversion in flight.
class VulkanImageToVulkanTensorConverter {
 public:
  // Construction and Init are split so a failure in Init comes back as a status. The partly built
  // converter is then destroyed, and its destructor flushes only if the pool exists.
  static absl::StatusOr<std::unique_ptr<VulkanImageToVulkanTensorConverter>>
  Create(VulkanService& service, BorderMode border_mode) {
    auto converter =
        absl::WrapUnique(new VulkanImageToVulkanTensorConverter(service));
    RETURN_IF_ERROR(converter->Init(border_mode));
    return converter;
  }

  // The pool waits for the last frame's work: it must reach the GPU.
  ~VulkanImageToVulkanTensorConverter() {
    // pool_ is set early in Init, so a converter whose Init failed before that point has no work
    // to flush.
    if (pool_ != nullptr) {
      service_.GetTaskRunner().FlushTasks().IgnoreError();
    }
  }

  // Records and submits the conversion of `roi` of `image` into a new
  // width x height x 3 tensor, without waiting for the GPU.
  absl::StatusOr<VulkanTensor> Convert(std::shared_ptr<VulkanImage> image,
                                       const RotatedRect& roi, int width,
                                       int height, float range_min,
                                       float range_max) {
    // Captured once so the task and the buffer are tagged with this call site.
    const absl::SourceLocation location = absl::SourceLocation::current();
    // A 64-bit product, so the size cannot wrap before the limit check. A 256x256 tensor gives 256
    // * 256 * 3 * 4 = 786432 bytes.
    const uint64_t bytes = uint64_t{static_cast<uint32_t>(width)} *
                           static_cast<uint32_t>(height) * 3 * sizeof(float);
    // Checked before any GPU object is allocated. The check rejects too many work groups on either
    // axis, or a buffer larger than one storage-buffer binding may cover.
    if (GroupCount(width) > limits_.maxComputeWorkGroupCount[0] ||
        GroupCount(height) > limits_.maxComputeWorkGroupCount[1] ||
        bytes > limits_.maxStorageBufferRange) {
      return absl::InvalidArgumentError(
          absl::StrCat("A ", width, "x", height,
                       " tensor exceeds the Vulkan device's compute limits"));
    }
    // A linear map from [0, 1] to the requested range. For [-1, 1] it doubles the value and
    // subtracts one, so 0 becomes -1 and 1 stays 1.
    ASSIGN_OR_RETURN(
        const orvanta::ValueTransformation transform,
        orvanta::GetValueRangeTransformation(0.0f, 1.0f, range_min, range_max));
    const vk::Extent3D extent = image->extent();
    std::array<float, 16> matrix;
    // This is the same row-major matrix Process sends on MATRIX, recomputed from the padded roi.
    // It maps normalised tensor coordinates to normalised image coordinates.
    orvanta::GetRotatedSubRectToRectTransformMatrix(
        roi, static_cast<int>(extent.width), static_cast<int>(extent.height),
        /*flip_horizontally=*/false, &matrix);

    const VulkanContext& context = service_.GetContext();
    const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
    // Blocks while the previous conversion still holds the pool's only holder.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanTaskResourcePool::ResourceHolder> holder,
        AllocateResourceHolder());
    orvanta::VulkanBatch batch(context, holder);
    ASSIGN_OR_RETURN(
        VulkanTask task,
        batch.AllocateTask(orvanta::VulkanTaskType::kCompute, location));
    // The view is read before the shared pointer is moved into the dependency below.
    const vk::ImageView view = image->view();
    // Declaring the read orders this task after earlier writers of the image. The gate task in the
    // test relies on this ordering.
    task.DeclareReadDependency(std::move(image),
                               vk::ImageLayout::eShaderReadOnlyOptimal,
                               vk::PipelineStageFlagBits::eComputeShader,
                               vk::AccessFlagBits::eShaderRead);
    // A fresh buffer every frame, so a tensor still in use downstream is never overwritten by the
    // next frame. TransferSrc lets the buffer be copied out for read-back.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanBuffer> buffer,
        service_.CreateBuffer(vk::MemoryPropertyFlagBits::eDeviceLocal, {},
                              vk::BufferUsageFlagBits::eStorageBuffer |
                                  vk::BufferUsageFlagBits::eTransferSrc,
                              bytes, location));
    task.DeclareWriteDependency(buffer,
                                vk::PipelineStageFlagBits::eComputeShader,
                                vk::AccessFlagBits::eShaderWrite);

    // The layout allows one set, matching the single holder.
    ASSIGN_OR_RETURN(const vk::DescriptorSet descriptor_set,
                     holder->AllocateDescriptorSet(layout_));
    // The immutable sampler of the layout applies to binding 0.
    const vk::DescriptorImageInfo image_info(
        nullptr, view, vk::ImageLayout::eShaderReadOnlyOptimal);
    const vk::DescriptorBufferInfo buffer_info(buffer->buffer(), 0,
                                               buffer->size());
    // Binding 0 is the image and binding 1 the output buffer, matching the bindings built in Init.
    const std::array<vk::WriteDescriptorSet, 2> writes = {
        vk::WriteDescriptorSet(descriptor_set, 0, 0, 1,
                               vk::DescriptorType::eCombinedImageSampler,
                               &image_info),
        vk::WriteDescriptorSet(descriptor_set, 1, 0, 1,
                               vk::DescriptorType::eStorageBuffer, nullptr,
                               &buffer_info)};
    context.GetDevice().updateDescriptorSets(writes, {}, dispatch);

    const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
    // Recorded afresh each frame and submitted once.
    RET_CHECK_OK(::orvanta::StatusFromVulkan(command_buffer.begin(
        vk::CommandBufferBeginInfo().setFlags(
            vk::CommandBufferUsageFlagBits::eOneTimeSubmit),
        dispatch)));
    command_buffer.bindPipeline(vk::PipelineBindPoint::eCompute,
                                pipeline_->pipeline(), dispatch);
    command_buffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute,
                                      pipeline_->pipeline_layout(), 0,
                                      descriptor_set, {}, dispatch);
    PushConstants push = {};
    // The utility matrix is row-major and the push block column-major. For example, row 0, column
    // 3 (utility index 3) goes to push index 3 * 4 + 0 = 12.
    for (int row = 0; row < 4; ++row) {
      for (int column = 0; column < 4; ++column) {
        push.transform_matrix[column * 4 + row] = matrix[row * 4 + column];
      }
    }
    push.output_size[0] = static_cast<uint32_t>(width);
    push.output_size[1] = static_cast<uint32_t>(height);
    push.scale_offset[0] = transform.scale;
    push.scale_offset[1] = transform.offset;
    command_buffer.pushConstants(pipeline_->pipeline_layout(),
                                 vk::ShaderStageFlagBits::eCompute, 0,
                                 sizeof(push), &push, dispatch);
    // Covers the tensor with 8x8 groups: 256x256 needs 32x32 groups, and 20x24 needs 3x3.
    command_buffer.dispatch(GroupCount(width), GroupCount(height), 1, dispatch);
    RET_CHECK_OK(::orvanta::StatusFromVulkan(command_buffer.end(dispatch)));
    // The task is only handed to the runner. The tensor is returned before its GPU work has run.
    RETURN_IF_ERROR(service_.GetTaskRunner().SubmitTask(std::move(task)));
    // Shape {1, H, W, 3}, the same size the buffer was created with above.
    return VulkanTensor{std::move(buffer),
                        tflite::gpu::BHWC(1, height, width, 3)};
  }

 private:
  explicit VulkanImageToVulkanTensorConverter(VulkanService& service)
      : service_(service) {}

  // Waits until the previous frame's work has finished. The task runner
  // keeps its newest batch open for later tasks: a frame that has to wait
  // submits it, instead of waiting for the runner's stall timeout.
  absl::StatusOr<std::shared_ptr<VulkanTaskResourcePool::ResourceHolder>>
  AllocateResourceHolder() {
    // A zero timeout succeeds at once only if the previous frame's holder is already free.
    absl::StatusOr<std::shared_ptr<VulkanTaskResourcePool::ResourceHolder>>
        holder = pool_->AllocateResourceHolderWithTimeout(absl::ZeroDuration());
    if (holder.ok()) return holder;
    // The previous frame's task may still sit in the runner's open batch. Flushing sends it to the
    // GPU so the blocking allocation below can complete.
    RETURN_IF_ERROR(service_.GetTaskRunner().FlushTasks());
    return pool_->AllocateResourceHolder();
  }

  absl::Status Init(BorderMode border_mode) {
    const VulkanContext& context = service_.GetContext();
    const vk::Device device = context.GetDevice();
    const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
    // Kept for the size checks in Convert.
    limits_ = context.GetPhysicalDevice().getProperties(dispatch).limits;
    // One holder means each conversion waits for the previous one. This bounds the buffers and
    // descriptor sets in flight per node to a single frame's worth.
    pool_ =
        std::make_unique<VulkanTaskResourcePool>(context,
                                                 /*max_resource_holders=*/1);
    // Outside the image the border is transparent black, so letterbox bars
    // hold the range minimum; or the edge pixels repeat.
    const vk::SamplerAddressMode address_mode =
        border_mode == BorderMode::kZero
            ? vk::SamplerAddressMode::eClampToBorder
            : vk::SamplerAddressMode::eClampToEdge;
    // Linear min and mag filters give bilinear resampling. maxLod 0 confines sampling to the base
    // level. Coordinates are normalised, as the transform matrix produces.
    ASSIGN_OR_RETURN(
        sampler_,
        orvanta::StatusOrFromVulkan(device.createSamplerUnique(
            vk::SamplerCreateInfo(
                {}, vk::Filter::eLinear, vk::Filter::eLinear,
                vk::SamplerMipmapMode::eNearest, address_mode, address_mode,
                vk::SamplerAddressMode::eRepeat, /*mipLodBias=*/0.0f,
                /*anisotropyEnable=*/false, /*maxAnisotropy=*/1.0f,
                /*compareEnable=*/false, vk::CompareOp::eNever,
                /*minLod=*/0.0f, /*maxLod=*/0.0f,
                vk::BorderColor::eFloatTransparentBlack,
                /*unnormalizedCoordinates=*/false),
            nullptr, dispatch)));
    const vk::Sampler sampler = *sampler_;
    // The sampler is baked into binding 0 as an immutable sampler, so the descriptor writes in
    // Convert pass none.
    const std::array<vk::DescriptorSetLayoutBinding, 2> bindings = {
        vk::DescriptorSetLayoutBinding(
            0, vk::DescriptorType::eCombinedImageSampler, 1,
            vk::ShaderStageFlagBits::eCompute, &sampler),
        vk::DescriptorSetLayoutBinding(1, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute)};
    // Created through the pool, which owns it.
    ASSIGN_OR_RETURN(layout_,
                     pool_->CreateDescriptorSetLayout(
                         vk::DescriptorSetLayoutCreateInfo({}, bindings),
                         /*max_sets=*/1));
    ASSIGN_OR_RETURN(const absl::string_view shader, FindShader());
    // The work-group size goes in as a specialization constant, and the push-constant size matches
    // the static_assert above.
    ASSIGN_OR_RETURN(VulkanComputePipeline pipeline,
                     VulkanComputePipeline::Create(
                         context, service_.GetPipelineCache(), layout_, shader,
                         VulkanComputePipeline::SpecializationConstants(
                             kWorkGroupSize, kWorkGroupSize),
                         sizeof(PushConstants)));
    // Held in an optional because the pipeline only exists once Init has built it.
    pipeline_.emplace(std::move(pipeline));
    return absl::OkStatus();
  }

  VulkanService& service_;
  vk::PhysicalDeviceLimits limits_;
  // Members go in reverse: the pool first, waiting until the last frame's
  // work is done, then the pipeline and the sampler it was built with.
  vk::UniqueSampler sampler_;
  std::optional<VulkanComputePipeline> pipeline_;
  std::unique_ptr<VulkanTaskResourcePool> pool_;
  // Owned by the pool.
  vk::DescriptorSetLayout layout_;
};

}  // namespace

class VulkanImageToVulkanTensorCalculatorImpl
    : public orvanta::api2::NodeImpl<VulkanImageToVulkanTensorCalculator> {
 public:
  static absl::Status UpdateContract(orvanta::CalculatorContract* cc) {
    const ImageToTensorCalculatorOptions& options =
        cc->Options<ImageToTensorCalculatorOptions>();
    // When a float range is set, only it is checked. The int range is validated only when no float
    // range is given.
    if (options.has_output_tensor_float_range()) {
      RET_CHECK(options.output_tensor_float_range().min() <
                options.output_tensor_float_range().max())
          << "Valid output float tensor range is required.";
    } else {
      RET_CHECK(options.has_output_tensor_float_range() ||
                options.has_output_tensor_int_range())
          << "Output tensor range is required.";
      RET_CHECK(options.output_tensor_int_range().min() <
                options.output_tensor_int_range().max())
          << "Valid output int tensor range is required.";
      // Together with the check below, an int range must lie within 0..255.
      RET_CHECK(options.output_tensor_int_range().min() >= 0)
          << "The minimum of the output int tensor range must be "
             "non-negative.";
      RET_CHECK(options.output_tensor_int_range().max() <= 255)
          << "The maximum of the output int tensor range must be less than "
             "or equal to 255.";
    }
    RET_CHECK(options.output_tensor_width() > 0)
        << "Valid output tensor width is required.";
    RET_CHECK(options.output_tensor_height() > 0)
        << "Valid output tensor height is required.";
    // Process fetches this service when it builds the converter.
    cc->UseService(orvanta::kVulkanService);
    return absl::OkStatus();
  }

  absl::Status Open(orvanta::CalculatorContext* cc) override {
    options_ = cc->Options<ImageToTensorCalculatorOptions>();
    output_width_ = options_.output_tensor_width();
    output_height_ = options_.output_tensor_height();
    // Int ranges are stored as floats here, but the converter refuses them at the first frame.
    is_int_range_ = options_.has_output_tensor_int_range();
    if (is_int_range_) {
      range_min_ = static_cast<float>(options_.output_tensor_int_range().min());
      range_max_ = static_cast<float>(options_.output_tensor_int_range().max());
    } else {
      range_min_ = options_.output_tensor_float_range().min();
      range_max_ = options_.output_tensor_float_range().max();
    }
    return absl::OkStatus();
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // Without an image, no output stream gets a packet at this timestamp.
    if (kInImage(cc).IsEmpty()) return absl::OkStatus();
    std::optional<orvanta::NormalizedRect> norm_rect;
    // When NORM_RECT is connected, a frame without a rectangle is skipped. When it is not
    // connected, the whole image is used.
    if (kInNormRect(cc).IsConnected()) {
      if (kInNormRect(cc).IsEmpty()) return absl::OkStatus();
      norm_rect = *kInNormRect(cc);
      // A 0x0 rectangle stands for "no region".
      if (norm_rect->width() == 0 && norm_rect->height() == 0) {
        return absl::OkStatus();
      }
    }
    const std::shared_ptr<VulkanImage>& image = *kInImage(cc);
    if (image == nullptr) {
      return absl::InvalidArgumentError("VULKAN_IMAGE packet holds no image");
    }
    const vk::Extent3D extent = image->extent();
    const int image_width = static_cast<int>(extent.width);
    const int image_height = static_cast<int>(extent.height);
    // With no rectangle, the roi covers the whole image.
    RotatedRect roi = orvanta::GetRoi(image_width, image_height, norm_rect);
    // With keep_aspect_ratio, the roi is enlarged to the tensor's aspect. For example, an 8x4
    // image into an 8x8 tensor gives padding {0, 0.25, 0, 0.25}.
    ASSIGN_OR_RETURN((const std::array<float, 4> padding),
                     orvanta::PadRoi(output_width_, output_height_,
                                     options_.keep_aspect_ratio(), &roi));
    if (kOutLetterboxPadding(cc).IsConnected()) {
      kOutLetterboxPadding(cc).Send(padding);
    }
    // Computed from the padded roi with the same call Convert makes for the shader.
    if (kOutMatrix(cc).IsConnected()) {
      std::array<float, 16> matrix;
      orvanta::GetRotatedSubRectToRectTransformMatrix(
          roi, image_width, image_height, /*flip_horizontally=*/false, &matrix);
      kOutMatrix(cc).Send(matrix);
    }
    // Created lazily, so an int range passes Open and fails only at the first frame that reaches
    // this point.
    if (converter_ == nullptr) {
      if (is_int_range_) {
        return absl::UnimplementedError(
            "VulkanImageToVulkanTensorConverter for the input GPU image "
            "currently doesn't support quantization.");
      }
      ASSIGN_OR_RETURN(converter_,
                       VulkanImageToVulkanTensorConverter::Create(
                           cc->Service(orvanta::kVulkanService).GetObject(),
                           orvanta::GetBorderMode(options_.border_mode())));
    }
    ASSIGN_OR_RETURN(
        VulkanTensor tensor,
        converter_->Convert(image, roi, output_width_, output_height_,
                            range_min_, range_max_));
    // A vector holding one tensor, to match the output's multi-tensor type.
    auto tensors = std::make_unique<std::vector<VulkanTensor>>();
    tensors->push_back(std::move(tensor));
    kOutTensors(cc).Send(std::move(tensors));
    return absl::OkStatus();
  }

 private:
  ImageToTensorCalculatorOptions options_;
  int output_width_ = 0;
  int output_height_ = 0;
  bool is_int_range_ = false;
  float range_min_ = 0.0f;
  float range_max_ = 1.0f;
  std::unique_ptr<VulkanImageToVulkanTensorConverter> converter_;
};
ORV_REGISTER_NODE(VulkanImageToVulkanTensorCalculatorImpl);

}  // namespace kavemi::nubrix
