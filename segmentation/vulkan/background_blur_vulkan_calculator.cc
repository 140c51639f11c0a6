// Blurs what lies behind the person on Vulkan: a mask-aware separable
// Gaussian at a reduced size, in a horizontal and a vertical pass, blended
// over the full-size frame.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "compat/log/log.h"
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
#include "segmentation/background_blur_calculator.pb.h"
#include "segmentation/common_utils.h"
#include "segmentation/vulkan/background_blur_vulkan_kernel.h"
#include "segmentation/vulkan/vulkan_compute_pipeline_with_reflection.h"
#include "segmentation/vulkan/vulkan_effect_shaders.h"
#include "segmentation/vulkan/vulkan_effect_util.h"
#include "util/task/status_macros.h"

namespace hobrim_vandrix {

using ::kavemi::nubrix::BackgroundBlurCalculatorOptions;
using ::orvanta::VulkanImage;

namespace {

// Push constants of the two blur passes, as the shaders lay them out; only
// the first 16 + 4 (radius + 1) bytes are sent.
struct BlurPushConstants {
  // Width and height of the blur image, in texels.
  uint32_t resolution[2];
  // Step between taps in texture coordinates: one blur texel along x for the horizontal pass and
  // along y for the vertical pass.
  float delta[2];
  // The centre weight comes first, then one weight per distance out to the radius.
  float kernel[kMaxBackgroundBlurRadius + 1];
};
// The layout is 8 bytes of resolution, 8 bytes of delta and 21 kernel floats, which leaves room
// for a radius of 20.
static_assert(sizeof(BlurPushConstants) == 100);

struct BlendPushConstants {
  uint32_t resolution[2];
  float k00;
};
// Two extents and one float make 12 bytes with no padding.
static_assert(sizeof(BlendPushConstants) == 12);

}  // namespace

// Open validates the options, builds the kernel, and creates the sampler, the pool and three
// pipelines. Process runs the horizontal blur, the vertical blur and the blend in one batch for
// each frame and mask pair.
class BackgroundBlurVulkanCalculator : public orvanta::api2::Node {
 public:
  static constexpr orvanta::api2::Input<std::shared_ptr<VulkanImage>> kImage{
      "IMAGE"};
  static constexpr orvanta::api2::Input<std::shared_ptr<VulkanImage>> kMask{
      "MASK"};
  static constexpr orvanta::api2::Output<std::shared_ptr<VulkanImage>> kOutput{
      "OUTPUT"};
  ORV_NODE_INTERFACE(BackgroundBlurVulkanCalculator, kImage, kMask, kOutput);

  // Requests the Vulkan service that Open later fetches.
  static absl::Status UpdateContract(orvanta::CalculatorContract* cc) {
    cc->UseService(orvanta::kVulkanService);
    return absl::OkStatus();
  }

  // This is the same release that Close makes; it also runs when the calculator is destroyed.
  ~BackgroundBlurVulkanCalculator() override {
    ReleaseEffectPool(service_, pool_);
  }

  absl::Status Open(orvanta::CalculatorContext* cc) override {
    options_ = cc->Options<BackgroundBlurCalculatorOptions>();
    // The bounds come from the kernel header; the test shows them as 1 and 20, which matches the
    // 21 kernel slots.
    RET_CHECK(options_.num_samples() >= kMinBackgroundBlurRadius)
        << "Blur radius, i.e. num_samples, must be at least "
        << kMinBackgroundBlurRadius;
    RET_CHECK(options_.num_samples() <= kMaxBackgroundBlurRadius)
        << "Blur radius, i.e. num_samples, must be at most "
        << kMaxBackgroundBlurRadius;
    // A scale must exceed kMinScale, so 0.05 itself fails.
    if (options_.has_blur_scale()) {
      blur_scale_ = options_.blur_scale();
      RET_CHECK(blur_scale_ > kMinScale)
          << "Blur scale must be greater than " << kMinScale;
    }
    // blur_resolution wins over blur_scale when both are set, because Process tests it first; the
    // warning only reports this.
    if (options_.has_blur_resolution()) {
      blur_resolution_ = options_.blur_resolution();
      RET_CHECK(blur_resolution_ > 0)
          << "blur_resolution must be greater than 0.";
      if (options_.has_blur_scale()) {
        LOG(WARNING) << "Both blur scale and blur resolution specified; only "
                        "blur resolution will be heeded.";
      }
    }
    // The kernel has radius + 1 weights, so radius 8 copies 9 floats into slots sized for the
    // maximum radius. The remaining slots stay zero and are never sent.
    const int radius = options_.num_samples();
    const BackgroundBlurKernel kernel = MakeBackgroundBlurKernel(radius);
    std::memcpy(blur_push_constants_.kernel, kernel.weights.data(),
                kernel.weights.size() * sizeof(float));
    kernel_size_ = radius + 1;
    // Kept for the blend push constants. For radius 8 it is about 0.010640, the square of the
    // centre weight 0.103153.
    k00_ = kernel.centre_weight_squared;

    service_ = &cc->Service(orvanta::kVulkanService).GetObject();
    pool_ = std::make_unique<orvanta::VulkanTaskResourcePool>(
        service_->GetContext(), kEffectResourceHolders);
    ASSIGN_OR_RETURN(sampler_,
                     CreateLinearClampSampler(service_->GetContext()));
    // Shaders are read from an embedded file set and looked up by file name.
    const file::memfile::EmbeddedFileSet shaders(
        absl::MakeConstSpan(background_blur_vulkan_calculator_files_create(),
                            background_blur_vulkan_calculator_files_size()));
    // Work groups of 8 by 8 invocations, plus the tap count radius + 1, are passed as the shaders'
    // specialization constants.
    const orvanta::VulkanComputePipeline::SpecializationConstants
        blur_constants(static_cast<int32_t>(kWorkGroupSize),
                       static_cast<int32_t>(kWorkGroupSize), kernel_size_);
    // Both blur passes sample the frame and the mask through one linear, clamping sampler.
    const VulkanComputePipelineWithReflection::NamedSampler blur_samplers[] = {
        {"image", *sampler_}, {"mask", *sampler_}};
    // The two blur pipelines share constants, samplers and push-constant size and differ only in
    // their shader; a failure in either ends Open.
    for (auto [pipeline, name] :
         {std::pair(&horizontal_pipeline_,
                    "background_blur_vulkan_calculator_blur1.spv"),
          std::pair(&vertical_pipeline_,
                    "background_blur_vulkan_calculator_blur2.spv")}) {
      ASSIGN_OR_RETURN(
          *pipeline,
          VulkanComputePipelineWithReflection::Create(
              *service_, *pool_, GetEmbeddedShader(shaders, name),
              blur_constants, blur_samplers, BlurPushConstantsSize()));
    }
    // The blend adds the blurred image as a third sampled input and takes the 12-byte blend
    // constants, with no kernel size.
    const VulkanComputePipelineWithReflection::NamedSampler blend_samplers[] = {
        {"image", *sampler_}, {"mask", *sampler_}, {"blur", *sampler_}};
    ASSIGN_OR_RETURN(
        blend_pipeline_,
        VulkanComputePipelineWithReflection::Create(
            *service_, *pool_,
            GetEmbeddedShader(shaders,
                              "background_blur_vulkan_calculator_blend.spv"),
            orvanta::VulkanComputePipeline::SpecializationConstants(
                kWorkGroupSize, kWorkGroupSize),
            blend_samplers, sizeof(BlendPushConstants)));
    return absl::OkStatus();
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // Both an image and a mask must arrive at a timestamp; otherwise nothing is sent.
    if (kImage(cc).IsEmpty() || kMask(cc).IsEmpty()) return absl::OkStatus();
    const std::shared_ptr<VulkanImage>& image = *kImage(cc);
    const std::shared_ptr<VulkanImage>& mask = *kMask(cc);
    RET_CHECK(image != nullptr);
    RET_CHECK(mask != nullptr);
    // The passes write images of the frame's format through rgba8
    // declarations, which must match them.
    if (image->format() != vk::Format::eR8G8B8A8Unorm) {
      return absl::InvalidArgumentError(
          absl::StrCat("BackgroundBlurVulkanCalculator takes R8G8B8A8Unorm "
                       "frames, not ",
                       vk::to_string(image->format())));
    }
    const int frame_width = static_cast<int>(image->extent().width);
    const int frame_height = static_cast<int>(image->extent().height);
    // Picks the blur size: blur_resolution first, then blur_scale, else the mask's own size. For
    // example, a 64x36 frame with a 32x18 mask and neither option blurs at 32x18.
    int width = frame_width;
    int height = frame_height;
    if (blur_resolution_ > 0) {
      kavemi::nubrix::AdjustSizeByResolution(blur_resolution_, &width, &height);
    } else if (blur_scale_ > 0) {
      kavemi::nubrix::AdjustSizeByScale(blur_scale_, &width, &height);
    } else {
      width = static_cast<int>(mask->extent().width);
      height = static_cast<int>(mask->extent().height);
    }

    // All three passes are recorded into one batch built from a resource holder of the pool.
    ASSIGN_OR_RETURN(auto holder,
                     orvanta::AllocateResourceHolder(*service_, *pool_));
    orvanta::VulkanBatch batch(service_->GetContext(), std::move(holder));
    ASSIGN_OR_RETURN(VulkanShaderTaskHandler horizontal,
                     horizontal_pipeline_.CreateTask(batch));
    ASSIGN_OR_RETURN(VulkanShaderTaskHandler vertical,
                     vertical_pipeline_.CreateTask(batch));
    ASSIGN_OR_RETURN(VulkanShaderTaskHandler blend,
                     blend_pipeline_.CreateTask(batch));

    const vk::ImageUsageFlags blur_usage =
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
    // Two intermediate images at blur size: blur_a takes the horizontal result and blur_b the
    // vertical one. Each is both sampled and written as storage.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanImage> blur_a,
        service_->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                              blur_usage, width, height, image->format()));
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanImage> blur_b,
        service_->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                              blur_usage, width, height, image->format()));
    // The output keeps the frame's size and also allows transfers from it.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanImage> output,
        service_->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                              blur_usage | vk::ImageUsageFlagBits::eTransferSrc,
                              frame_width, frame_height, image->format()));

    // The bindings form the chain frame to blur_a to blur_b, and the blend reads the frame, the
    // mask and blur_b. The names must match the shader declarations found by reflection.
    RETURN_IF_ERROR(horizontal.SetInput("image", image));
    RETURN_IF_ERROR(horizontal.SetInput("mask", mask));
    RETURN_IF_ERROR(horizontal.SetOutput("out_image", blur_a));
    RETURN_IF_ERROR(vertical.SetInput("image", blur_a));
    RETURN_IF_ERROR(vertical.SetInput("mask", mask));
    RETURN_IF_ERROR(vertical.SetOutput("out_image", blur_b));
    RETURN_IF_ERROR(blend.SetInput("image", image));
    RETURN_IF_ERROR(blend.SetInput("mask", mask));
    RETURN_IF_ERROR(blend.SetInput("blur", blur_b));
    RETURN_IF_ERROR(blend.SetOutput("out_image", output));

    // The member struct is filled for the horizontal pass, then rewritten for the vertical pass
    // after the horizontal SetPushConstants call. A width of 32 gives a delta of (0.03125, 0).
    blur_push_constants_.resolution[0] = static_cast<uint32_t>(width);
    blur_push_constants_.resolution[1] = static_cast<uint32_t>(height);
    blur_push_constants_.delta[0] = 1.0f / static_cast<float>(width);
    blur_push_constants_.delta[1] = 0.0f;
    RETURN_IF_ERROR(horizontal.SetPushConstants(&blur_push_constants_,
                                                BlurPushConstantsSize()));
    blur_push_constants_.delta[0] = 0.0f;
    blur_push_constants_.delta[1] = 1.0f / static_cast<float>(height);
    RETURN_IF_ERROR(vertical.SetPushConstants(&blur_push_constants_,
                                              BlurPushConstantsSize()));
    // The blend runs at frame size, not at blur size.
    const BlendPushConstants blend_push_constants = {
        {static_cast<uint32_t>(frame_width),
         static_cast<uint32_t>(frame_height)},
        k00_};
    RETURN_IF_ERROR(blend.SetPushConstants(&blend_push_constants,
                                           sizeof(blend_push_constants)));

    // Both blur passes use the same group counts over the blur size; the blend counts over the
    // frame size.
    const uint32_t blur_groups_x =
        WorkGroupCount(static_cast<uint32_t>(width), kWorkGroupSize);
    const uint32_t blur_groups_y =
        WorkGroupCount(static_cast<uint32_t>(height), kWorkGroupSize);
    // Submitted in this order because the vertical pass reads blur_a from the horizontal pass and
    // the blend reads blur_b.
    RETURN_IF_ERROR(
        horizontal.FinalizeDispatchAndSubmit(blur_groups_x, blur_groups_y, 1));
    RETURN_IF_ERROR(
        vertical.FinalizeDispatchAndSubmit(blur_groups_x, blur_groups_y, 1));
    RETURN_IF_ERROR(blend.FinalizeDispatchAndSubmit(
        WorkGroupCount(static_cast<uint32_t>(frame_width), kWorkGroupSize),
        WorkGroupCount(static_cast<uint32_t>(frame_height), kWorkGroupSize),
        1));
    kOutput(cc).Send(std::move(output));
    return absl::OkStatus();
  }

  absl::Status Close(orvanta::CalculatorContext*) override {
    ReleaseEffectPool(service_, pool_);
    return absl::OkStatus();
  }

 private:
  // Must equal the work group size given to the shaders as specialization constants.
  static constexpr uint32_t kWorkGroupSize = 8;
  // A present blur_scale must be greater.
  static constexpr float kMinScale = 0.05f;

  // Bytes sent per blur pass are 16 header bytes plus 4 per tap; radius 8 gives 16 + 36 = 52
  // bytes.
  uint32_t BlurPushConstantsSize() const {
    return static_cast<uint32_t>(offsetof(BlurPushConstants, kernel) +
                                 sizeof(float) * kernel_size_);
  }

  BackgroundBlurCalculatorOptions options_;
  // A negative value means unset, since Process only tests for a value greater than 0.
  float blur_scale_ = -1.0f;
  int32_t blur_resolution_ = -1;
  // Set to radius + 1 in Open; it is 0 until then.
  int32_t kernel_size_ = 0;
  float k00_ = 0.0f;
  BlurPushConstants blur_push_constants_ = {};
  orvanta::VulkanService* service_ = nullptr;
  // Destroyed after the pool, which waits for the GPU work using them.
  vk::UniqueSampler sampler_;
  VulkanComputePipelineWithReflection horizontal_pipeline_;
  VulkanComputePipelineWithReflection vertical_pipeline_;
  VulkanComputePipelineWithReflection blend_pipeline_;
  // Declared last, so it is destroyed first, before the pipelines and the sampler.
  std::unique_ptr<orvanta::VulkanTaskResourcePool> pool_;
};
ORV_REGISTER_NODE(BackgroundBlurVulkanCalculator);

}  // namespace hobrim_vandrix
