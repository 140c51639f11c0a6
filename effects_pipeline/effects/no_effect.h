#ifndef EFFECTS_PIPELINE_EFFECTS_NO_EFFECT_H_
#define EFFECTS_PIPELINE_EFFECTS_NO_EFFECT_H_

#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "effects_pipeline/effects/quelvin_effect.h"

namespace quelvin_no_effect {

// The pass-through kind: builds no effect and accepts every configuration.
class NoEffect : public quelvin::QuelvinEffect {
 public:
  using QuelvinEffect::QuelvinEffect;

  // OK with a null effect.
  absl::StatusOr<std::shared_ptr<ombrix::effect::Effect>> CreateOmbrixEffect(
      const quelvin::EffectsConfig& effects_config) const override;
  bool SupportsOnTheFlyConfigChange(
      const quelvin::EffectsConfig& previous_config,
      const quelvin::EffectsConfig& new_config) const override;
  absl::Status UpdateOmbrixEffect(
      const quelvin::EffectsConfig& effects_config,
      ombrix::effect::Effect* effect) const override;
};

}  // namespace quelvin_no_effect

#endif  // EFFECTS_PIPELINE_EFFECTS_NO_EFFECT_H_
