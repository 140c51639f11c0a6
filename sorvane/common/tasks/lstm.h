#ifndef SORVANE_COMMON_TASKS_LSTM_H_
#define SORVANE_COMMON_TASKS_LSTM_H_

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// One basic LSTM cell step. Sources: "intermediate" (the 4 * C gate
// pre-activations: input gate, cell input, forget gate, output gate, each
// C channels) and "prev_state"; destinations "new_state" and "activation",
// all at x = 0, y = 0. Gate g of channel c is read at channel g * C + c,
// so C need not be a multiple of 4; lanes past C are zero in both
// outputs. Refuses (InvalidArgument) shapes that do not fit together.
absl::StatusOr<GPUOperation> CreateLSTM(const OperationDef& definition,
                                        const GpuInfo& gpu_info);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_LSTM_H_
