#ifndef RELIGHTING_DOMINANT_LIGHT_SIDE_CALCULATOR_H_
#define RELIGHTING_DOMINANT_LIGHT_SIDE_CALCULATOR_H_

#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "opencv2/core.hpp"
#include "relighting/dominant_light_side.h"

namespace lumora {

// Reads from a 32 x 32 light probe (three floats per pixel, linear light)
// which half holds more bright pixels (BT.709 luminance above 1): that side,
// or kCenter when the ratio of the counts stays below the breakpoint (the
// RATIO_BREAKPOINT packet of the timestamp, else the option). A probe
// smaller than 32 x 32 or not of three floats is an error.
class DominantLightSideCalculator : public orvanta::api2::NodeIntf {
 public:
  static constexpr orvanta::api2::Input<cv::Mat_<cv::Vec3f>> kHdrProbeImage{
      "HDR_PROBE_IMAGE"};
  static constexpr orvanta::api2::Input<float>::Optional kRatioBreakpoint{
      "RATIO_BREAKPOINT"};
  static constexpr orvanta::api2::Output<DominantLightSide> kDominantLightSide{
      "DOMINANT_LIGHT_SIDE"};
  ORV_NODE_INTERFACE(DominantLightSideCalculator, kHdrProbeImage,
                     kRatioBreakpoint, kDominantLightSide);
};

}  // namespace lumora

#endif  // RELIGHTING_DOMINANT_LIGHT_SIDE_CALCULATOR_H_
