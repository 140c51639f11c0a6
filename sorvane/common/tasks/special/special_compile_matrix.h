#ifndef SORVANE_COMMON_TASKS_SPECIAL_SPECIAL_COMPILE_MATRIX_H_
#define SORVANE_COMMON_TASKS_SPECIAL_SPECIAL_COMPILE_MATRIX_H_

// The special fused kernels' forms for the compile tests: the thin
// pointwise fuser over every kind of stage in every place it may stand (a
// depthwise, strided, padded or 1x1 first stage; ReLU with and without
// clip and slope, PReLU, one-input functions, adds and middle 1x1
// convolutions; a last 1x1 convolution), and the fully connected pair with
// float and with 8-bit weights. Each is paired with a device whose special
// kernels take it: faked NVIDIA (constants in constant memory) and AMD
// (global memory, one convolution).

#include <string>
#include <vector>

#include "sorvane/common/tasks/elementwise_compile_matrix.h"

namespace sorvane {

struct SpecialCompileCase {
  CompileKernel kernel;
  std::string device;
};

std::vector<SpecialCompileCase> SpecialCompileCases();

// The device names SpecialCompileCases() uses.
const std::vector<std::string>& SpecialCompileDevices();

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_SPECIAL_SPECIAL_COMPILE_MATRIX_H_
