#ifndef SORVANE_COMMON_TASKS_CONV_CONSTANTS_H_
#define SORVANE_COMMON_TASKS_CONV_CONSTANTS_H_

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// The 2D convolution for small filters: the whole filter, re-laid into
// 4-vectors, is one "weights" buffer (in constant memory where the
// interface has it), and the text is unrolled over source slices, kernel
// rows and columns and destination slices with every weight index a
// literal. One work item computes all (at most 32) output channels of one
// output pixel.

// Whether the filter is stored in dot form (a vector per destination
// channel and source slice) rather than mad form (a vector per source
// channel and destination slice): mad when O is a multiple of 4, else dot
// when I is, else the form of fewer vectors, mad on a tie.
bool ConvConstantsUsesDotForm(int src_channels, int dst_channels);

// Yes for one group, at most 8 destination slices and weights within the
// GPU's constant-memory budget (bytes: Adreno 3xx to 5xx 2560, other
// Adreno 3584, AMD 4096, others 1024), except on the Adreno OpenCL driver
// whose constant memory is broken.
bool IsConvConstantsSupported(const GpuInfo& gpu_info,
                              const OperationDef& definition,
                              const Convolution2DAttributes& attr);

// Refuses what IsConvConstantsSupported refuses (Unimplemented; over the
// budget ResourceExhausted) and malformed attributes (InvalidArgument). A
// bias shorter than O is padded with zeros.
absl::StatusOr<GPUOperation> CreateConvConstants(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONV_CONSTANTS_H_
