/*
 * Copies each SIZE pair (width, height) into a DIMS array {width, height}. The zero offset set in
 * Open tells the framework that each output keeps its input's timestamp.
 */
#include "segmentation/size_to_dims_calculator.h"

#include "framework/calculator_context.h"
#include "framework/timestamp.h"

namespace kavemi::nubrix {

absl::Status SizeToDimsCalculator::Open(orvanta::CalculatorContext* cc) {
  cc->SetOffset(orvanta::TimestampDiff(0));
  return absl::OkStatus();
}

absl::Status SizeToDimsCalculator::Process(orvanta::CalculatorContext* cc) {
  const std::pair<int, int>& size = *kSize(cc);
  kDims(cc).Send(std::array<int, 2>{size.first, size.second});
  return absl::OkStatus();
}

ORV_REGISTER_NODE(SizeToDimsCalculator);

}  // namespace kavemi::nubrix
