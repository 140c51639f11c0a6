#ifndef RELIGHTING_ENVIRONMENT_LIGHT_ESTIMATOR_CALCULATOR_H_
#define RELIGHTING_ENVIRONMENT_LIGHT_ESTIMATOR_CALCULATOR_H_

#include "framework/api2/node.h"

namespace lumora {

// The scene light from a face in a CPU image: IMAGEFRAME (ImageFrame) and
// NORM_RECT (the face, normalized) in; HDR_PROBE_IMAGE (the 32 x 32 light
// probe) and DOMINANT_LIGHT_SIDE (DominantLightSide) out, both optional.
// A subgraph: the face squared, cropped and scaled to 256 x 256, run through
// the environment-light model on the CPU.
class EnvironmentLightEstimatorCalculator : public orvanta::api2::NodeIntf {
 public:
  static constexpr char kCalculatorName[] =
      "EnvironmentLightEstimatorCalculator";
  static constexpr char kImageFrameTag[] = "IMAGEFRAME";
  static constexpr char kNormRectTag[] = "NORM_RECT";
  static constexpr char kProbeTag[] = "HDR_PROBE_IMAGE";
  static constexpr char kDominantLightSideTag[] = "DOMINANT_LIGHT_SIDE";
};

}  // namespace lumora

#endif  // RELIGHTING_ENVIRONMENT_LIGHT_ESTIMATOR_CALCULATOR_H_
