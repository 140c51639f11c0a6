#ifndef SORVANE_COMMON_TASK_UNPACK_FUNCTIONS_H_
#define SORVANE_COMMON_TASK_UNPACK_FUNCTIONS_H_

// Internal to the kernel dialect (util.cc): the packed-integer unpack system
// functions and the template-type parser they share with it.

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"

namespace sorvane {

// Splits "float4" into FLOAT32 and 4: the trailing digits are the width (1
// when absent or 0), the rest names the type.
absl::Status DataTypeFromTemplateArg(const std::string& template_arg,
                                     DataType* data_type, int* vec_size);

// ucl::NAME<T>(packed, v0, v1, v2, v3): sixteen small unsigned fields of
// `packed` into the four 4-vectors of T, least significant field first. The
// result is dialect statements, each ending with its own semicolon.
absl::Status PerformU32x4ToU8x16AsVec4x4(
    const GpuInfo& gpu_info, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result);
absl::Status PerformU32x2ToU4x16AsVec4x4(
    const GpuInfo& gpu_info, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result);
absl::Status PerformU32x1ToU2x16AsVec4x4(
    const GpuInfo& gpu_info, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result);
absl::Status PerformU16x4ToU4x16AsVec4x4(
    const GpuInfo& gpu_info, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result);
absl::Status PerformU8x4ToU2x16AsVec4x4(
    const GpuInfo& gpu_info, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_UNPACK_FUNCTIONS_H_
