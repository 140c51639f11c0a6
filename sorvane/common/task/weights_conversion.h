#ifndef SORVANE_COMMON_TASK_WEIGHTS_CONVERSION_H_
#define SORVANE_COMMON_TASK_WEIGHTS_CONVERSION_H_

// The CPU re-layout of OHWI weights into the orders of WeightsLayout. Runs
// once per model build, when a kernel uploads its constant weights. Every
// function writes into caller memory and keeps no state; a refusal writes
// nothing.

#include <array>
#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tensor.h"
#include "sorvane/common/types.h"

namespace sorvane {

// Writes `weights` in the description's layout into `destination`: float32
// values for type float32, float16 for float16, pad 0. Refused
// (InvalidArgument) without writing: another type, layout 0 or an unknown
// one, a group size below 1, a destination smaller than
// GetTotalElementsCountForLayout elements of the type, weights with fewer
// values than their shape, a remap of layouts 6 and 7 that does not hold
// H * W positions in [0, H * W), and layout 10 for more than one kernel
// position or a group size that does not divide Os (its rows would then not
// match its sizes).
absl::Status RearrangeWeights(const Tensor<OHWI, DataType::FLOAT32>& weights,
                              const WeightsDescription& desc,
                              absl::Span<uint8_t> destination);
// The same for bytes, whose description's type must be uint8 or int8; the
// padding holds `pad`.
absl::Status RearrangeWeights(const Tensor<OHWI, DataType::UINT8>& weights,
                              const WeightsDescription& desc,
                              absl::Span<uint8_t> destination, uint8_t pad);
// Signed bytes stored as (value + offset) mod 256, padding the low byte of
// `pad`. Offset 128 with pad 128 maps -128..127 onto 0..255 with padding
// that reads as zero once 128 is subtracted.
absl::Status RearrangeWeightsInt8AsUint8(
    const Tensor<OHWI, DataType::INT8>& weights,
    const WeightsDescription& desc, absl::Span<uint8_t> destination,
    int offset, int pad);

// Every value as float16 (nearest, ties to even), followed by 8 zero halves.
std::vector<half> ConvertF32F16(absl::Span<const float> values);

// Building blocks, for float32 weights into float or half and for uint8
// weights into bytes. Each refuses (InvalidArgument, nothing written) a
// group size below 1, a destination too small for its order and weights
// with fewer values than their shape.
//
// Output group over ceil(Os / g), y, x, input slice, output slice in group,
// i4, o4; a partial last group is padding.
template <DataType S, typename T>
absl::Status RearrangeWeightsToOHWIOGroupI4O4(const Tensor<OHWI, S>& weights,
                                              int out_group_size,
                                              absl::Span<T> destination,
                                              T pad);
// The same nesting with 8-channel slices and 8x8 blocks.
template <DataType S, typename T>
absl::Status RearrangeWeightsToOSpatialIOGroupI8O8(
    const Tensor<OHWI, S>& weights, int out_group_size,
    absl::Span<T> destination, T pad);
// Output slice, input slice, position p (reading kernel position
// remap[p]), then i4 and o4 (I4O4) or o4 and i4 (O4I4). The remap must hold
// H * W positions in [0, H * W).
template <DataType S, typename T>
absl::Status RearrangeWeightsToOICustomSpatialI4O4(
    const Tensor<OHWI, S>& weights, const std::vector<int>& spatial_remap,
    absl::Span<T> destination, T pad);
template <DataType S, typename T>
absl::Status RearrangeWeightsToOICustomSpatialO4I4(
    const Tensor<OHWI, S>& weights, const std::vector<int>& spatial_remap,
    absl::Span<T> destination, T pad);

// Pads the flat OHWI `source` of `shape` to whole output groups of
// `out_group_size` slices and whole input slices with `pad`, views it as the
// six axes (output group, output slice in group, o4, position, input slice,
// i4) and writes it so that output axis k is source axis permutation[k].
// Refused: a permutation that is not one of 0 to 5, and the checks above.
template <typename T>
absl::Status Reshape(absl::Span<const T> source, const OHWI& shape,
                     int out_group_size, const std::array<int, 6>& permutation,
                     T pad, absl::Span<T> destination);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_WEIGHTS_CONVERSION_H_
