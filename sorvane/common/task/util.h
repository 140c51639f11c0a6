#ifndef SORVANE_COMMON_TASK_UTIL_H_
#define SORVANE_COMMON_TASK_UTIL_H_

// The kernel dialect's building blocks. A kernel is text in one API-neutral
// dialect: "args." prefixes argument references, "ucl::" system functions,
// and types carry OpenCL-style names ("float4", "half"). The functions below
// parse that text and translate system functions for the target interface,
// which is chosen by asking IsApiOpenCl, IsApiMetal, IsGlsl and IsApiWebGpu
// in this order.

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/gpu_object_desc.h"
#include "sorvane/common/types.h"

namespace sorvane {

// Whether `c` may be part of a kernel-language identifier: an ASCII letter,
// digit or "_".
bool IsWordChar(char c);

// The run of ASCII letters, digits and "_" that starts at `first_position`;
// empty when that character is none of these or lies past the end.
std::string GetNextWord(const std::string& code, size_t first_position);

// Parses the bracketed, comma-separated list whose opening bracket ("(", "[",
// "{" or "<") is at `first_position`: appends each trimmed argument to `args`
// and stores the index of the matching closing bracket in
// `*closing_bracket_position`. Commas inside nested brackets do not split;
// "<<" and ">>" are shift operators. Arguments appended before a failure stay
// appended.
absl::Status ParseArguments(absl::string_view text, size_t first_position,
                            size_t* closing_bracket_position,
                            std::vector<std::string>* args);

// The text that ucl::`name`<`template_args`>(`args`) becomes for the
// interface of `gpu_info`; dialect text itself where it holds further ucl::
// calls. `*result` is left as it was on failure.
absl::Status PerformSystemFunction(const GpuInfo& gpu_info,
                                   const std::string& name,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>& template_args,
                                   std::string* result);

// The type to declare a variable with ("highp vec4" on GLSL), and literal
// zero and one of the type ("vec4(0)", "(float4)(1)"). Empty texts when
// `gpu_info` names no interface.
std::string GetTypeDeclaration(const GpuInfo& gpu_info, DataType data_type,
                               int vec_size);
std::string GetZeroValue(const GpuInfo& gpu_info, DataType data_type,
                         int vec_size);
std::string GetOneValue(const GpuInfo& gpu_info, DataType data_type,
                        int vec_size);

// The type a template argument of a selector names ("float", "half", "int",
// "uint", "short", "ushort", "char", "uchar", "bool"); false for other words.
bool DataTypeFromTypeName(const std::string& name, DataType* type);

// Replaces every key of `replacements` in `text` in one left-to-right pass:
// at each position the longest key that starts there wins, and inserted
// text is not searched again. Every replace-all of kernel assembly uses it.
std::string ReplaceAllInOnePass(
    absl::string_view text,
    const std::vector<std::pair<std::string, std::string>>& replacements);

// Absl's substitution rules ("$0" to "$9", "$$" for "$") with a status for
// a malformed or missing placeholder instead of a fatal log.
absl::StatusOr<std::string> SubstitutePlaceholders(
    const std::string& text, const std::vector<std::string>& values);

// Replaces each occurrence of `word` in `text` whose neighbours are neither
// ASCII letters, digits nor "_" (the ends of the text count as such) by
// `replacement`; the replacement is never searched again.
void ReplaceAllWords(const std::string& word, const std::string& replacement,
                     std::string* text);

// "__global", "__constant" or "__local"; empty for other values.
std::string MemoryTypeToCLType(MemoryType type);

// 1.0 in the channels of the last 4-channel slice that hold data, 0.0 in the
// others.
Vec4<float> GetMaskForLastPlane(int channels);

// 1, 2, 4 or 8: the block size the generic convolution should use on Mali
// for `task_size` output pixels times output slices; 1 on other GPUs.
int GetRecommendedBlockSizeForConv(const GpuInfo& gpu_info,
                                   CalculationsPrecision precision,
                                   int task_size);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_UTIL_H_
