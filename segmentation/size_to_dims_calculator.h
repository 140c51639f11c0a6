#ifndef SEGMENTATION_SIZE_TO_DIMS_CALCULATOR_H_
#define SEGMENTATION_SIZE_TO_DIMS_CALCULATOR_H_

#include <array>
#include <utility>

#include "absl/status/status.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"

namespace kavemi::nubrix {

// A (width, height) pair as the {width, height} dimensions the GL scaler
// takes on OUTPUT_DIMENSIONS.
class SizeToDimsCalculator : public orvanta::api2::Node {
 public:
  static constexpr orvanta::api2::Input<std::pair<int, int>> kSize{"SIZE"};
  static constexpr orvanta::api2::Output<std::array<int, 2>> kDims{"DIMS"};
  ORV_NODE_INTERFACE(::kavemi::nubrix::SizeToDimsCalculator, kSize, kDims);

  absl::Status Open(orvanta::CalculatorContext* cc) override;
  absl::Status Process(orvanta::CalculatorContext* cc) override;
};

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_SIZE_TO_DIMS_CALCULATOR_H_
