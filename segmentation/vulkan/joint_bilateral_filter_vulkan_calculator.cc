// Refines a mask on Vulkan with a joint bilateral filter guided by the
// camera frame, so that its edges follow the frame's colour edges; the
// output is rendered at a size derived from the guide.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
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
#include "segmentation/common_utils.h"
#include "segmentation/vulkan/joint_bilateral_filter_calculator_options.pb.h"
#include "segmentation/vulkan/vulkan_compute_pipeline_with_reflection.h"
#include "segmentation/vulkan/vulkan_effect_shaders.h"
#include "segmentation/vulkan/vulkan_effect_util.h"
#include "util/task/status_macros.h"

namespace hobrim_vandrix {

using ::orvanta::VulkanImage;

// Graph node that takes a mask on IMAGE and a guide frame on GUIDE and sends one filtered mask on
// OUTPUT. Open checks the options and builds an R8 pipeline and an R32F pipeline that share one
// sampler. Process picks a pipeline by the mask's format and runs a single dispatch at an output
// size derived from the guide.
class JointBilateralFilterVulkanCalculator : public orvanta::api2::Node {
 public:
  static constexpr orvanta::api2::Input<std::shared_ptr<VulkanImage>> kMask{
      "IMAGE"};
  static constexpr orvanta::api2::Input<std::shared_ptr<VulkanImage>> kGuide{
      "GUIDE"};
  static constexpr orvanta::api2::Output<std::shared_ptr<VulkanImage>> kOutput{
      "OUTPUT"};
  ORV_NODE_INTERFACE(JointBilateralFilterVulkanCalculator, kMask, kGuide,
                     kOutput);

  static absl::Status UpdateContract(orvanta::CalculatorContract* cc) {
    cc->UseService(orvanta::kVulkanService);
    return absl::OkStatus();
  }

  ~JointBilateralFilterVulkanCalculator() override {
    ReleaseEffectPool(service_, pool_);
  }

  // Checks every option before touching the GPU, then creates the pool, the sampler and the
  // pipelines in that order, since the pipelines are built from the pool and bind the sampler.
  absl::Status Open(orvanta::CalculatorContext* cc) override {
    options_ = cc->Options<JointBilateralFilterCalculatorOptions>();
    // Sizing options are only checked when set; unset ones leave the guide's size as it is in
    // Process.
    if (options_.has_resolution()) {
      RET_CHECK(options_.resolution() > 0)
          << "Resolution must be greater than 0.";
    }
    if (options_.has_output_scale()) {
      RET_CHECK(options_.output_scale() > 0)
          << "output_scale must be greater than 0.";
    }
    if (options_.has_max_resolution()) {
      RET_CHECK(options_.max_resolution() > 0)
          << "Max resolution must be greater than 0.";
    }
    // Holds the three values passed to the shaders as specialization constants; step falls back to
    // 1 when unset rather than taking the field's default.
    struct {
      int32_t space_radius;
      float step;
      float color_sigma;
    } shader_params = {options_.space_radius(),
                       options_.has_step() ? options_.step() : 1.0f,
                       options_.color_sigma()};
    // Written as >= and > so that a NaN also fails; the tests expect the checked expression's text
    // in the message.
    RET_CHECK(shader_params.color_sigma >= 0);
    RET_CHECK(shader_params.space_radius >= 0);
    RET_CHECK(shader_params.step > 0);
    // The shader walks space_radius / step taps each way from the centre, in
    // both directions: as the GL filter, at most 64.
    const double taps = static_cast<double>(shader_params.space_radius) /
                        static_cast<double>(shader_params.step);
    // Negated so that a NaN ratio is refused too. Radius 1000 at step 0.5 gives 2000 and fails,
    // while radius 4 at step 2 gives 2.
    if (!(taps <= kMaxTapsEachWay)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Too many taps: space_radius ", shader_params.space_radius,
          " at step ", shader_params.step, " gives ", taps,
          " taps each way; at most ", kMaxTapsEachWay));
    }

    service_ = &cc->Service(orvanta::kVulkanService).GetObject();
    RETURN_IF_ERROR(CheckR8StorageImages(service_->GetContext()));
    pool_ = std::make_unique<orvanta::VulkanTaskResourcePool>(
        service_->GetContext(), kEffectResourceHolders);
    ASSIGN_OR_RETURN(sampler_,
                     CreateLinearClampSampler(service_->GetContext()));
    const file::memfile::EmbeddedFileSet shaders(
        absl::MakeConstSpan(joint_bilateral_filter_vulkan_files_create(),
                            joint_bilateral_filter_vulkan_files_size()));
    // Both pipelines get the same constants; only the output format declared in their shaders
    // differs.
    const orvanta::VulkanComputePipeline::SpecializationConstants constants(
        kWorkGroupSize, kWorkGroupSize, shader_params.space_radius,
        shader_params.step, shader_params.color_sigma);
    // Guide and mask are both read through the one linear, clamped sampler, which is how a mask
    // smaller than the output gets resampled.
    const VulkanComputePipelineWithReflection::NamedSampler samplers[] = {
        {"image", *sampler_}, {"mask", *sampler_}};
    // The output takes the mask's format, which its declaration must match.
    for (auto [pipeline, name] :
         {std::pair(&r8_pipeline_, "joint_bilateral_filter_vulkan_spv.spv"),
          std::pair(&r32f_pipeline_,
                    "joint_bilateral_filter_vulkan_r32f_spv.spv")}) {
      ASSIGN_OR_RETURN(*pipeline,
                       VulkanComputePipelineWithReflection::Create(
                           *service_, *pool_, GetEmbeddedShader(shaders, name),
                           constants, samplers, /*push_constants_size=*/0));
    }
    return absl::OkStatus();
  }

  // Needs both a mask and a guide in the same packet set; the output size comes from the guide and
  // the format from the mask.
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // If either input is missing at this timestamp, nothing is sent.
    if (kMask(cc).IsEmpty() || kGuide(cc).IsEmpty()) return absl::OkStatus();
    const std::shared_ptr<VulkanImage>& mask = *kMask(cc);
    const std::shared_ptr<VulkanImage>& guide = *kGuide(cc);
    RET_CHECK(mask != nullptr);
    RET_CHECK(guide != nullptr);
    const vk::Format mask_format = mask->format();
    RET_CHECK(mask_format == vk::Format::eR8Unorm ||
              mask_format == vk::Format::eR32Sfloat)
        << "Unexpected format for mask input: " << vk::to_string(mask_format);
    VulkanComputePipelineWithReflection& pipeline =
        mask_format == vk::Format::eR8Unorm ? r8_pipeline_ : r32f_pipeline_;

    // max_resolution wins over resolution, which wins over output_scale, and max_resolution only
    // shrinks, when the shorter side exceeds it. From the tests: 1920 x 1080 under max 600 becomes
    // 1068 x 600, 512 x 288 stays as it is, resolution 600 grows 512 x 288 to 1068 x 600, and
    // scale 0.5 gives 256 x 144.
    int width = static_cast<int>(guide->extent().width);
    int height = static_cast<int>(guide->extent().height);
    if (options_.has_max_resolution()) {
      if (std::min(width, height) > options_.max_resolution()) {
        kavemi::nubrix::AdjustSizeByResolution(options_.max_resolution(),
                                               &width, &height);
      }
    } else if (options_.has_resolution()) {
      kavemi::nubrix::AdjustSizeByResolution(options_.resolution(), &width,
                                             &height);
    } else if (options_.has_output_scale()) {
      kavemi::nubrix::AdjustSizeByScale(options_.output_scale(), &width,
                                        &height);
    }
    // Sized from the guide, not the mask; the usage flags let later nodes sample or copy the
    // result.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanImage> output,
        service_->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                              vk::ImageUsageFlagBits::eTransferSrc |
                                  vk::ImageUsageFlagBits::eSampled |
                                  vk::ImageUsageFlagBits::eStorage,
                              width, height, mask_format));
    ASSIGN_OR_RETURN(auto holder,
                     orvanta::AllocateResourceHolder(*service_, *pool_));
    orvanta::VulkanBatch batch(service_->GetContext(), std::move(holder));
    ASSIGN_OR_RETURN(VulkanShaderTaskHandler task, pipeline.CreateTask(batch));
    RETURN_IF_ERROR(task.SetInput("image", guide));
    RETURN_IF_ERROR(task.SetInput("mask", mask));
    RETURN_IF_ERROR(task.SetOutput("out_mask", output));
    // Group counts come from the output size, the grid that the shader writes.
    RETURN_IF_ERROR(task.FinalizeDispatchAndSubmit(
        WorkGroupCount(static_cast<uint32_t>(width), kWorkGroupSize),
        WorkGroupCount(static_cast<uint32_t>(height), kWorkGroupSize), 1));
    kOutput(cc).Send(std::move(output));
    return absl::OkStatus();
  }

  absl::Status Close(orvanta::CalculatorContext*) override {
    ReleaseEffectPool(service_, pool_);
    return absl::OkStatus();
  }

 private:
  static constexpr uint32_t kWorkGroupSize = 8;
  // Limit on radius / step checked in Open, so the shader's tap loop stays bounded.
  static constexpr int kMaxTapsEachWay = 64;

  // Kept from Open because Process reads the sizing options on every frame.
  JointBilateralFilterCalculatorOptions options_;
  // Borrowed from the graph's Vulkan service; not owned.
  orvanta::VulkanService* service_ = nullptr;
  // Destroyed after the pool, which waits for the GPU work using them.
  vk::UniqueSampler sampler_;
  VulkanComputePipelineWithReflection r8_pipeline_;
  VulkanComputePipelineWithReflection r32f_pipeline_;
  std::unique_ptr<orvanta::VulkanTaskResourcePool> pool_;
};
ORV_REGISTER_NODE(JointBilateralFilterVulkanCalculator);

}  // namespace hobrim_vandrix
