#ifndef CALCULATORS_IMAGE_SEGMENTATION_SMOOTHING_CALCULATOR_H_
#define CALCULATORS_IMAGE_SEGMENTATION_SMOOTHING_CALCULATOR_H_

#include "framework/api2/builder.h"
#include "framework/formats/image.h"

namespace orvanta {

// One pixel of the smoothing blend: `current` moves toward `previous` by
// `ratio` times its uncertainty. Evaluated with explicit fused multiply-adds
// so that the result does not depend on the compiler's contraction.
float SmoothMaskValue(float current, float previous, float ratio);

namespace api2 {
namespace builder {

// Adds a "SegmentationSmoothingCalculator" blending `mask` with
// `previous_mask` and returns its smoothed output.
Source<Image> SmoothSegmentationMask(Source<Image> mask,
                                     Source<Image> previous_mask,
                                     float combine_with_previous_ratio,
                                     Graph& graph);

}  // namespace builder
}  // namespace api2
}  // namespace orvanta

#endif  // CALCULATORS_IMAGE_SEGMENTATION_SMOOTHING_CALCULATOR_H_
