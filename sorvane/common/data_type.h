#ifndef SORVANE_COMMON_DATA_TYPE_H_
#define SORVANE_COMMON_DATA_TYPE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace sorvane {

// Element types. The values are stored in serialized tensor and buffer
// descriptors: never renumber them.
enum class DataType : int32_t {
  UNKNOWN = 0,
  FLOAT16 = 1,
  FLOAT32 = 2,
  FLOAT64 = 3,
  UINT8 = 4,
  INT8 = 5,
  UINT16 = 6,
  INT16 = 7,
  UINT32 = 8,
  INT32 = 9,
  UINT64 = 10,
  INT64 = 11,
  BOOL = 12,
  // Sub-byte integers; each element takes one byte in host memory.
  INT4 = 13,
  UINT4 = 14,
  INT3 = 15,
  UINT3 = 16,
  INT2 = 17,
  UINT2 = 18,
  INT1 = 19,
  UINT1 = 20,
};

// Bytes per element; 0 for unknown and for values outside the enumeration.
size_t SizeOf(DataType type);

// "float32" etc.; "undefined" outside the enumeration.
std::string ToString(DataType type);

// Type names in the kernel languages. The three give the same text: the
// scalar name followed by `vec_size` unless it is 1 ("float4", "half", "int").
// Types without a name give "unknown", values outside the enumeration
// "undefined".
std::string ToCLDataType(DataType type, int vec_size = 1);
std::string ToMetalDataType(DataType type, int vec_size = 1);
std::string ToUclDataType(DataType type, int vec_size = 1);

// GLSL type name ("vec4", "ivec2", "uint"), with the precision qualifier
// ("highp vec4") when `add_precision` is set. `explicit_fp16` names float16
// "float16_t"/"f16vec", which take no qualifier.
std::string ToGlslShaderDataType(DataType type, int vec_size = 1,
                                 bool add_precision = false,
                                 bool explicit_fp16 = false);

// WGSL type name ("f32", "vec4<f32>"); "no_type" for types WGSL lacks.
std::string ToWebGpuType(DataType type, int vec_size = 1,
                         bool f16_supported = false);

// The element type a Metal texture reads and writes for `type`: 8-bit types
// and bool widen to 16 bits; types a texture cannot hold give UNKNOWN.
DataType ToMetalTextureType(DataType type);

}  // namespace sorvane

#endif  // SORVANE_COMMON_DATA_TYPE_H_
