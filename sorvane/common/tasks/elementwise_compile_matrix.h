#ifndef SORVANE_COMMON_TASKS_ELEMENTWISE_COMPILE_MATRIX_H_
#define SORVANE_COMMON_TASKS_ELEMENTWISE_COMPILE_MATRIX_H_

// Compiling kernels for real, as GLSL 4.50 for Vulkan (shaderc and SPIR-V
// validation) and, outside explicit halves and image buffers, as GLSL ES
// 3.10 on llvmpipe; and the elementwise kernels in every form. The other
// kernel families' compile tests use the same helpers.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane {

// A kernel for one definition, whose sources and destinations have these
// shapes (sources first).
struct CompileKernel {
  using Factory = std::function<absl::StatusOr<GPUOperation>(
      const GpuInfo&, const OperationDef&)>;
  std::string name;
  std::vector<BHWC> sources;
  std::vector<BHWC> destinations;
  Factory make;
};

struct CompileVariant {
  CalculationsPrecision precision;
  bool explicit_fp16;
  const char* name;
};

// F32, F32_F16, explicit F16 and packed F16.
const std::vector<CompileVariant>& CompileVariants();

// The groups: every one-input type, plain and broadcast; every two-operand
// type with float, int and uint scalars on either side; with linear and HWC
// constants on either side, and a broadcast constant; with two tensors,
// plain and broadcast; and ReLU, PReLU, add, cast, fake quantisation, the
// resampler and LSTM.
enum class KernelGroup {
  kOneInput,
  kScalarConstants,
  kTensorConstants,
  kTwoTensors,
  kOthers
};
std::vector<CompileKernel> CompileKernels(KernelGroup group);

// A kernel of a class of its own as the operation it compiles to: the
// class's own methods act at run time only.
template <typename T>
absl::StatusOr<GPUOperation> AsOperation(absl::StatusOr<T> op) {
  if (!op.ok()) return op.status();
  return GPUOperation(std::move(*op));
}
template <typename T>
absl::StatusOr<GPUOperation> AsOperation(T op) {
  return GPUOperation(std::move(op));
}

// Compiles `kernel` on `storage` at `variant` for Vulkan, and links it on
// GLES through `probe` where that applies; failures are test failures.
// `layout` is the tensors' (HWC: without a batch axis). The kernel is made
// for the vendor a `device` name describes (empty: an unknown one).
void CompileForEveryApi(const CompileKernel& kernel, TensorStorageType storage,
                        const CompileVariant& variant,
                        testing::GlslProbe* probe, Layout layout = Layout::BHWC,
                        const std::string& device = "");

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_ELEMENTWISE_COMPILE_MATRIX_H_
