#ifndef SORVANE_COMMON_TASKS_RELU_H_
#define SORVANE_COMMON_TASKS_RELU_H_

#include "sorvane/common/data_type.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Plain, leaky and clipped ReLU as a fragment: max(x, min(alpha * x, 0))
// with a slope, else max(x, activation_min); an upper bound turns max into
// clamp. Zero bounds are not passed as arguments; the arguments are stored
// in `data_type`.
ElementwiseDescriptor CreateReLU(const ReLUAttributes& attr,
                                 DataType data_type);
// The operation, the arguments in the first source's data type.
GPUOperation CreateReLU(const OperationDef& definition,
                        const ReLUAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_RELU_H_
