/*
 * Turns calls of the kernel dialect into source for the API that GpuInfo selects: OpenCL, Metal,
 * GLSL or WebGPU. GetNextWord and ParseArguments cut a call such as Name<T>(a, b) into its name,
 * its template arguments and its arguments. PerformSystemFunction then routes the name to a
 * generator, which checks the counts, reads any type with DataTypeFromTemplateArg and writes one
 * expression or statement for the API, or fails with a status. Other helpers spell types and typed
 * 0 or 1 literals, substitute $n placeholders or whole words, and pick a convolution block size
 * for Mali GPUs from work per compute unit. Shared state is only lookup tables that are built once
 * and then only read.
 */
#include "sorvane/common/task/util.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/string_view.h"
#include "sorvane/common/task/unpack_functions.h"

namespace sorvane {

// Letters, digits and underscore make up an identifier. The cast keeps bytes above 127 from
// reaching the classifier as negative values.
bool IsWordChar(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_';
}

namespace {

// Callers pass only a closing bracket, so the default case stands for '>' and yields '<'.
char PartnerOf(char closing) {
  switch (closing) {
    case ')':
      return '(';
    case ']':
      return '[';
    case '}':
      return '{';
    default:
      return '<';
  }
}

// Built once, on first use; the initialisation of a function-local static is
// thread-safe.
const absl::flat_hash_map<std::string, DataType>& Types() {
  // Allocated with new and kept for the life of the process, so no destructor runs on it during
  // shutdown.
  static const auto* const kTypes =
      new absl::flat_hash_map<std::string, DataType>{
          {"half", DataType::FLOAT16}, {"float", DataType::FLOAT32},
          {"int", DataType::INT32},    {"short", DataType::INT16},
          {"char", DataType::INT8},    {"uint", DataType::UINT32},
          {"ushort", DataType::UINT16}, {"uchar", DataType::UINT8},
          {"bool", DataType::BOOL},
      };
  return *kTypes;
}

}  // namespace

// Scans back over trailing digits, looks up the prefix, then parses the digits. For example,
// "int12" gives INT32 and 12, "half" gives FLOAT16 and 1, and "4" fails because its empty prefix
// is not in the table. The outputs are written only on success, and a width above 4 is not
// rejected here.
absl::Status DataTypeFromTemplateArg(const std::string& template_arg,
                                     DataType* data_type, int* vec_size) {
  size_t digits_start = template_arg.size();
  while (digits_start > 0 &&
         absl::ascii_isdigit(
             static_cast<unsigned char>(template_arg[digits_start - 1]))) {
    --digits_start;
  }
  // A name with digits in its middle, such as "f2x", keeps them in the base and fails the lookup.
  const std::string base = template_arg.substr(0, digits_start);
  const auto it = Types().find(base);
  if (it == Types().end()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Unsupported data type - ", base));
  }
  int width = 1;
  if (digits_start < template_arg.size()) {
    // Widths that do not fit an int are no type of the dialect.
    if (!absl::SimpleAtoi(absl::string_view(template_arg).substr(digits_start),
                          &width)) {
      return absl::InvalidArgumentError(
          absl::StrCat("Unsupported data type - ", template_arg));
    }
    if (width == 0) width = 1;
  }
  *data_type = it->second;
  *vec_size = width;
  return absl::OkStatus();
}

// Takes the longest run of word characters that starts exactly at first_position, without skipping
// whitespace first. It returns an empty string when that character is not a word character or the
// position is past the end. For example, "float4 x" at 0 gives "float4".
std::string GetNextWord(const std::string& code, size_t first_position) {
  size_t end = first_position;
  while (end < code.size() && IsWordChar(code[end])) ++end;
  if (end == first_position) return "";
  return code.substr(first_position, end - first_position);
}

// first_position must point at the opening bracket. Top-level arguments are trimmed and appended
// to `args` without clearing it, and the close position is written only on success. Example: "(a,
// f(b, c))" at 0 appends "a" and "f(b, c)" and sets the position to 11.
absl::Status ParseArguments(absl::string_view text, size_t first_position,
                            size_t* closing_bracket_position,
                            std::vector<std::string>* args) {
  if (first_position >= text.size()) {
    return absl::InvalidArgumentError("Expected an opening bracket");
  }
  const char opening = text[first_position];
  if (opening != '(' && opening != '[' && opening != '{' && opening != '<') {
    return absl::InvalidArgumentError(
        absl::StrCat("Expected an opening bracket, but found ",
                     std::string(1, opening)));
  }
  // Lets the final check tell an empty list "()" from a trailing empty argument such as "(a, )".
  const size_t initial_count = args->size();
  // The stack of brackets opened inside the list. A comma splits arguments only when it is empty.
  std::vector<char> open_brackets;
  size_t arg_start = first_position + 1;
  // Reads arg_start by reference, so each call trims the text since the last top-level comma.
  auto current_arg = [&](size_t end) {
    return std::string(absl::StripAsciiWhitespace(
        text.substr(arg_start, end - arg_start)));
  };
  for (size_t i = first_position + 1; i < text.size(); ++i) {
    const char c = text[i];
    const bool next_is_same = i + 1 < text.size() && text[i + 1] == c;
    if (c == '(' || c == '[' || c == '{') {
      open_brackets.push_back(c);
      continue;
    }
    // A doubled angle bracket is a shift and is skipped whole, so "x >> 2" inside an argument
    // neither opens nor closes a level.
    if ((c == '<' || c == '>') && next_is_same) {
      ++i;  // a shift operator
      continue;
    }
    // A lone '<' opens a nested template list such as the one in "f<int>(x)".
    if (c == '<') {
      open_brackets.push_back(c);
      continue;
    }
    if (c == ',') {
      // Commas inside nested brackets stay part of the current argument.
      if (!open_brackets.empty()) continue;
      std::string arg = current_arg(i);
      if (arg.empty()) return absl::InvalidArgumentError("Empty argument");
      args->push_back(std::move(arg));
      arg_start = i + 1;
      continue;
    }
    // Every character other than a bracket or comma is argument text.
    if (c != ')' && c != ']' && c != '}' && c != '>') continue;
    const char partner = PartnerOf(c);
    // A nested close must match the innermost open bracket. A mismatch such as "(a[b)" is an error
    // rather than a guess.
    if (!open_brackets.empty()) {
      if (open_brackets.back() != partner) {
        return absl::FailedPreconditionError(
            absl::StrCat("Expected closing bracket for ",
                         std::string(1, open_brackets.back()), ", but found ",
                         std::string(1, c)));
      }
      open_brackets.pop_back();
      continue;
    }
    // At depth zero a closing bracket ends the list, so it must pair with the bracket at
    // first_position.
    if (partner != opening) {
      return absl::FailedPreconditionError(
          absl::StrCat("Expected closing bracket for ", std::string(1, opening),
                       ", but found ", std::string(1, c)));
    }
    std::string arg = current_arg(i);
    // The last argument may be empty only when the list added nothing: "()" succeeds with no
    // arguments, while "(a,)" fails.
    if (!arg.empty()) {
      args->push_back(std::move(arg));
    } else if (args->size() != initial_count) {
      return absl::InvalidArgumentError("Empty argument");
    }
    *closing_bracket_position = i;
    return absl::OkStatus();
  }
  // The text ran out before the matching bracket.
  return absl::FailedPreconditionError(
      absl::StrCat("Expected closing bracket for ", std::string(1, opening),
                   ", but reached end of string"));
}

namespace {

// GLSL names for a template type; explicit 16-bit types as the GPU allows.
std::string GlslName(const GpuInfo& gpu_info, DataType type, int width) {
  // No precision qualifier, unlike GetTypeDeclaration, because this name is used as a constructor
  // inside expressions.
  return ToGlslShaderDataType(type, width, /*add_precision=*/false,
                              gpu_info.IsGlslSupportsExplicitFp16());
}

std::string WgslName(const GpuInfo& gpu_info, DataType type, int width) {
  // Half types are used only when the WebGPU device reports fp16 support.
  return ToWebGpuType(type, width, gpu_info.webgpu_info.supports_fp16);
}

// GetGlobalId, GetLocalId, GetGroupId and GetGroupSize.
absl::Status PerformIndexFunction(const GpuInfo& gpu_info,
                                  const std::string& name,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& template_args,
                                  std::string* result) {
  // NotFound marks a call of the wrong shape, here anything other than one template argument and
  // no arguments.
  if (template_args.size() != 1 || !args.empty()) {
    return absl::NotFoundError(absl::StrCat(
        name, " must have only one template argument. ", name, "<0>()"));
  }
  const std::string& d = template_args[0];
  if (d != "0" && d != "1" && d != "2") {
    return absl::InvalidArgumentError(absl::StrCat(
        "Template argument for ", name, " must be 0, 1 or 2"));
  }
  // Maps the checked digit to a component, so "1" selects 'y'.
  const std::string c(1, "xyz"[d[0] - '0']);
  struct Names {
    const char* cl;
    const char* reserved;  // Metal and WebGPU
    const char* glsl;
  };
  // Each name other than the first three takes the group-size names. PerformSystemFunction passes
  // only the four index names.
  const Names names = name == "GetGlobalId"  ? Names{"get_global_id",
                                                     "reserved_gid",
                                                     "gl_GlobalInvocationID"}
                      : name == "GetLocalId" ? Names{"get_local_id",
                                                     "reserved_lid",
                                                     "gl_LocalInvocationID"}
                      : name == "GetGroupId"
                          ? Names{"get_group_id", "reserved_group_id",
                                  "gl_WorkGroupID"}
                          : Names{"get_local_size", "reserved_group_size",
                                  "gl_WorkGroupSize"};
  // The first matching API wins. GetLocalId<1> becomes "get_local_id(1)" on OpenCL,
  // "static_cast<int>(reserved_lid.y)" on Metal, "int(gl_LocalInvocationID.y)" on GLSL and
  // "i32(reserved_lid.y)" on WebGPU.
  if (gpu_info.IsApiOpenCl()) {
    *result = absl::StrCat(names.cl, "(", d, ")");
  } else if (gpu_info.IsApiMetal()) {
    *result = absl::StrCat("static_cast<int>(", names.reserved, ".", c, ")");
  } else if (gpu_info.IsGlsl()) {
    *result = absl::StrCat("int(", names.glsl, ".", c, ")");
  } else if (gpu_info.IsApiWebGpu()) {
    // The group size is already a signed value there.
    *result = name == "GetGroupSize"
                  ? absl::StrCat(names.reserved, ".", c)
                  : absl::StrCat("i32(", names.reserved, ".", c, ")");
  } else {
    return absl::UnimplementedError(
        absl::StrCat("No support of ", name, " in this API."));
  }
  return absl::OkStatus();
}

absl::Status PerformGetSubGroupLocalIdSelector(
    const GpuInfo& gpu_info, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result) {
  if (!template_args.empty() || !args.empty()) {
    return absl::NotFoundError("GetSubGroupLocalId do not support arguments");
  }
  // Each API's value is cast to a signed int, matching the index functions.
  if (gpu_info.IsApiOpenCl()) {
    *result = "get_sub_group_local_id()";
  } else if (gpu_info.IsApiMetal()) {
    *result = "static_cast<int>(reserved_simd_id)";
  } else if (gpu_info.IsGlsl()) {
    *result = "int(gl_SubgroupInvocationID)";
  } else if (gpu_info.IsApiWebGpu()) {
    *result = "i32(reserved_subgroup_id)";
  } else {
    return absl::UnimplementedError(
        "No support of GetSubGroupLocalId in this API.");
  }
  return absl::OkStatus();
}

absl::Status PerformGetSubGroupSizeSelector(
    const GpuInfo& gpu_info, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result) {
  if (!template_args.empty() || !args.empty()) {
    return absl::NotFoundError("GetSubGroupSize does not support arguments");
  }
  // Only Metal and WebGPU have a name here; OpenCL and GLSL get Unimplemented.
  if (gpu_info.IsApiMetal()) {
    *result = "reserved_simd_size";
  } else if (gpu_info.IsApiWebGpu()) {
    *result = "reserved_subgroup_size";
  } else {
    return absl::UnimplementedError(
        "No support of GetSubGroupSize in this API.");
  }
  return absl::OkStatus();
}

absl::Status PerformSyncThreadsSelector(
    const GpuInfo& gpu_info, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result) {
  if (template_args.size() != 2 || !args.empty()) {
    return absl::NotFoundError(
        "SyncThreads must have 2 template argument. SyncThreads<scope, "
        "mem_type>() where scope is WorkGroup or SubGroup and mem_type Local "
        "or None");
  }
  const std::string& scope = template_args[0];
  // Any second argument other than "Local" means no memory fence.
  const bool local = template_args[1] == "Local";
  const std::string fence =
      local ? "mem_flags::mem_threadgroup" : "mem_flags::mem_none";
  if (scope == "WorkGroup") {
    // OpenCL always fences local memory, whatever the mem_type, and WebGPU's barrier ignores it.
    if (gpu_info.IsApiOpenCl()) {
      *result = "barrier(CLK_LOCAL_MEM_FENCE)";
    } else if (gpu_info.IsApiMetal()) {
      *result = absl::StrCat("threadgroup_barrier(", fence, ")");
    } else if (gpu_info.IsGlsl()) {
      *result = local ? "memoryBarrierShared(); barrier()" : "barrier()";
    } else if (gpu_info.IsApiWebGpu()) {
      *result = "workgroupBarrier()";
    } else {
      return absl::UnimplementedError(
          "No support of SyncThreads<WorkGroup> in this API.");
    }
    return absl::OkStatus();
  }
  if (scope == "SubGroup") {
    if (gpu_info.IsApiOpenCl()) {
      *result = "barrier(CLK_LOCAL_MEM_FENCE)";
    } else if (gpu_info.IsApiMetal()) {
      *result = absl::StrCat(
          gpu_info.metal_info.IsMslVersionEqualOrHigher(2, 0)
              ? "simdgroup_barrier"
              : "threadgroup_barrier",
          "(", fence, ")");
    } else if (gpu_info.IsGlsl()) {
      *result = local ? "subgroupMemoryBarrierShared(); subgroupBarrier()"
                      : "subgroupBarrier()";
    } else {
      // WebGPU has no sub-group barrier here and ends in this branch.
      return absl::UnimplementedError(
          "No support of SyncThreads<SubGroup> in this API.");
    }
    return absl::OkStatus();
  }
  // A scope other than WorkGroup or SubGroup is rejected for every API.
  return absl::UnimplementedError(
      "No support of SyncThreads with this parameters.");
}

absl::Status PerformSubGroupBroadcastSelector(
    const GpuInfo& gpu_info, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result) {
  if (!template_args.empty() || args.size() != 2) {
    return absl::NotFoundError("SubGroupBroadcast must have 2 arguments");
  }
  // Both operands are passed through in the caller's order. Only the function name differs per
  // API.
  const std::string operands = absl::StrCat("(", args[0], ", ", args[1], ")");
  if (gpu_info.IsApiOpenCl()) {
    *result = "sub_group_broadcast" + operands;
  } else if (gpu_info.IsApiMetal()) {
    *result = "simd_broadcast" + operands;
  } else if (gpu_info.IsGlsl() || gpu_info.IsApiWebGpu()) {
    *result = "subgroupBroadcast" + operands;
  } else {
    return absl::UnimplementedError(
        "No support of SubGroupBroadcast in this API.");
  }
  return absl::OkStatus();
}

// The template type gives the width, and the arguments must number either one, to fill every lane,
// or exactly that width. An empty list always fails, since the width is at least 1. On OpenCL the
// result is a cast-style literal "(T)(a, b, c, d)"; elsewhere it is a constructor call.
absl::Status PerformInit(const GpuInfo& gpu_info,
                         const std::vector<std::string>& args,
                         const std::vector<std::string>& template_args,
                         std::string* result) {
  if (template_args.size() != 1) {
    return absl::NotFoundError(
        absl::StrCat("init requires one template argument, but ",
                     template_args.size(), " was passed"));
  }
  DataType type;
  int width;
  absl::Status status = DataTypeFromTemplateArg(template_args[0], &type, &width);
  if (!status.ok()) return status;
  if (args.size() != 1 && args.size() != static_cast<size_t>(width)) {
    return absl::NotFoundError(absl::StrCat(
        "init<", template_args[0], "> requires one or ", width,
        ", arguments, but ", args.size(), " was passed"));
  }
  const std::string all = absl::StrJoin(args, ", ");
  if (gpu_info.IsApiOpenCl()) {
    *result = absl::StrCat("(", ToCLDataType(type, width), ")(", all, ")");
  } else if (gpu_info.IsApiMetal()) {
    *result = absl::StrCat(ToMetalDataType(type, width), "(", all, ")");
  } else if (gpu_info.IsGlsl()) {
    *result = absl::StrCat(GlslName(gpu_info, type, width), "(", all, ")");
  } else if (gpu_info.IsApiWebGpu()) {
    *result = absl::StrCat(WgslName(gpu_info, type, width), "(", all, ")");
  } else {
    return absl::UnimplementedError("No support of this API.");
  }
  return absl::OkStatus();
}

absl::Status PerformConvert(const GpuInfo& gpu_info,
                            const std::vector<std::string>& args,
                            const std::vector<std::string>& template_args,
                            std::string* result) {
  // The template count is checked before the argument count, so a call wrong in both reports the
  // template error.
  if (template_args.size() != 1) {
    return absl::NotFoundError(
        absl::StrCat("convert requires one template argument, but ",
                     template_args.size(), " was passed"));
  }
  if (args.size() != 1) {
    return absl::NotFoundError(
        absl::StrCat("convert<", template_args[0],
                     "> requires one argument, but ", args.size(),
                     " was passed"));
  }
  DataType type;
  int width;
  absl::Status status = DataTypeFromTemplateArg(template_args[0], &type, &width);
  if (!status.ok()) return status;
  const std::string& value = args[0];
  if (gpu_info.IsApiOpenCl()) {
    // In OpenCL a true vector comparison yields -1 per lane, and "& 1" turns that into 1. For
    // width 4 the text is "(convert_uchar4((convert_float4(v) != (float4)(0.0))) & (uchar4)(1)) ".
    if (type == DataType::BOOL) {
      // Non-zero becomes 1, zero 0, as unsigned chars.
      const std::string n = width == 1 ? "" : absl::StrCat(width);
      *result = absl::StrCat("(convert_uchar", n, "((convert_float", n, "(",
                             value, ") != (float", n, ")(0.0))) & (uchar", n,
                             ")(1))");
    } else {
      *result = absl::StrCat("convert_", ToCLDataType(type, width), "(",
                             value, ")");
    }
  } else if (gpu_info.IsApiMetal()) {
    *result = absl::StrCat(ToMetalDataType(type, width), "(", value, ")");
  } else if (gpu_info.IsGlsl()) {
    *result = absl::StrCat(GlslName(gpu_info, type, width), "(", value, ")");
  } else if (gpu_info.IsApiWebGpu()) {
    *result = absl::StrCat(WgslName(gpu_info, type, width), "(", value, ")");
  } else {
    return absl::UnimplementedError("No support of this API.");
  }
  return absl::OkStatus();
}

// The source type is parsed so that errors are reported, but only GLSL and the width checks use
// it. OpenCL and Metal emit a plain bit cast to the target type.
absl::Status PerformReinterpret(const GpuInfo& gpu_info,
                                const std::vector<std::string>& args,
                                const std::vector<std::string>& template_args,
                                std::string* result) {
  if (template_args.size() != 2) {
    return absl::NotFoundError(absl::StrCat(
        "ucl::Reinterpret<FromType, ToType>(value) requires two template "
        "arguments, but ",
        template_args.size(), " was passed"));
  }
  if (args.size() != 1) {
    return absl::NotFoundError(absl::StrCat(
        "ucl::Reinterpret<FromType, ToType>(value) requires one argument, "
        "but ",
        args.size(), " was passed"));
  }
  DataType from_type, to_type;
  int from_width, to_width;
  absl::Status status =
      DataTypeFromTemplateArg(template_args[0], &from_type, &from_width);
  if (!status.ok()) return status;
  status = DataTypeFromTemplateArg(template_args[1], &to_type, &to_width);
  if (!status.ok()) return status;
  const std::string& value = args[0];
  if (gpu_info.IsApiOpenCl()) {
    *result = absl::StrCat("as_", ToCLDataType(to_type, to_width), "(", value,
                           ")");
  } else if (gpu_info.IsApiMetal()) {
    *result = absl::StrCat("as_type<", ToMetalDataType(to_type, to_width),
                           ">(", value, ")");
  } else if (gpu_info.IsGlsl()) {
    // GLSL and WebGPU bit casts are emitted only for scalars.
    if (from_width != 1 || to_width != 1) {
      return absl::UnimplementedError(
          "ucl::Reinterpret<FromType, ToType>(value) in GLSL supports only "
          "scalars.");
    }
    // GLSL has bit casts only between float and the 32-bit integers.
    const std::string from = ToGlslShaderDataType(from_type);
    std::string to = ToGlslShaderDataType(to_type);
    // Compares the GLSL spellings, so, for example, a uint-to-int bit cast is refused.
    const bool supported =
        (from == "float" && (to == "int" || to == "uint")) ||
        ((from == "int" || from == "uint") && to == "float");
    if (!supported) {
      return absl::UnimplementedError(absl::StrCat(
          "ucl::Reinterpret<FromType, ToType>(value) in GLSL supports only "
          "float to int or uint and back, not ",
          template_args[0], " to ", template_args[1], "."));
    }
    // Capitalises the target to form the GLSL built-in: float to uint gives "floatBitsToUint(v)",
    // and int to float gives "intBitsToFloat(v)".
    to[0] = absl::ascii_toupper(static_cast<unsigned char>(to[0]));
    *result = absl::StrCat(from, "BitsTo", to, "(", value, ")");
  } else if (gpu_info.IsApiWebGpu()) {
    if (from_width != 1 || to_width != 1) {
      return absl::UnimplementedError(
          "ucl::Reinterpret<FromType, ToType>(value) in WebGPU supports only "
          "scalars.");
    }
    *result = absl::StrCat("bitcast<", WgslName(gpu_info, to_type, 1), ">(",
                           value, ")");
  } else {
    return absl::UnimplementedError("No support of this API.");
  }
  return absl::OkStatus();
}

using SystemFunction = absl::Status (*)(const GpuInfo&,
                                        const std::vector<std::string>&,
                                        const std::vector<std::string>&,
                                        std::string*);

// Functions that take the template arguments before the arguments.
SystemFunction FindSelector(const std::string& name) {
  // Built once on first use and only read afterwards. Each of these functions takes template
  // arguments first.
  static const auto* const kFunctions =
      new absl::flat_hash_map<std::string, SystemFunction>{
          {"GetSubGroupLocalId", &PerformGetSubGroupLocalIdSelector},
          {"GetSubGroupSize", &PerformGetSubGroupSizeSelector},
          {"SyncThreads", &PerformSyncThreadsSelector},
          {"SubGroupBroadcast", &PerformSubGroupBroadcastSelector},
          {"U32x4ToU8x16AsVec4x4", &PerformU32x4ToU8x16AsVec4x4},
          {"U32x2ToU4x16AsVec4x4", &PerformU32x2ToU4x16AsVec4x4},
          {"U32x1ToU2x16AsVec4x4", &PerformU32x1ToU2x16AsVec4x4},
          {"U16x4ToU4x16AsVec4x4", &PerformU16x4ToU4x16AsVec4x4},
          {"U8x4ToU2x16AsVec4x4", &PerformU8x4ToU2x16AsVec4x4},
      };
  const auto it = kFunctions->find(name);
  return it == kFunctions->end() ? nullptr : it->second;
}

}  // namespace

// Names match exactly and case-sensitively. Init, Convert, Reinterpret and the index functions
// take the arguments before the template arguments, so they are called directly rather than
// through the table.
absl::Status PerformSystemFunction(const GpuInfo& gpu_info,
                                   const std::string& name,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>& template_args,
                                   std::string* result) {
  // Results go to a local first: a failure leaves `*result` untouched.
  std::string text;
  absl::Status status;
  if (name == "Init") {
    status = PerformInit(gpu_info, args, template_args, &text);
  } else if (name == "Convert") {
    status = PerformConvert(gpu_info, args, template_args, &text);
  } else if (name == "Reinterpret") {
    status = PerformReinterpret(gpu_info, args, template_args, &text);
  } else if (name == "GetGlobalId" || name == "GetLocalId" ||
             name == "GetGroupId" || name == "GetGroupSize") {
    status = PerformIndexFunction(gpu_info, name, args, template_args, &text);
  } else if (SystemFunction function = FindSelector(name)) {
    // Passes the template arguments before the arguments, which is the order FindSelector's
    // functions expect.
    status = function(gpu_info, template_args, args, &text);
  } else {
    // An unknown name is NotFound, the same code as a wrong argument count, and `*result` is left
    // unchanged.
    return absl::NotFoundError(
        absl::StrCat("No system function with name - ", name));
  }
  if (!status.ok()) return status;
  *result = std::move(text);
  return absl::OkStatus();
}

std::string GetTypeDeclaration(const GpuInfo& gpu_info, DataType data_type,
                               int vec_size) {
  if (gpu_info.IsApiOpenCl()) return ToCLDataType(data_type, vec_size);
  if (gpu_info.IsApiMetal()) return ToMetalDataType(data_type, vec_size);
  if (gpu_info.IsGlsl()) {
    // Declarations carry a precision qualifier, unlike the constructor names used in expressions.
    return ToGlslShaderDataType(data_type, vec_size, /*add_precision=*/true,
                                gpu_info.IsGlslSupportsExplicitFp16());
  }
  // WGSL declarations keep the dialect's name.
  if (gpu_info.IsApiWebGpu()) return ToCLDataType(data_type, vec_size);
  // An unrecognised API yields an empty string rather than an error.
  return "";
}

namespace {

// The single scalar value fills every lane, so for width 4 on Metal the result is the Metal name
// of the type followed by "(0)". An unrecognised API yields an empty string.
std::string TypedLiteral(const GpuInfo& gpu_info, DataType data_type,
                         int vec_size, const char* value) {
  if (gpu_info.IsApiOpenCl()) {
    return absl::StrCat("(", ToCLDataType(data_type, vec_size), ")(", value,
                        ")");
  }
  if (gpu_info.IsApiMetal()) {
    return absl::StrCat(ToMetalDataType(data_type, vec_size), "(", value, ")");
  }
  if (gpu_info.IsGlsl()) {
    return absl::StrCat(GlslName(gpu_info, data_type, vec_size), "(", value,
                        ")");
  }
  if (gpu_info.IsApiWebGpu()) {
    return absl::StrCat(WgslName(gpu_info, data_type, vec_size), "(", value,
                        ")");
  }
  return "";
}

}  // namespace

std::string GetZeroValue(const GpuInfo& gpu_info, DataType data_type,
                         int vec_size) {
  return TypedLiteral(gpu_info, data_type, vec_size, "0");
}

std::string GetOneValue(const GpuInfo& gpu_info, DataType data_type,
                        int vec_size) {
  return TypedLiteral(gpu_info, data_type, vec_size, "1");
}

// Accepts only bare scalar names: "float" gives FLOAT32, while "float4" returns false and leaves
// `*type` unchanged.
bool DataTypeFromTypeName(const std::string& name, DataType* type) {
  static const std::pair<const char*, DataType> kNames[] = {
      {"int", DataType::INT32},     {"half", DataType::FLOAT16},
      {"char", DataType::INT8},     {"uint", DataType::UINT32},
      {"float", DataType::FLOAT32}, {"short", DataType::INT16},
      {"uchar", DataType::UINT8},   {"ushort", DataType::UINT16},
      {"bool", DataType::BOOL},
  };
  for (const auto& [key, value] : kNames) {
    if (name == key) {
      *type = value;
      return true;
    }
  }
  return false;
}

std::string ReplaceAllInOnePass(
    absl::string_view text,
    const std::vector<std::pair<std::string, std::string>>& replacements) {
  // A single scan, in which inserted text is never searched again. For example, replacing "a" with
  // "b" and "b" with "a" turns "ab" into "ba".
  return absl::StrReplaceAll(text, replacements);
}

// "$$" gives one '$', and '$' followed by a single digit n inserts values[n], so only the first
// ten values can be reached. "$12" is values[1] followed by '2'. Inserted values are not scanned
// again. A '$' at the end, before a non-digit, or with an index not below values.size() fails.
// Example: values {"x", "y"} turn "$0+$1$$" into "x+y$".
absl::StatusOr<std::string> SubstitutePlaceholders(
    const std::string& text, const std::vector<std::string>& values) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') {
      result += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '$') {
      result += '$';
      ++i;
      continue;
    }
    if (i + 1 < text.size() &&
        absl::ascii_isdigit(static_cast<unsigned char>(text[i + 1])) &&
        static_cast<size_t>(text[i + 1] - '0') < values.size()) {
      result += values[text[i + 1] - '0'];
      ++i;
      continue;
    }
    return absl::InvalidArgumentError(absl::StrCat(
        "Invalid placeholder at position ", i, " of the kernel text"));
  }
  return result;
}

void ReplaceAllWords(const std::string& word, const std::string& replacement,
                     std::string* text) {
  // An empty word would match everywhere, so the text is left as it is.
  if (word.empty()) return;
  const auto is_word_char = [](char c) {
    return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_';
  };
  size_t position = text->find(word);
  while (position != std::string::npos) {
    const size_t end = position + word.size();
    // A match counts only when no word character touches it on either side.
    const bool whole =
        (position == 0 || !is_word_char((*text)[position - 1])) &&
        (end == text->size() || !is_word_char((*text)[end]));
    if (whole) {
      text->replace(position, word.size(), replacement);
      // Searching resumes after the inserted text, so a replacement that contains the word is not
      // replaced again. Example: "a" to "b" turns "a ab a" into "b ab b".
      position = text->find(word, position + replacement.size());
    } else {
      position = text->find(word, position + 1);
    }
  }
}

std::string MemoryTypeToCLType(MemoryType type) {
  switch (type) {
    case MemoryType::GLOBAL:
      return "__global";
    case MemoryType::CONSTANT:
      return "__constant";
    case MemoryType::LOCAL:
      return "__local";
  }
  // Reached only by a value outside the three listed cases.
  return "";
}

// Channels are packed four to a plane, and the mask keeps the lanes that hold real channels in the
// last plane. Six channels give (1, 1, 0, 0). A multiple of four, including 0, gives all ones.
Vec4<float> GetMaskForLastPlane(int channels) {
  int valid = channels % 4;
  if (valid == 0) valid = 4;
  Vec4<float> mask;
  for (int i = 0; i < 4; ++i) mask[i] = i < valid ? 1.0f : 0.0f;
  return mask;
}

// Non-Mali GPUs always get 1. On Mali, x is the work per compute unit, and the generation's row
// for the precision sets the limits for block sizes 1, 2 and 4; above the last limit the size is
// 8. Example: Bifrost Gen1 at index 2, with 40000 tasks on 10 units, gives x = 4000 > 2048, so 8.
int GetRecommendedBlockSizeForConv(const GpuInfo& gpu_info,
                                   CalculationsPrecision precision,
                                   int task_size) {
  if (!gpu_info.IsMali()) return 1;
  // A record without a unit count reads as one unit, not a division by 0.
  const int units = std::max(1, gpu_info.GetComputeUnitsCount());
  const float x = static_cast<float>(task_size) / static_cast<float>(units);
  // No finite x exceeds FLT_MAX, so a kNone limit means the larger sizes are never reached.
  // Midgard at F32 tops out at 2.
  constexpr float kNone = FLT_MAX;
  struct Thresholds {
    float t1, t2, t4;
  };
  // Per precision F32, F32_F16, F16.
  const Thresholds* row = nullptr;
  static constexpr Thresholds kBifrostGen1[] = {
      {256, 1024, kNone}, {256, 768, 8192}, {256, 1024, 2048}};
  static constexpr Thresholds kBifrostGen2[] = {
      {128, 1024, kNone}, {512, 2048, kNone}, {512, 2048, 4096}};
  static constexpr Thresholds kBifrostGen3AndValhall[] = {
      {256, 3072, kNone}, {256, 2048, kNone}, {256, 1536, 4096}};
  static constexpr Thresholds kMidgard[] = {
      {4096, kNone, kNone}, {1024, kNone, kNone}, {1024, 4096, kNone}};
  const MaliInfo& mali = gpu_info.mali_info;
  if (mali.IsBifrostGen1()) {
    row = kBifrostGen1;
  } else if (mali.IsBifrostGen2()) {
    row = kBifrostGen2;
  } else if (mali.IsBifrostGen3() || mali.IsValhall()) {
    row = kBifrostGen3AndValhall;
  } else if (mali.IsMidgard()) {
    row = kMidgard;
  }
  const int p = static_cast<int>(precision);
  // An unlisted Mali generation or a precision index outside 0..2 falls back to 1.
  if (row == nullptr || p < 0 || p > 2) return 1;
  const Thresholds& t = row[p];
  if (x <= t.t1) return 1;
  if (x <= t.t2) return 2;
  if (x <= t.t4) return 4;
  return 8;
}

}  // namespace sorvane
