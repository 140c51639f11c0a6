#ifndef EFFECTS_PIPELINE_EFFECTS_COMBINED_GPU_EFFECT_H_
#define EFFECTS_PIPELINE_EFFECTS_COMBINED_GPU_EFFECT_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "effect/effect.h"
#include "effects_pipeline/effects/effects_config.h"
#include "effects_pipeline/effects/quelvin_effect.h"
#include "effects_pipeline/utils/resource_loader.h"

namespace orvanta {
class VulkanService;
}  // namespace orvanta

namespace quelvin {

// Blur, background replacement and relighting in one graph expanded from the
// embedded template, each stage switched at run time by a control input.
// Stateless after construction; calls come from the host's set-effect thread.
class CombinedGpuEffect : public QuelvinEffect {
 public:
  // The subgraph that serves the Vulkan segmentation road.
  static constexpr absl::string_view kVulkanSegmentationSubgraph =
      "PelkarVulkanSegmentationSubgraph";

  // `vulkan_segmentation`: OK when graphs can run the Vulkan segmentation
  // road (see IsVulkanSegmentationAvailable), otherwise why not; without it,
  // model types that would take that road take the GL road or fail.
  // `user_image_dir`: the one directory, ending in "/", under which user
  // supplied background images may lie.
  CombinedGpuEffect(absl::string_view caching_dir,
                    absl::Status vulkan_segmentation,
                    absl::string_view user_image_dir = kUserResourceDir);

  // The road needs the pipeline's Vulkan service, the registered
  // kVulkanSegmentationSubgraph and "PelkarInferenceCalculator", and embedded
  // stored models this service's device can restore; the status says which
  // is missing. Checks the models without making any device object.
  static absl::Status IsVulkanSegmentationAvailable(
      orvanta::VulkanService* service);

  // Test seam: the stored-model check IsVulkanSegmentationAvailable runs
  // (PelkarModel::CheckSerializedModel by default; null restores it).
  using StoredModelCheck = std::function<absl::Status(
      orvanta::VulkanService&, absl::Span<const uint8_t>)>;
  static void SetStoredModelCheckForTesting(StoredModelCheck check);

  // A new effect whose controls still hold their defaults.
  absl::StatusOr<std::shared_ptr<ombrix::effect::Effect>> CreateOmbrixEffect(
      const EffectsConfig& effects_config) const override;
  bool SupportsOnTheFlyConfigChange(const EffectsConfig& previous,
                                    const EffectsConfig& next) const override;
  absl::Status UpdateOmbrixEffect(
      const EffectsConfig& effects_config,
      ombrix::effect::Effect* effect) const override;

 private:
  const absl::Status vulkan_segmentation_;
  const std::string user_image_dir_;
};

}  // namespace quelvin

#endif  // EFFECTS_PIPELINE_EFFECTS_COMBINED_GPU_EFFECT_H_
