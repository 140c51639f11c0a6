#ifndef SORVANE_COMMON_TASKS_SELECT_V2_H_
#define SORVANE_COMMON_TASKS_SELECT_V2_H_

#include <string>

#include "absl/status/statusor.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// The text: each destination element is the true operand's where the
// condition's is non-zero and the else operand's otherwise. Every operand
// is read at the destination coordinates, an axis of extent 1 at 0 (one
// channel stands for all). Adds the four tensors.
std::string GetSelectV2Code(const OperationDef& definition,
                            const SelectV2Attributes& attr, GPUOperation* op);

// InvalidArgument, naming the shapes, when an operand does not broadcast
// to the destination.
absl::StatusOr<GPUOperation> CreateSelectV2(const OperationDef& definition,
                                            const SelectV2Attributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_SELECT_V2_H_
