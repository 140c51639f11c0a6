#ifndef EFFECTS_PIPELINE_EFFECTS_EFFECTS_LIBRARY_H_
#define EFFECTS_PIPELINE_EFFECTS_EFFECTS_LIBRARY_H_

#include <memory>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "effect/effect.h"
#include "effects_pipeline/effects/effects_config.h"
#include "effects_pipeline/effects/quelvin_effect.h"

namespace orvanta {
class VulkanService;
}  // namespace orvanta

namespace quelvin {

// Chooses, for each set-effect request, between re-tuning the running effect
// through its controls and building a new one. Keeps no state between calls;
// the running effect lives in the processor and the previous configuration
// in the pipeline. Used from the host's set-effect thread.
class EffectsLibrary {
 public:
  // Both kinds get `caching_dir`. `vulkan_service`: the service the
  // pipeline's graphs get, or null; the combined effect's road choice checks
  // it. Not kept.
  static std::unique_ptr<EffectsLibrary> Create(
      absl::string_view caching_dir, orvanta::VulkanService* vulkan_service);

  // The effect the processor is to run for `next`: `current` itself when it
  // can absorb `next` through its controls (it was built for `previous`),
  // otherwise a new effect whose controls already hold `next`'s values.
  // `current` may be null.
  absl::StatusOr<std::shared_ptr<ombrix::effect::Effect>>
  ReconfigureOrReinitEffect(
      const EffectsConfig& previous, const EffectsConfig& next,
      std::shared_ptr<ombrix::effect::Effect> current) const;

 private:
  EffectsLibrary(std::unique_ptr<QuelvinEffect> no_effect,
                 std::unique_ptr<QuelvinEffect> combined_effect)
      : no_effect_(std::move(no_effect)),
        combined_effect_(std::move(combined_effect)) {}

  // Created with the library and never consulted.
  std::unique_ptr<QuelvinEffect> no_effect_;
  // Serves every request. Declared last, so destroyed first.
  std::unique_ptr<QuelvinEffect> combined_effect_;
};

}  // namespace quelvin

#endif  // EFFECTS_PIPELINE_EFFECTS_EFFECTS_LIBRARY_H_
