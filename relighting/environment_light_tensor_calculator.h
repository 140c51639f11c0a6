#ifndef RELIGHTING_ENVIRONMENT_LIGHT_TENSOR_CALCULATOR_H_
#define RELIGHTING_ENVIRONMENT_LIGHT_TENSOR_CALCULATOR_H_

#include <vector>

#include "compat/tflite/c_api.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "opencv2/core.hpp"

namespace lumora {

// Zeroes every pixel of `probe` whose centre lies on or outside the disc
// inscribed in the image: the visible ball of a mirror-ball probe.
void BallMask(cv::Mat_<cv::Vec3f>& probe);

// Turns the environment-light network's output, 32 x 32 x 3 log radiances
// (row-major, channels innermost), into a high-dynamic-range probe image:
// every value exponentiated, then masked by BallMask. TENSORS (one float32
// tensor [1, 32, 32, 3]) wins over FLOATS (3072 floats); a malformed tensor
// is an error, a FLOATS vector of another size yields nothing.
class EnvironmentLightTensorCalculator : public orvanta::api2::NodeIntf {
 public:
  static constexpr orvanta::api2::Input<std::vector<TfLiteTensor>>::Optional
      kTensors{"TENSORS"};
  static constexpr orvanta::api2::Input<std::vector<float>>::Optional kFloats{
      "FLOATS"};
  static constexpr orvanta::api2::Output<cv::Mat_<cv::Vec3f>> kHdrProbeImage{
      "HDR_PROBE_IMAGE"};
  ORV_NODE_INTERFACE(EnvironmentLightTensorCalculator, kTensors, kFloats,
                     kHdrProbeImage);
};

}  // namespace lumora

#endif  // RELIGHTING_ENVIRONMENT_LIGHT_TENSOR_CALCULATOR_H_
