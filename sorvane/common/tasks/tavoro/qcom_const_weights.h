#ifndef SORVANE_COMMON_TASKS_TAVORO_QCOM_CONST_WEIGHTS_H_
#define SORVANE_COMMON_TASKS_TAVORO_QCOM_CONST_WEIGHTS_H_

// The weights buffer of the Adreno kernels that stream their weights into
// constant memory by sub-group.

#include "absl/status/status.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tensor.h"

namespace sorvane {

// Fills `buffer` with `weights` re-laid as `desc` says: a constant,
// sub-group-uniform buffer whose element is 16 bytes (half8 or float4), so
// that the copy offsets count in 16-byte units for either type; padding
// lanes are zero. Only float32 weights (S = FLOAT32) are instantiated.
// Refuses what RearrangeWeights refuses.
template <DataType S>
absl::Status UploadWeightsQcomConst(const Tensor<OHWI, S>& weights,
                                    const WeightsDescription& desc,
                                    BufferDescriptor* buffer);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_TAVORO_QCOM_CONST_WEIGHTS_H_
