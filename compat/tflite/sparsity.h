#ifndef COMPAT_TFLITE_SPARSITY_H_
#define COMPAT_TFLITE_SPARSITY_H_

// Decoding of the runtime's sparse tensor encoding (traversal order, block
// map and per-level dense or CSR metadata) into dense row-major data, and
// per-channel dequantisation of constants.

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "compat/tflite/c_api.h"

namespace tflite {

// Expands `num_values` stored values of a tensor of `dense_shape` encoded by
// `sparsity` into `dense` (zeros elsewhere). Every index is checked against
// the shape and the stored values; a malformed encoding is an
// InvalidArgument error.
template <typename T>
absl::Status DensifySparseTensor(const TfLiteSparsity& sparsity,
                                 const std::vector<int>& dense_shape,
                                 const T* values, int64_t num_values,
                                 std::vector<T>* dense);

// dense[i] = scale[c] * (q[i] - zero_point[c]), c being i's coordinate
// along `quantized_dimension` of `dims`. One zero point serves all
// channels.
template <typename Q>
absl::Status PerChannelDequantize(const TfLiteAffineQuantization& params,
                                  const std::vector<int>& dims, const Q* q,
                                  float* out);

}  // namespace tflite

#endif  // COMPAT_TFLITE_SPARSITY_H_
