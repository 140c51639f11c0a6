/*
 * Creates the library with a no-effect and a combined GPU effect, the latter told whether Vulkan
 * segmentation is available, and answers each set-effect request from the combined effect. A
 * request either re-tunes the running effect through its controls or builds a new effect, then
 * applies the request's control values to it before returning it.
 */
#include "effects_pipeline/effects/effects_library.h"

#include <utility>

#include "effects_pipeline/effects/combined_gpu_effect.h"
#include "effects_pipeline/effects/no_effect.h"
#include "util/task/status_macros.h"

namespace quelvin {

std::unique_ptr<EffectsLibrary> EffectsLibrary::Create(
    absl::string_view caching_dir, orvanta::VulkanService* vulkan_service) {
  return std::unique_ptr<EffectsLibrary>(new EffectsLibrary(
      std::make_unique<quelvin_no_effect::NoEffect>(caching_dir),
      std::make_unique<CombinedGpuEffect>(
          caching_dir,
          CombinedGpuEffect::IsVulkanSegmentationAvailable(vulkan_service))));
}

absl::StatusOr<std::shared_ptr<ombrix::effect::Effect>>
EffectsLibrary::ReconfigureOrReinitEffect(
    const EffectsConfig& previous, const EffectsConfig& next,
    std::shared_ptr<ombrix::effect::Effect> current) const {
  // A null `current` always rebuilds, even when `previous` and `next` are equal; a failed update
  // on the re-tune path is returned as is.
  if (current != nullptr &&
      combined_effect_->SupportsOnTheFlyConfigChange(previous, next)) {
    RETURN_IF_ERROR(combined_effect_->UpdateOmbrixEffect(next, current.get()));
    return current;
  }
  // Build and control values come from one copy, so they agree.
  const EffectsConfig config = next;
  ASSIGN_OR_RETURN(std::shared_ptr<ombrix::effect::Effect> effect,
                   combined_effect_->CreateOmbrixEffect(config));
  // A fresh effect's controls start from its own defaults, so they are set before it is returned;
  // on failure the new effect is dropped and the caller gets only the error.
  RETURN_IF_ERROR(combined_effect_->UpdateOmbrixEffect(config, effect.get()));
  return effect;
}

}  // namespace quelvin
