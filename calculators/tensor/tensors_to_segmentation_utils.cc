/*
 * Small helpers shared by the calculator and both converters: compute-group counts, the
 * GPU-availability flag, shape parsing into height, width and channels, and drawing the
 * full-viewport quad.
 */
#include "calculators/tensor/tensors_to_segmentation_utils.h"

#include <tuple>
#include <vector>

#include "calculators/image/gl_quad.h"
#include "gpu/shader_util.h"
#include "util/task/status_macros.h"

namespace orvanta::tensors_to_segmentation_utils {

// Rounds up, so NumGroups(250, 8) = 257 / 8 = 32.
int NumGroups(int size, int group_size) {
  return (size + group_size - 1) / group_size;
}

bool CanUseGpu() { return true; }

absl::StatusOr<std::tuple<int, int, int>> GetHwcFromDims(
    const std::vector<int> &dims) {
  // Rank-3 shapes are read directly as height, width, channels.
  if (dims.size() == 3) {
    return std::make_tuple(dims[0], dims[1], dims[2]);
  }
  if (dims.size() == 4) {
    // BHWC, one batch only.
    RET_CHECK_EQ(dims[0], 1) << "Expected batch to be 1 for BHWC heatmap";
    return std::make_tuple(dims[1], dims[2], dims[3]);
  }
  // Any other rank fails, with the rank in the message. For example, {144, 256} fails with "...
  // tensor 2".
  RET_CHECK_FAIL() << "Invalid shape for segmentation tensor " << dims.size();
}

void GlRender() { DrawQuad(kavemi::kBasicTextureVertices); }

}  // namespace orvanta::tensors_to_segmentation_utils
