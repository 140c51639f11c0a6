// Fades out ghosts of a mask on Vulkan: regions whose neighbourhood holds
// too few confident pixels. The window measure runs as two separable
// passes, a vertical count then a horizontal mean with the suppression.

#include <cstdint>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "file/memfile/embedded_file_set.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "gpu/vulkan/vulkan_compute_pipeline.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "segmentation/ghost_suppression_calculator.pb.h"
#include "segmentation/ghost_suppression_options.h"
#include "segmentation/vulkan/vulkan_compute_pipeline_with_reflection.h"
#include "segmentation/vulkan/vulkan_effect_shaders.h"
#include "segmentation/vulkan/vulkan_effect_util.h"
#include "util/task/status_macros.h"

namespace hobrim_vandrix {

using ::orvanta::VulkanImage;

// Graph node that takes a mask on IMAGE and sends a same-size R8 mask on OUTPUT. Open builds a
// count/suppress pipeline pair for each accepted mask format, and Process picks a pair by the
// input's format and runs both passes in one batch.
class GhostSuppressionVulkanCalculator : public orvanta::api2::Node {
 public:
  static constexpr orvanta::api2::Input<std::shared_ptr<VulkanImage>> kMask{
      "IMAGE"};
  static constexpr orvanta::api2::Output<std::shared_ptr<VulkanImage>> kOutput{
      "OUTPUT"};
  ORV_NODE_INTERFACE(GhostSuppressionVulkanCalculator, kMask, kOutput);

  static absl::Status UpdateContract(orvanta::CalculatorContract* cc) {
    cc->UseService(orvanta::kVulkanService);
    return absl::OkStatus();
  }

  // Releases the pool here as well as in Close, so both ways of ending the node give it up.
  ~GhostSuppressionVulkanCalculator() override {
    ReleaseEffectPool(service_, pool_);
  }

  // Validates the options, requires R8 storage image support, then creates the resource pool and
  // the four pipelines, which are all built from that pool.
  absl::Status Open(orvanta::CalculatorContext* cc) override {
    const file::memfile::EmbeddedFileSet shaders(
        absl::MakeConstSpan(ghost_suppression_vulkan_files_create(),
                            ghost_suppression_vulkan_files_size()));
    const auto& options =
        cc->Options<kavemi::GhostSuppressionCalculatorOptions>();
    const int32_t space_radius = options.space_radius();
    const float min_confidence = options.min_confidence();
    const float min_coverage = options.min_coverage();
    // Rejects with InvalidArgument, as the tests show, a space_radius below 0 or above 64, and a
    // min_confidence or min_coverage outside [0, 1] or NaN; the values read above are only used
    // after this check passes.
    RETURN_IF_ERROR(orvanta::CheckGhostSuppressionOptions(options));
    service_ = &cc->Service(orvanta::kVulkanService).GetObject();
    // Fails Open when the device cannot use R8 images as storage, which the R8 pipelines and the
    // always-R8 output need.
    RETURN_IF_ERROR(CheckR8StorageImages(service_->GetContext()));
    pool_ = std::make_unique<orvanta::VulkanTaskResourcePool>(
        service_->GetContext(), kEffectResourceHolders);
    // The storage declarations must match the bound images: one pair of
    // pipelines per mask format.
    for (auto [pipelines, suffix] :
         {std::pair(&r8_pipelines_, "_spv.spv"),
          std::pair(&r32f_pipelines_, "_r32f_spv.spv")}) {
      // The vertical count pass gets the radius and min_confidence, while the horizontal pass
      // below gets min_coverage instead, so each threshold reaches only the pass that takes it.
      ASSIGN_OR_RETURN(
          pipelines->count,
          VulkanComputePipelineWithReflection::Create(
              *service_, *pool_,
              GetEmbeddedShader(
                  shaders,
                  absl::StrCat("ghost_suppression_count_y_shader", suffix)),
              orvanta::VulkanComputePipeline::SpecializationConstants(
                  kWorkGroupSize, kWorkGroupSize, space_radius, min_confidence),
              /*samplers=*/{}, /*push_constants_size=*/0));
      ASSIGN_OR_RETURN(
          pipelines->suppress,
          VulkanComputePipelineWithReflection::Create(
              *service_, *pool_,
              GetEmbeddedShader(
                  shaders,
                  absl::StrCat("ghost_suppression_sum_x_and_suppress_shader",
                               suffix)),
              orvanta::VulkanComputePipeline::SpecializationConstants(
                  kWorkGroupSize, kWorkGroupSize, space_radius, min_coverage),
              /*samplers=*/{}, /*push_constants_size=*/0));
    }
    return absl::OkStatus();
  }

  // Reads the mask and checks its format, runs the count pass into a temporary ratio image, then
  // runs the suppress pass from mask and ratio into a new R8 output and sends it.
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // A packet set without a mask produces no output and no error.
    if (kMask(cc).IsEmpty()) return absl::OkStatus();
    const std::shared_ptr<VulkanImage>& mask = *kMask(cc);
    RET_CHECK(mask != nullptr);
    const vk::Format input_format = mask->format();
    RET_CHECK(input_format == vk::Format::eR8Unorm ||
              input_format == vk::Format::eR32Sfloat)
        << "Unexpected format for mask input: " << vk::to_string(input_format);
    // Only the two formats checked above reach here, so anything that is not R8 takes the R32F
    // pair.
    Pipelines& pipelines =
        input_format == vk::Format::eR8Unorm ? r8_pipelines_ : r32f_pipelines_;
    const vk::Extent3D extent = mask->extent();
    const int width = static_cast<int>(extent.width);
    const int height = static_cast<int>(extent.height);
    // The intermediate holds the vertical counts in the mask's own format, so for an R8 mask the
    // ratio is kept at 8-bit precision, as the test's reference assumes.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanImage> ratio,
        service_->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                              vk::ImageUsageFlagBits::eStorage, width, height,
                              input_format));
    // The output is R8 whatever the input format; sampled and transfer-source usage let later
    // nodes read or copy it.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanImage> output,
        service_->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                              vk::ImageUsageFlagBits::eTransferSrc |
                                  vk::ImageUsageFlagBits::eSampled |
                                  vk::ImageUsageFlagBits::eStorage,
                              width, height, vk::Format::eR8Unorm));
    ASSIGN_OR_RETURN(auto holder,
                     orvanta::AllocateResourceHolder(*service_, *pool_));
    // Both passes record into this single batch, which owns the holder taken from the pool.
    orvanta::VulkanBatch batch(service_->GetContext(), std::move(holder));
    // One pair of group counts serves both passes, since ratio and output share the mask's extent.
    const uint32_t groups_x = WorkGroupCount(extent.width, kWorkGroupSize);
    const uint32_t groups_y = WorkGroupCount(extent.height, kWorkGroupSize);

    ASSIGN_OR_RETURN(VulkanShaderTaskHandler count,
                     pipelines.count.CreateTask(batch));
    RETURN_IF_ERROR(count.SetInput("mask", mask));
    RETURN_IF_ERROR(count.SetOutput("out_ratio", ratio));
    RETURN_IF_ERROR(count.FinalizeDispatchAndSubmit(groups_x, groups_y, 1));

    // Created after the count task is submitted, because this pass reads the ratio image that the
    // count pass writes.
    ASSIGN_OR_RETURN(VulkanShaderTaskHandler suppress,
                     pipelines.suppress.CreateTask(batch));
    RETURN_IF_ERROR(suppress.SetInput("mask", mask));
    RETURN_IF_ERROR(suppress.SetInput("ratio", ratio));
    RETURN_IF_ERROR(suppress.SetOutput("out_mask", output));
    RETURN_IF_ERROR(suppress.FinalizeDispatchAndSubmit(groups_x, groups_y, 1));
    kOutput(cc).Send(std::move(output));
    return absl::OkStatus();
  }

  absl::Status Close(orvanta::CalculatorContext*) override {
    ReleaseEffectPool(service_, pool_);
    return absl::OkStatus();
  }

 private:
  // Matches the first two specialization constants of every pipeline and the divisor used for the
  // group counts.
  static constexpr uint32_t kWorkGroupSize = 8;

  // Two dispatches per mask: count writes the ratio image, and suppress reads mask and ratio and
  // writes the output.
  struct Pipelines {
    VulkanComputePipelineWithReflection count;
    VulkanComputePipelineWithReflection suppress;
  };

  // Borrowed from the graph's Vulkan service in Open; not owned.
  orvanta::VulkanService* service_ = nullptr;
  // Destroyed after the pool, which waits for the GPU work using them.
  Pipelines r8_pipelines_;
  Pipelines r32f_pipelines_;
  std::unique_ptr<orvanta::VulkanTaskResourcePool> pool_;
};
ORV_REGISTER_NODE(GhostSuppressionVulkanCalculator);

}  // namespace hobrim_vandrix
