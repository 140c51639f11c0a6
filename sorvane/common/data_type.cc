/*
 * Maps each DataType to its name, byte size, type names in the kernel languages, GLSL and WGSL,
 * and the element type a Metal texture uses. One table indexed by the enumerator value holds all
 * entries, and every public function reads it through Info, which checks the range first. A null
 * name field marks a type a language lacks, and each function turns it into its own fallback text.
 */
#include "sorvane/common/data_type.h"

#include <string>

namespace sorvane {
namespace {

struct TypeInfo {
  const char* name;
  size_t size;
  // Scalar name shared by the OpenCL, Metal and kernel-dialect texts.
  const char* kernel_scalar;
  // GLSL scalar and vector stem (float16 without explicit fp16 types).
  const char* glsl_scalar;
  const char* glsl_vector;
  const char* glsl_precision;
  const char* wgsl_scalar;
  DataType metal_texture;
};

// One more than the last enumerator, UINT1 = 20; a new enumerator needs a new row here and a
// larger count, or Info returns null for it.
constexpr int kNumTypes = 21;

// Indexed by the enumerator value.
constexpr TypeInfo kTypes[kNumTypes] = {
    {"unknown", 0, nullptr, nullptr, nullptr, "", nullptr, DataType::UNKNOWN},
    {"float16", 2, "half", "float", "vec", "mediump ", "f16",
     DataType::FLOAT16},
    {"float32", 4, "float", "float", "vec", "highp ", "f32", DataType::FLOAT32},
    {"float64", 8, "double", "double", "dvec", "", nullptr, DataType::UNKNOWN},
    {"uint8", 1, "uchar", "uint", "uvec", "lowp ", "u32", DataType::UINT16},
    {"int8", 1, "char", "int", "ivec", "lowp ", "i32", DataType::INT16},
    {"uint16", 2, "ushort", "uint", "uvec", "mediump ", "u32",
     DataType::UINT16},
    {"int16", 2, "short", "int", "ivec", "mediump ", "i32", DataType::INT16},
    {"uint32", 4, "uint", "uint", "uvec", "highp ", "u32", DataType::UINT32},
    {"int32", 4, "int", "int", "ivec", "highp ", "i32", DataType::INT32},
    {"uint64", 8, "ulong", "uint", "uvec", "", nullptr, DataType::UNKNOWN},
    {"int64", 8, "long", "int", "ivec", "", nullptr, DataType::UNKNOWN},
    {"bool", 1, "bool", "bool", "bvec", "", "bool", DataType::UINT16},
    {"int4", 1, nullptr, nullptr, nullptr, "", nullptr, DataType::UNKNOWN},
    {"uint4", 1, nullptr, nullptr, nullptr, "", nullptr, DataType::UNKNOWN},
    {"int3", 1, nullptr, nullptr, nullptr, "", nullptr, DataType::UNKNOWN},
    {"uint3", 1, nullptr, nullptr, nullptr, "", nullptr, DataType::UNKNOWN},
    {"int2", 1, nullptr, nullptr, nullptr, "", nullptr, DataType::UNKNOWN},
    {"uint2", 1, nullptr, nullptr, nullptr, "", nullptr, DataType::UNKNOWN},
    {"int1", 1, nullptr, nullptr, nullptr, "", nullptr, DataType::UNKNOWN},
    {"uint1", 1, nullptr, nullptr, nullptr, "", nullptr, DataType::UNKNOWN},
};

// Null for values outside the enumeration.
const TypeInfo* Info(DataType type) {
  // Both ends are checked before indexing, so 21 and -1 both give null.
  const int v = static_cast<int>(type);
  return v >= 0 && v < kNumTypes ? &kTypes[v] : nullptr;
}

// The width is appended only when it is not 1: ("float", 4) gives "float4" and ("half", 1) gives
// "half".
std::string WithWidth(const char* scalar, int vec_size) {
  std::string text = scalar;
  if (vec_size != 1) text += std::to_string(vec_size);
  return text;
}

// The range is checked before the name so the two fallbacks stay distinct: 21 gives "undefined",
// INT4 gives "unknown".
std::string KernelTypeName(DataType type, int vec_size) {
  const TypeInfo* info = Info(type);
  if (info == nullptr) return "undefined";
  if (info->kernel_scalar == nullptr) return "unknown";
  return WithWidth(info->kernel_scalar, vec_size);
}

}  // namespace

size_t SizeOf(DataType type) {
  const TypeInfo* info = Info(type);
  return info == nullptr ? 0 : info->size;
}

std::string ToString(DataType type) {
  const TypeInfo* info = Info(type);
  return info == nullptr ? "undefined" : info->name;
}

std::string ToCLDataType(DataType type, int vec_size) {
  return KernelTypeName(type, vec_size);
}

std::string ToMetalDataType(DataType type, int vec_size) {
  return KernelTypeName(type, vec_size);
}

std::string ToUclDataType(DataType type, int vec_size) {
  return KernelTypeName(type, vec_size);
}

std::string ToGlslShaderDataType(DataType type, int vec_size,
                                 bool add_precision, bool explicit_fp16) {
  // Tested before the table lookup, so the explicit float16 names never get a precision qualifier,
  // even with add_precision set.
  if (type == DataType::FLOAT16 && explicit_fp16) {
    return vec_size == 1 ? "float16_t" : "f16vec" + std::to_string(vec_size);
  }
  const TypeInfo* info = Info(type);
  // Unlike the kernel names, values outside the enumeration also give "unknown" here.
  if (info == nullptr || info->glsl_scalar == nullptr) return "unknown";
  // Types whose qualifier is empty (float64, the 64-bit integers, bool) stay bare even with
  // add_precision: FLOAT64 at width 2 gives "dvec2".
  std::string text = add_precision ? info->glsl_precision : "";
  if (vec_size == 1) return text + info->glsl_scalar;
  return text + info->glsl_vector + std::to_string(vec_size);
}

std::string ToWebGpuType(DataType type, int vec_size, bool f16_supported) {
  const TypeInfo* info = Info(type);
  if (info == nullptr || info->wgsl_scalar == nullptr) return "no_type";
  // Without f16 support float16 falls back to f32, so (FLOAT16, 4, false) gives "vec4<f32>".
  const std::string scalar =
      type == DataType::FLOAT16 && !f16_supported ? "f32" : info->wgsl_scalar;
  if (vec_size == 1) return scalar;
  return "vec" + std::to_string(vec_size) + "<" + scalar + ">";
}

DataType ToMetalTextureType(DataType type) {
  const TypeInfo* info = Info(type);
  return info == nullptr ? DataType::UNKNOWN : info->metal_texture;
}

}  // namespace sorvane
