#ifndef SORVANE_COMMON_TASK_FLOPS_H_
#define SORVANE_COMMON_TASK_FLOPS_H_

// Floating-point operations of convolution-like kernels, in 64 bits: the
// products of large shapes exceed 32 bits.

#include <cstdint>

#include "sorvane/common/shape.h"

namespace sorvane {

// 2 * B*H*W*C (output) * I*H*W (weights).
uint64_t GetConvolutionFlops(const BHWC& dst_shape, const OHWI& weights_shape);
// The convolution count divided by 9 * (n - 2)^2 / n^2 for tiles of n
// (n > 2).
uint64_t GetConvolutionWinograd3x3TileNxNFlops(const BHWC& dst_shape,
                                               const OHWI& weights_shape,
                                               int tile_size);
// 2 * B*H*W (input) * O*I*H*W (weights).
uint64_t GetConvolutionTransposedFlops(const BHWC& src_shape,
                                       const OHWI& weights_shape);
// 2 * B*H*W*C (output) * H*W (weights).
uint64_t GetDepthwiseConvolutionFlops(const BHWC& dst_shape,
                                      const OHWI& weights_shape);
// 2 * B*H*W*C (output) * I (weights).
uint64_t GetFullyConnectedFlops(const BHWC& dst_shape,
                                const OHWI& weights_shape);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_FLOPS_H_
