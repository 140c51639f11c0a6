/*
 * Implements the pass-through effect kind. Creation succeeds without building an effect, every
 * configuration change counts as on-the-fly, and an update changes nothing and returns OK.
 */
#include "effects_pipeline/effects/no_effect.h"

namespace quelvin_no_effect {

absl::StatusOr<std::shared_ptr<ombrix::effect::Effect>>
NoEffect::CreateOmbrixEffect(const quelvin::EffectsConfig&) const {
  return std::shared_ptr<ombrix::effect::Effect>();
}

bool NoEffect::SupportsOnTheFlyConfigChange(
    const quelvin::EffectsConfig&, const quelvin::EffectsConfig&) const {
  return true;
}

absl::Status NoEffect::UpdateOmbrixEffect(const quelvin::EffectsConfig&,
                                          ombrix::effect::Effect*) const {
  return absl::OkStatus();
}

}  // namespace quelvin_no_effect
