/*
 * Counts the floating-point operations of convolution-family kernels at two per multiply-add. Each
 * count is the product of the output or input positions and the weight taps. Spatial widens the
 * batch before multiplying, so every later product runs in int64; for example, 1x2048x2048
 * positions times 1024 channels equals 2^32, which would overflow int.
 */
#include "sorvane/common/task/flops.h"

#include <cstdint>

namespace sorvane {
namespace {

// Each component widened with its sign before multiplying.
int64_t Spatial(const BHWC& shape) {
  return static_cast<int64_t>(shape.b) * shape.h * shape.w;
}

}  // namespace

uint64_t GetConvolutionFlops(const BHWC& dst_shape, const OHWI& weights_shape) {
  return 2 * Spatial(dst_shape) * dst_shape.c *
         static_cast<int64_t>(weights_shape.i) * weights_shape.h *
         weights_shape.w;
}

uint64_t GetConvolutionWinograd3x3TileNxNFlops(const BHWC& dst_shape,
                                               const OHWI& weights_shape,
                                               int tile_size) {
  const double convolution =
      static_cast<double>(GetConvolutionFlops(dst_shape, weights_shape));
  const double reduction =
      static_cast<double>((tile_size - 2) * (tile_size - 2)) * 9.0 /
      static_cast<double>(tile_size * tile_size);
  // With a tile of 4 the divisor is 2 * 2 * 9 / 16 = 2.25, so 900 convolution flops become 400.
  return static_cast<uint64_t>(convolution / reduction);
}

uint64_t GetConvolutionTransposedFlops(const BHWC& src_shape,
                                       const OHWI& weights_shape) {
  return 2 * Spatial(src_shape) * weights_shape.o *
         static_cast<int64_t>(weights_shape.i) * weights_shape.h *
         weights_shape.w;
}

uint64_t GetDepthwiseConvolutionFlops(const BHWC& dst_shape,
                                      const OHWI& weights_shape) {
  return 2 * Spatial(dst_shape) * dst_shape.c *
         static_cast<int64_t>(weights_shape.h) * weights_shape.w;
}

uint64_t GetFullyConnectedFlops(const BHWC& dst_shape,
                                const OHWI& weights_shape) {
  return 2 * Spatial(dst_shape) * dst_shape.c *
         static_cast<int64_t>(weights_shape.i);
}

}  // namespace sorvane
