#ifndef CALCULATORS_TENSOR_TENSOR_CONVERTER_GPU_H_
#define CALCULATORS_TENSOR_TENSOR_CONVERTER_GPU_H_

#include "framework/formats/tensor.h"
#include "gpu/gpu_buffer.h"

namespace orvanta {

// Turns GPU buffers of one size into float32 tensors {1, height, width, C}
// on the GPU. Call with the GL context current, destruction included.
class TensorConverterGpu {
 public:
  virtual ~TensorConverterGpu() = default;
  virtual Tensor Convert(const GpuBuffer& input) = 0;
};

}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_TENSOR_CONVERTER_GPU_H_
