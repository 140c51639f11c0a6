#ifndef SORVANE_COMMON_TASKS_TAVORO_CUSTOM_KEEP_IF_MAX_2D_H_
#define SORVANE_COMMON_TASKS_TAVORO_CUSTOM_KEEP_IF_MAX_2D_H_

#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/model.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/tavoro/keep_if_max_2d.h"

namespace sorvane {

// Elementwise over two sources, the input and its window maximum: an
// element almost equal to the maximum (2^-18 apart, absolutely or
// relatively, in float; the CPU kernel's rule) keeps its own value, any
// other becomes `replace_value`. NaN is never kept. Refuses
// (InvalidArgument) a window side below 1.
absl::StatusOr<GPUOperation> CreateKeepIfMax2dPt2(
    const OperationDef& definition, const KeepIfMax2dPt2Attributes& attr);

// The task of the node into `gpu_op`; a node without the record is refused
// (InvalidArgument) and `gpu_op` kept.
absl::Status CreateKeepIfMax2dPt2FromNode(
    const OperationDef& definition, const Node& node,
    std::unique_ptr<GPUOperation>* gpu_op);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_TAVORO_CUSTOM_KEEP_IF_MAX_2D_H_
