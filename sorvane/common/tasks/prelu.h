#ifndef SORVANE_COMMON_TASKS_PRELU_H_
#define SORVANE_COMMON_TASKS_PRELU_H_

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {

// max(0, x) + min(0, x) * alpha as a fragment, the alpha per channel or per
// position, in the data type and storage of `src` (whose shape, when set,
// is the one the alpha is read at). An alpha that cannot be read there is
// refused (InvalidArgument, naming its extents): a linear alpha of neither
// 1 nor C values, an HWC alpha with an extent neither 1 nor the tensor's.
// One linear value serves every channel.
absl::StatusOr<ElementwiseDescriptor> CreatePReLU(const PReLUAttributes& attr,
                                                  TensorDescriptor src);
absl::StatusOr<GPUOperation> CreatePReLU(const GpuInfo& gpu_info,
                                         const OperationDef& definition,
                                         const PReLUAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_PRELU_H_
