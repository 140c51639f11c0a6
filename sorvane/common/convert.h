#ifndef SORVANE_COMMON_CONVERT_H_
#define SORVANE_COMMON_CONVERT_H_

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/tensor.h"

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

}  // namespace sorvane

#endif  // SORVANE_COMMON_CONVERT_H_
