#ifndef SORVANE_COMMON_TASKS_CONV_GENERIC_COMPILE_MATRIX_H_
#define SORVANE_COMMON_TASKS_CONV_GENERIC_COMPILE_MATRIX_H_

// The generic convolution's forms for the compile tests: 1x1, 3x3 with
// stride 2, grouped, one weights set per destination row (the matrix
// product), the Winograd matrix step and run-time weights; and the devices
// whose tuning branches they are compiled for.

#include <vector>

#include "sorvane/common/tasks/elementwise_compile_matrix.h"

namespace sorvane {

std::vector<CompileKernel> ConvGenericCompileKernels();

// Device names of every vendor branch of the tuning (the first an unknown
// vendor).
const std::vector<const char*>& ConvGenericCompileDevices();

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONV_GENERIC_COMPILE_MATRIX_H_
