// Stabilizes the person mask over time on Vulkan: each new mask is combined
// with the previous combined one, the new value winning where it is
// confident.

#include <cstdint>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "absl/types/span.h"
#include "file/memfile/embedded_file_set.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/timestamp.h"
#include "gpu/vulkan/vulkan_compute_pipeline.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "segmentation/vulkan/segmentation_mask_combining_vulkan_calculator_options.pb.h"
#include "segmentation/vulkan/vulkan_compute_pipeline_with_reflection.h"
#include "segmentation/vulkan/vulkan_effect_shaders.h"
#include "segmentation/vulkan/vulkan_effect_util.h"
#include "util/task/status_macros.h"

namespace hobrim_vandrix {

using ::orvanta::VulkanImage;

// Each mask either passes through as the same packet or goes through a compute shader. The shader
// samples the new mask and the kept previous output into a new R8 image. That image becomes both
// the output and the next frame's history, so last_mask_ and last_timestamp_ carry state from one
// Process call to the next.
class SegmentationMaskCombiningVulkanCalculator : public orvanta::api2::Node {
 public:
  static constexpr orvanta::api2::Input<std::shared_ptr<VulkanImage>> kInput{
      ""};
  static constexpr orvanta::api2::Output<std::shared_ptr<VulkanImage>> kOutput{
      ""};
  ORV_NODE_INTERFACE(SegmentationMaskCombiningVulkanCalculator, kInput,
                     kOutput);

  // The Vulkan service is declared here so that Open can fetch it.
  static absl::Status UpdateContract(orvanta::CalculatorContract* cc) {
    cc->UseService(orvanta::kVulkanService);
    return absl::OkStatus();
  }

  // The pool is released here as well as in Close.
  ~SegmentationMaskCombiningVulkanCalculator() override {
    ReleaseEffectPool(service_, pool_);
  }

  // Open validates mix_ratio, then builds the sampler and pipeline only when combining will
  // happen.
  absl::Status Open(orvanta::CalculatorContext* cc) override {
    service_ = &cc->Service(orvanta::kVulkanService).GetObject();
    pool_ = std::make_unique<orvanta::VulkanTaskResourcePool>(
        service_->GetContext(), kEffectResourceHolders);
    const float mix_ratio =
        cc->Options<SegmentationMaskCombiningVulkanCalculatorOptions>()
            .mix_ratio();
    // The negated test also rejects NaN, since every comparison with NaN is false. For example,
    // 1.5, -0.1 and nan all fail here.
    if (!(mix_ratio >= 0.0f && mix_ratio <= 1.0f)) {
      return absl::FailedPreconditionError(
          absl::StrFormat("Invalid mix_ratio: %g", mix_ratio));
    }
    // With a ratio of 0, no pipeline is built, so pipeline_.pipeline() stays empty and Process
    // forwards every packet unchanged.
    if (mix_ratio == 0.0f) return absl::OkStatus();
    RETURN_IF_ERROR(CheckR8StorageImages(service_->GetContext()));

    // One linear, clamped sampler serves both inputs, which lets the history be sampled even when
    // its size differs from the new mask's.
    ASSIGN_OR_RETURN(sampler_,
                     CreateLinearClampSampler(service_->GetContext()));
    const file::memfile::EmbeddedFileSet shaders(
        absl::MakeConstSpan(segmentation_mask_combining_files_create(),
                            segmentation_mask_combining_files_size()));
    const VulkanComputePipelineWithReflection::NamedSampler samplers[] = {
        {"new_mask", *sampler_}, {"last_mask", *sampler_}};
    // The ratio is baked in as a specialization constant, next to the 16x16 work group size, so no
    // push constants are needed.
    ASSIGN_OR_RETURN(
        pipeline_,
        VulkanComputePipelineWithReflection::Create(
            *service_, *pool_,
            GetEmbeddedShader(shaders, "segmentation_mask_combining.spv"),
            orvanta::VulkanComputePipeline::SpecializationConstants(
                kWorkGroupSize, kWorkGroupSize, mix_ratio),
            samplers, /*push_constants_size=*/0));
    return absl::OkStatus();
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // An empty input produces no output and leaves the history untouched.
    if (kInput(cc).IsEmpty()) return absl::OkStatus();
    const std::shared_ptr<VulkanImage>& mask = *kInput(cc);
    RET_CHECK(mask != nullptr);
    // This forwards the very input packet, the same image object at the same timestamp.
    if (!pipeline_.pipeline()) {
      kOutput(cc).Send(
          static_cast<const orvanta::api2::PacketBase&>(kInput(cc)));
      return absl::OkStatus();
    }
    const orvanta::Timestamp timestamp = cc->InputTimestamp();
    // A gap of more than 500000 µs drops the history. For example, 500000 to 1000001 is 500001 and
    // restarts, while 0 to 500000 is exactly 500000 and still combines.
    if (last_mask_ != nullptr &&
        (timestamp - last_timestamp_).Value() > kMaxFrameGapUs) {
      last_mask_.reset();
    }
    // The timestamp is updated for every mask, restarts included, so the next gap is measured from
    // this frame.
    last_timestamp_ = timestamp;
    if (last_mask_ == nullptr) {
      // The history restarts with this mask, passed on as it came.
      last_mask_ = mask;
      kOutput(cc).Send(
          static_cast<const orvanta::api2::PacketBase&>(kInput(cc)));
      return absl::OkStatus();
    }

    // The output takes the new mask's extent, never the history's.
    const vk::Extent3D extent = mask->extent();
    // The pool hands this image out again only once the last reference,
    // the one kept here as the next frame's history included, is gone.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanImage> combined,
        service_->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                              vk::ImageUsageFlagBits::eTransferSrc |
                                  vk::ImageUsageFlagBits::eSampled |
                                  vk::ImageUsageFlagBits::eStorage,
                              static_cast<int>(extent.width),
                              static_cast<int>(extent.height),
                              vk::Format::eR8Unorm));
    ASSIGN_OR_RETURN(auto holder,
                     orvanta::AllocateResourceHolder(*service_, *pool_));
    orvanta::VulkanBatch batch(service_->GetContext(), std::move(holder));
    ASSIGN_OR_RETURN(VulkanShaderTaskHandler task, pipeline_.CreateTask(batch));
    RETURN_IF_ERROR(task.SetOutput("out_mask", combined));
    RETURN_IF_ERROR(task.SetInput("new_mask", mask));
    RETURN_IF_ERROR(task.SetInput("last_mask", last_mask_));
    // Work groups cover the extent rounded up. For example, 17x9 needs 2x1 groups of 16x16, and
    // the shader sees pixels outside the image in them.
    RETURN_IF_ERROR(task.FinalizeDispatchAndSubmit(
        WorkGroupCount(extent.width, kWorkGroupSize),
        WorkGroupCount(extent.height, kWorkGroupSize), 1));
    // The history is kept before the move, so last_mask_ still holds its own reference to the
    // output image.
    last_mask_ = combined;
    kOutput(cc).Send(std::move(combined));
    return absl::OkStatus();
  }

  // The history is dropped before the pool is released.
  absl::Status Close(orvanta::CalculatorContext*) override {
    last_mask_.reset();
    ReleaseEffectPool(service_, pool_);
    return absl::OkStatus();
  }

 private:
  static constexpr uint32_t kWorkGroupSize = 16;
  // Frames further apart restart the history.
  static constexpr int64_t kMaxFrameGapUs = 500000;

  // This field is set in Open; the pool and pipeline are created from its context.
  orvanta::VulkanService* service_ = nullptr;
  // Destroyed after the pool, which waits for the GPU work using them.
  vk::UniqueSampler sampler_;
  // The pipeline stays empty when mix_ratio is 0, and Process tests exactly that.
  VulkanComputePipelineWithReflection pipeline_;
  std::shared_ptr<VulkanImage> last_mask_;
  // This field is only read while last_mask_ is set, and it is always assigned before last_mask_
  // is, so the Unset value is never used in a subtraction.
  orvanta::Timestamp last_timestamp_ = orvanta::Timestamp::Unset();
  std::unique_ptr<orvanta::VulkanTaskResourcePool> pool_;
};
ORV_REGISTER_NODE(SegmentationMaskCombiningVulkanCalculator);

}  // namespace hobrim_vandrix
