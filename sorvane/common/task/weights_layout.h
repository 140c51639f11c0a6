#ifndef SORVANE_COMMON_TASK_WEIGHTS_LAYOUT_H_
#define SORVANE_COMMON_TASK_WEIGHTS_LAYOUT_H_

// The orders in which convolution-like kernels read their weights, and the
// sizes of the GPU objects that hold them. Notation: the weights are OHWI
// {O, H, W, I}; a slice is 4 channels (Os = ceil(O / 4), Is = ceil(I / 4));
// g is the output group size and Og = ceil(Os / g); within a slice o4 and i4
// pick the channel; a spatial position is y * W + x. Channels a layout adds
// for alignment hold a pad value.

#include <cstdint>
#include <vector>

#include "sorvane/common/data_type.h"
#include "sorvane/common/shape.h"

namespace sorvane {

// ceil(n / d) for a non-negative n and a positive d.
inline int64_t DivideRoundUp(int64_t n, int64_t d) { return (n + d - 1) / d; }

// Element orders, outermost first. "I4O4" stores a 4x4 block as four runs of
// the 4 output channels, one run per input channel (kernels multiply and
// add); "O4I4" one run of the 4 input channels per output channel (kernels
// take dot products). The values are serialized.
enum class WeightsLayout : int32_t {
  kUnknown = 0,
  // Output group, y, x, input slice, output slice in group, i4, o4.
  kOSpatialIOGroupI4O4 = 1,
  // Output group, y, x, input slice, output slice in group, o4, i4.
  kOSpatialIOGroupO4I4 = 2,
  // y, x, output group, input slice, output slice in group, i4, o4.
  kSpatialOIOGroupI4O4 = 3,
  // y, x, output group, input slice, output slice in group, o4, i4.
  kSpatialOIOGroupO4I4 = 4,
  // As kOSpatialIOGroupI4O4 with 8-channel slices and 8x8 blocks; a group
  // is g slices of 8 output channels.
  kOSpatialIOGroupI8O8 = 5,
  // Output slice, input slice, remapped position, i4, o4.
  kOICustomSpatialI4O4 = 6,
  // Output slice, input slice, remapped position, o4, i4.
  kOICustomSpatialO4I4 = 7,
  // Four textures, one per i4; row (y * W + x) * Is + input slice, column
  // output group * g + output slice in group, texel o4.
  k2DI4SpatialIOOGroupO4 = 8,
  // Four textures, one per o4; rows and columns as above, texel i4.
  k2DO4SpatialIOOGroupI4 = 9,
  // One texture for 1x1 weights: row input slice * Og + output group,
  // column (output slice in group) * 4 + i4, texel o4.
  k2DSpatialIOOGroupI4O4 = 10,
};

// Layouts 1, 3, 6, 8 and 10.
bool IsI4O4(WeightsLayout layout);

// The layout a kernel wants its weights in. A value.
struct WeightsDescription {
  // Layouts 1, 3, 6, 8 and 10.
  bool IsI4O4() const { return sorvane::IsI4O4(layout); }
  // `output_group_size` for the layouts that group output slices (1 to 5
  // and 8 to 10), else 1.
  int GetOutputGroupSize() const;
  // False for the texture layouts 8, 9 and 10.
  bool IsLinearLayout() const;

  // Equal type, layout and GetOutputGroupSize and, for layouts 6 and 7 only,
  // equal remaps: convolutions sharing one weights tensor then share one
  // re-laid copy.
  friend bool operator==(const WeightsDescription& a,
                         const WeightsDescription& b);
  friend bool operator!=(const WeightsDescription& a,
                         const WeightsDescription& b) {
    return !(a == b);
  }

  // float16 or float32 for float weights, uint8 (or int8) for bytes.
  DataType type = DataType::UNKNOWN;
  WeightsLayout layout = WeightsLayout::kUnknown;
  int output_group_size = 1;
  // Layouts 6 and 7: entry p is the kernel position y * W + x stored at
  // position p; H * W entries, each in [0, H * W).
  std::vector<int> spatial_remap;
};

// Elements (not bytes) the layout stores for weights of `shape`: padded to
// whole slices and whole output groups. -1 for layout 0, an unknown layout
// and a group size below 1 where one is used. Layouts 6 and 7 count the
// remap's entries, layout 10 no spatial positions.
int64_t GetTotalElementsCountForLayout(const WeightsDescription& desc,
                                       const OHWDI& shape);
int64_t GetTotalElementsCountForLayout(const WeightsDescription& desc,
                                       const OHWI& shape);

// Texels of each texture of a texture layout: layouts 8 and 9 (g * Og,
// Is * H * W * D) for each of their four textures, layout 10 (4 * g,
// Is * Og); (0, 0) for the linear layouts and a group size below 1.
struct Resource2dSize {
  int64_t width = 0;
  int64_t height = 0;
};
Resource2dSize Get2dResourceSize(const WeightsDescription& desc,
                                 const OHWDI& shape);
Resource2dSize Get2dResourceSize(const WeightsDescription& desc,
                                 const OHWI& shape);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_WEIGHTS_LAYOUT_H_
