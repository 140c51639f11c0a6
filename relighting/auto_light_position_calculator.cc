/*
 * Registers the node that turns each dominant light side packet into a horizontal light position.
 */
#include "relighting/auto_light_position_calculator.h"

#include "absl/status/status.h"
#include "framework/calculator_context.h"

namespace lumora {

class AutoLightPositionCalculatorImpl
    : public orvanta::api2::NodeImpl<AutoLightPositionCalculator> {
 public:
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // With no side packet at this timestamp, nothing is sent.
    if (kDominantLightSide(cc).IsEmpty()) return absl::OkStatus();
    const float bias = kBias(cc).IsEmpty() ? kDefaultBias : *kBias(cc);
    float x = 0.5f;
    switch (*kDominantLightSide(cc)) {
      case kLeft:
        // With the default bias 0.35, left gives 0.15 and right gives 0.85; a bias above 0.5
        // leaves [0, 1].
        x = 0.5f - bias;
        break;
      case kRight:
        x = 0.5f + bias;
        break;
      case kCenter:
        // kCenter keeps 0.5 whatever the bias.
        break;
    }
    kPositionX(cc).Send(x);
    return absl::OkStatus();
  }
};

ORV_REGISTER_NODE(AutoLightPositionCalculatorImpl);

}  // namespace lumora
