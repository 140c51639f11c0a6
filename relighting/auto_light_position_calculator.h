#ifndef RELIGHTING_AUTO_LIGHT_POSITION_CALCULATOR_H_
#define RELIGHTING_AUTO_LIGHT_POSITION_CALCULATOR_H_

#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "relighting/dominant_light_side.h"

namespace lumora {

// The horizontal position of the virtual light (0.5 is the centre) for the
// dominant light side: moved by the bias (the BIAS packet of the timestamp,
// else kDefaultBias) towards that side, unclamped.
class AutoLightPositionCalculator : public orvanta::api2::NodeIntf {
 public:
  static constexpr orvanta::api2::Input<DominantLightSide> kDominantLightSide{
      "DOMINANT_LIGHT_SIDE"};
  static constexpr orvanta::api2::Input<float>::Optional kBias{"BIAS"};
  static constexpr orvanta::api2::Output<float> kPositionX{"X"};
  static constexpr float kDefaultBias = 0.35f;
  ORV_NODE_INTERFACE(AutoLightPositionCalculator, kDominantLightSide, kBias,
                     kPositionX);
};

}  // namespace lumora

#endif  // RELIGHTING_AUTO_LIGHT_POSITION_CALCULATOR_H_
