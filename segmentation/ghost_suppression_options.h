#ifndef SEGMENTATION_GHOST_SUPPRESSION_OPTIONS_H_
#define SEGMENTATION_GHOST_SUPPRESSION_OPTIONS_H_

#include "absl/status/status.h"
#include "segmentation/ghost_suppression_calculator.pb.h"

namespace orvanta {

// Each pass reads 2 radius + 1 texels per pixel, in a loop the GPU runs
// whole.
inline constexpr int kMaxGhostSuppressionSpaceRadius = 64;

// InvalidArgument, naming the option and its value, unless the radius is in
// [0, kMaxGhostSuppressionSpaceRadius] and both thresholds in [0, 1] (a NaN
// threshold would make every output garbage). Both roads' calculators check
// their options with it in Open.
absl::Status CheckGhostSuppressionOptions(
    const kavemi::GhostSuppressionCalculatorOptions& options);

}  // namespace orvanta

#endif  // SEGMENTATION_GHOST_SUPPRESSION_OPTIONS_H_
