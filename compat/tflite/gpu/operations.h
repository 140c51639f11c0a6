#ifndef COMPAT_TFLITE_GPU_OPERATIONS_H_
#define COMPAT_TFLITE_GPU_OPERATIONS_H_

// The TFLite GPU names of the engine's types: aliases, one type under two
// names.

#include "sorvane/common/operations.h"

namespace tflite {
namespace gpu {

using ::sorvane::ElementwiseAttributes;
using ::sorvane::OperationType;
using ::sorvane::OperationTypeFromString;
using ::sorvane::PReLUAttributes;
using ::sorvane::QuantizeAndDequantizeAttributes;
using ::sorvane::ReLUAttributes;
using ::sorvane::Tensor;
using ::sorvane::TensorOrScalar;
using ::sorvane::ToString;
// The weight-carrying operations and concatenation.
using ::sorvane::ConcatAttributes;
using ::sorvane::Convolution2DAttributes;
using ::sorvane::ConvolutionTransposedAttributes;
using ::sorvane::DepthwiseConvolution2DAttributes;
using ::sorvane::FullyConnectedAttributes;

}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_OPERATIONS_H_
