#ifndef SORVANE_COMMON_TASKS_WEIGHTS_UPLOAD_H_
#define SORVANE_COMMON_TASKS_WEIGHTS_UPLOAD_H_

// What the convolution kernels share when they upload constant weights and
// biases.

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/arguments.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tensor.h"

namespace sorvane {

// InvalidArgument unless the weights have positive dimensions and their
// data fills their shape (a spare tail is allowed).
template <DataType T>
absl::Status CheckWeightsTensor(const Tensor<OHWI, T>& weights) {
  const OHWI& s = weights.shape;
  if (s.o < 1 || s.h < 1 || s.w < 1 || s.i < 1 ||
      static_cast<uint64_t>(s.DimensionsProduct()) > weights.data.size()) {
    return absl::InvalidArgumentError(
        "The weights need positive dimensions and data that fills them");
  }
  return absl::OkStatus();
}

// The bias as a kernel reads it: at least `length` values, zeros past the
// model's own.
Tensor<Linear, DataType::FLOAT32> PaddedBias(
    const Tensor<Linear, DataType::FLOAT32>& bias, int length);

// Buffer sizes are 32-bit: InvalidArgument past 2^31 - 1 bytes.
absl::Status CheckBufferBytes(int64_t bytes);

// ResourceExhausted for a 2D texture past the GPU's limits.
absl::Status CheckTexture2dSize(const GpuInfo& gpu_info, int64_t width,
                                int64_t height);

// Re-lays weights for `desc` into a zeroed byte array of the layout's size:
// float weights as the description's type, int8 ones as bytes shifted by
// 128 (padding 128). Refuses what the re-layout and CheckBufferBytes refuse.
absl::StatusOr<std::vector<uint8_t>> RelayWeights(
    const Tensor<OHWI, DataType::FLOAT32>& weights,
    const WeightsDescription& desc);
absl::StatusOr<std::vector<uint8_t>> RelayWeightsInt8AsUint8(
    const Tensor<OHWI, DataType::INT8>& weights,
    const WeightsDescription& desc);

// Adds re-laid weights to `args`: a linear layout as one buffer "weights"
// of 16-value elements (float types) or of 4 uint32 words (bytes); layouts
// 8 and 9 as textures "weights0" to "weights3", quarter t of the bytes in
// texture t. Refuses textures the GPU cannot hold.
absl::Status AddWeightsObjects(const GpuInfo& gpu_info,
                               const WeightsDescription& desc,
                               const OHWI& shape, std::vector<uint8_t> bytes,
                               Arguments* args);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_WEIGHTS_UPLOAD_H_
