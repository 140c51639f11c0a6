#ifndef SORVANE_COMMON_TASKS_ELEMENTWISE_H_
#define SORVANE_COMMON_TASKS_ELEMENTWISE_H_

// Elementwise kernels: one run-time input, two operands (a second run-time
// tensor or a constant from the attributes: scalar, per-channel vector or
// HWC tensor) and the broadcast forms of both. The plain forms are
// fragments (ElementwiseDescriptor) that the model builder may fuse into a
// neighbouring kernel; the broadcast forms are kernels of their own.

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {

// The statements that compute `type` of `input` into `output` (4-vectors of
// the precision's type). Native built-ins only on OpenCL Adreno below F32.
// Unimplemented "No one-operand code for operation type <type>." for a type
// without one.
absl::StatusOr<std::string> GetOneInputCode(const GpuInfo& gpu_info,
                                            OperationType op_type,
                                            CalculationsPrecision precision,
                                            const std::string& input,
                                            const std::string& output);

// `result` = `first` op `second` (the operands exchanged with `swap`).
// Comparisons write 1 or 0 of "<result>::scalar_type", which the place of
// the fragment names. Unimplemented "No two-operand code for
// operation type <type>." for a type without one.
absl::StatusOr<std::string> GetTwoInputCode(OperationType op_type,
                                            const std::string& result,
                                            const std::string& first,
                                            const std::string& second,
                                            bool swap);

// The fragment of a two-operand operation whose second operand is the
// attributes' constant, read at the output coordinates. `dst_shape` is the
// output's; a constant that cannot be read there is refused
// (InvalidArgument, naming the extents). An empty descriptor without a
// constant.
absl::StatusOr<ElementwiseDescriptor> CreateElementwiseDesc(
    const GpuInfo& gpu_info, const OperationDef& definition,
    OperationType op_type, const ElementwiseAttributes& attr,
    const BHWC& dst_shape);

// One read of tensor argument "$0" into a new variable "$1" at the
// destination coordinates X, Y, S (B): axes whose extent differs from the
// destination's are read at 0, and a channel mismatch replicates the first
// channel into all four lanes.
std::string GetReadBroadcastedValueCode(const BHWC& src_shape,
                                        const TensorDescriptor& src_desc,
                                        const BHWC& dst_shape);

// The opening every kernel over "dst_tensor" shares: X (and B, bound on
// the destination and on `batch_sources`, with a batch axis), Y, S from the
// global ids, and the return outside the destination.
std::string GetKernelHeadCode(const TensorDescriptor& dst_desc,
                              const std::vector<std::string>& batch_sources);

// A whole kernel over the destination "dst_tensor" around the body "$0",
// which assigns "result"; "$$0" stands for the kernel's arguments. The
// lanes past the destination's channels are written as zero.
std::string GetKernelBodyCode(const TensorDescriptor& dst_desc);

// The one-input fragment, for fusers.
absl::StatusOr<ElementwiseDescriptor> CreateElementwiseOneInput(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    OperationType op_type);
absl::StatusOr<GPUOperation> CreateElementwiseOneInput(
    const GpuInfo& gpu_info, const OperationDef& definition,
    OperationType op_type);

// The run-time input and the attributes' constant.
absl::StatusOr<GPUOperation> CreateElementwise(const GpuInfo& gpu_info,
                                               const OperationDef& definition,
                                               OperationType op_type,
                                               const ElementwiseAttributes& attr);

// Two run-time inputs; the second may be smaller (each extent 1 or the
// output's, else InvalidArgument).
absl::StatusOr<GPUOperation> CreateElementwiseTwoInput(
    const OperationDef& definition, OperationType op_type,
    const BHWC& second_shape, const BHWC& output_shape);

// The broadcast kernels: inputs whose extents are 1 or the output's.
absl::StatusOr<GPUOperation> CreateElementwiseOneInputWithBroadcast(
    const GpuInfo& gpu_info, const OperationDef& definition,
    OperationType op_type, const BHWC& input_shape, const BHWC& output_shape);
absl::StatusOr<GPUOperation> CreateElementwiseWithBroadcast(
    const GpuInfo& gpu_info, const OperationDef& definition,
    OperationType op_type, const ElementwiseAttributes& attr,
    const BHWC& input_shape, const BHWC& output_shape);
absl::StatusOr<GPUOperation> CreateElementwiseTwoInputWithBroadcast(
    const OperationDef& definition, OperationType op_type,
    const BHWC& first_input_shape, const BHWC& second_input_shape,
    const BHWC& output_shape);

// Whether `shape` can be read at the coordinates of `output`: each extent
// 1 or the output's. InvalidArgument naming both shapes and `what`
// otherwise.
absl::Status CheckBroadcastable(const BHWC& shape, const BHWC& output,
                                const std::string& what);

// The descriptor's shape as BHWC (depth dropped).
BHWC DescriptorShape(const TensorDescriptor& desc);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_ELEMENTWISE_H_
