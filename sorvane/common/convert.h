#ifndef SORVANE_COMMON_CONVERT_H_
#define SORVANE_COMMON_CONVERT_H_

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/tensor.h"
#include "sorvane/common/types.h"

namespace sorvane {

// PHWC4 is the layout of tensors in GPU memory: for each batch, slices of
// four channels, each slice a height x width plane of four-channel texels.
// Channels past the tensor's count in the last slice are zero.

// Floats a tensor of `shape` takes in PHWC4.
uint32_t GetElementsSizeForPHWC4(const BHWC& shape);

// `in` (BHWC order, shape.DimensionsProduct() floats) into `out`
// (GetElementsSizeForPHWC4(shape) floats). InvalidArgument when a size
// differs; `out` is then untouched.
absl::Status ConvertToPHWC4(absl::Span<const float> in, const BHWC& shape,
                            absl::Span<float> out);
// An HWC constant in PHWC4 (one batch).
std::vector<float> ConvertToPHWC4(const Tensor<HWC, DataType::FLOAT32>& tensor);

// The inverse: padding lanes are dropped.
absl::Status ConvertFromPHWC4(absl::Span<const float> in, const BHWC& shape,
                              absl::Span<float> out);

// Weight layouts of the Vulkan delegate's node shaders. Floats past the
// tensor's channels are zero; a tensor whose data is too short for its
// shape gives zeros, never a read past its end, and data beyond the shape's
// count is ignored.

// Convolution weights as vec4s, outermost first: output slice, kernel row,
// kernel column, input slice, output channel in the slice; the vec4 holds
// the four input channels of the slice.
std::vector<float> ConvertToPHWO4I4(
    const Tensor<OHWI, DataType::FLOAT32>& tensor);
// The same with the kernel mirrored: position (y, x) holds the weights of
// (h - 1 - y, w - 1 - x), as a transposed convolution gathers them.
std::vector<float> ConvertToPHWO4I4Transposed(
    const Tensor<OHWI, DataType::FLOAT32>& tensor);
// The vec4 grid of that layout: (4 * input slices, h * w, output slices).
Vec3<uint32_t> Get3DSizeForPHWO4I4(const OHWI& shape);

// Depthwise weights (o the channel multiplier, i the input channels) as
// vec4s: output slice, kernel row, kernel column; output channel c takes
// weight (c mod o, y, x, c / o).
std::vector<float> ConvertToPIOHW4(
    const Tensor<OHWI, DataType::FLOAT32>& tensor);

}  // namespace sorvane

#endif  // SORVANE_COMMON_CONVERT_H_
