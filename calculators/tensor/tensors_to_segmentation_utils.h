#ifndef CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_UTILS_H_
#define CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_UTILS_H_

#include <tuple>
#include <vector>

#include "absl/status/statusor.h"

namespace orvanta::tensors_to_segmentation_utils {

// ceil(size / group_size) for positive sizes.
int NumGroups(int size, int group_size);

bool CanUseGpu();

// (height, width, channels) of a {1, h, w, c} or {h, w, c} tensor.
absl::StatusOr<std::tuple<int, int, int>> GetHwcFromDims(
    const std::vector<int> &dims);

// Draws the full-viewport quad with texture coordinates (0, 0)..(1, 1) on
// attributes 0 and 1. Needs a current GL context and a bound program.
void GlRender();

}  // namespace orvanta::tensors_to_segmentation_utils

#endif  // CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_UTILS_H_
