#ifndef SORVANE_COMMON_TASKS_QUANTIZE_AND_DEQUANTIZE_H_
#define SORVANE_COMMON_TASKS_QUANTIZE_AND_DEQUANTIZE_H_

#include "absl/status/statusor.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Fake quantisation as an elementwise fragment: clamp to [min, max], snap
// to the grid of scale steps from min (halves round up) and return the
// snapped value. A float16 source takes a scale of at least 6.2e-5.
// Refuses (InvalidArgument) a scale that is not positive and finite,
// bounds that are not finite, min above max and a source that is not
// float.
absl::StatusOr<GPUOperation> CreateQuantizeAndDequantize(
    const OperationDef& definition,
    const QuantizeAndDequantizeAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_QUANTIZE_AND_DEQUANTIZE_H_
