#ifndef EFFECTS_PIPELINE_EFFECTS_QUELVIN_EFFECT_H_
#define EFFECTS_PIPELINE_EFFECTS_QUELVIN_EFFECT_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "effect/effect.h"
#include "effects_pipeline/effects/effects_config.h"

namespace quelvin {

// A kind of effect: turns an effects configuration into an effect
// description, and says when and how a running effect absorbs a new one.
class QuelvinEffect {
 public:
  explicit QuelvinEffect(absl::string_view caching_dir)
      : caching_dir_(caching_dir) {}
  virtual ~QuelvinEffect() = default;
  QuelvinEffect(const QuelvinEffect&) = delete;
  QuelvinEffect& operator=(const QuelvinEffect&) = delete;

  virtual absl::StatusOr<std::shared_ptr<ombrix::effect::Effect>>
  CreateOmbrixEffect(const EffectsConfig& effects_config) const = 0;
  // Whether `effect`, built from `previous`, can take `next` through its
  // controls alone.
  virtual bool SupportsOnTheFlyConfigChange(
      const EffectsConfig& previous, const EffectsConfig& next) const = 0;
  // Applies `effects_config` to the controls of `effect` (borrowed).
  virtual absl::Status UpdateOmbrixEffect(
      const EffectsConfig& effects_config,
      ombrix::effect::Effect* effect) const = 0;

 protected:
  // Where graphs may cache compiled GPU programs; fixed per pipeline.
  const std::string caching_dir_;
};

}  // namespace quelvin

#endif  // EFFECTS_PIPELINE_EFFECTS_QUELVIN_EFFECT_H_
