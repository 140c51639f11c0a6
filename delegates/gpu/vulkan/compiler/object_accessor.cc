/*
 * Turns the shader's object-access elements, "name[i, j, k]" for a read and "name[i, j, k] = expr"
 * for a write, into GLSL loads and stores on the textures and buffers registered with AddObject.
 * Rewrite splits the element at its first '=' and ParseElement finds the name and indices. The
 * object's type then picks texelFetch, imageLoad, imageStore or an indexed buffer address.
 * Multi-index buffer addresses use $name_w$ and $name_h$ placeholders, whose values
 * SizeParametersAdder registers with the shared VariableAccessor for a later pass.
 * GetObjectDeclarations and GetFunctionsDeclarations supply the declarations and half-float macros
 * the rewritten code relies on.
 */
#include "delegates/gpu/vulkan/compiler/object_accessor.h"

#include <utility>
#include <variant>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace tflite {
namespace gpu {
namespace vulkan {

namespace object_accessor_internal {

// Input not of the form name[...] gives an empty name, which callers treat as not an object
// access; an empty input stops at the npos check before back() is read. Indices are kept as
// written, spaces included, and empty ones are dropped.
ParsedElement ParseElement(absl::string_view input) {
  ParsedElement element;
  const size_t open = input.find('[');
  if (open == absl::string_view::npos || input.back() != ']') return element;
  element.name = input.substr(0, open);
  for (absl::string_view index :
       absl::StrSplit(input.substr(open + 1, input.size() - open - 2), ',',
                      absl::SkipWhitespace())) {
    element.indices.push_back(index);
  }
  return element;
}

// Splits at the first '=' only, so "t[i] = a == b" keeps "a == b" whole as the value. A single
// piece is a read and leaves value empty; the result is false only for empty or blank input.
bool SplitAccess(absl::string_view input, absl::string_view* location,
                 absl::string_view* value) {
  absl::string_view pieces[2];
  int count = 0;
  for (absl::string_view piece :
       absl::StrSplit(input, absl::MaxSplits('=', 1), absl::SkipWhitespace())) {
    pieces[count++] = absl::StripAsciiWhitespace(piece);
  }
  if (count == 0) return false;
  *location = pieces[0];
  *value = pieces[1];
  return true;
}

}  // namespace object_accessor_internal

namespace {

using object_accessor_internal::ParsedElement;
using Indices = absl::InlinedVector<absl::string_view, 4>;

// Written into the shader in place of a malformed access, so the failure also shows in the output
// text.
constexpr char kWrongNumberOfIndices[] = "WRONG_NUMBER_OF_INDICES";

// The GLSL names of a texture's element type. Matched by enumerator.
struct TextureTypes {
  DataType data_type;
  const char* image_format;
  const char* precision;
  // A linear texture is a one-row 2-D texture.
  const char* image_2d;
  const char* image_2d_array;
  const char* sampler_2d;
  const char* sampler_2d_array;
};

// Searched linearly by TextureTypesOf; a type missing here, such as FLOAT64 or the 8-bit types,
// gets kNoTextureTypes.
constexpr TextureTypes kTextureTypes[] = {
    {DataType::FLOAT16, "rgba16f", "mediump", "image2D", "image2DArray",
     "sampler2D", "sampler2DArray"},
    {DataType::FLOAT32, "rgba32f", "highp", "image2D", "image2DArray",
     "sampler2D", "sampler2DArray"},
    {DataType::UINT16, "rgba16ui", "mediump", "uimage2D", "uimage2DArray",
     "usampler2D", "usampler2DArray"},
    {DataType::INT16, "rgba16i", "mediump", "iimage2D", "iimage2DArray",
     "isampler2D", "isampler2DArray"},
    {DataType::UINT32, "rgba32ui", "highp", "uimage2D", "uimage2DArray",
     "usampler2D", "usampler2DArray"},
    {DataType::INT32, "rgba32i", "highp", "iimage2D", "iimage2DArray",
     "isampler2D", "isampler2DArray"},
    // A bool texture holds 32-bit floats.
    {DataType::BOOL, "rgba32f", "highp", "image2D", "image2DArray", "sampler2D",
     "sampler2DArray"},
};

// What every other type is declared with: names no GLSL compiler accepts.
constexpr TextureTypes kNoTextureTypes = {
    DataType::UNKNOWN,         "unknown_image_layout",
    "unknown_image_precision", "unknown_image_2d",
    "unknown_image_2d_array",  "unknown_sampler2D",
    "unknown_sampler2DArray"};

struct BufferType {
  DataType data_type;
  // One element: four components.
  const char* element_type;
  bool in_glsl;
};

// A FLOAT16 element packs four halves into two 32-bit words, which Vec4FromHalf and Vec4ToHalf
// unpack and pack. The 64-bit integer entries have in_glsl false, so HasGlslType rejects them.
constexpr BufferType kBufferTypes[] = {
    {DataType::FLOAT16, "uvec2", true},
    {DataType::FLOAT32, "vec4", true},
    {DataType::FLOAT64, "dvec4", true},
    {DataType::UINT8, "uvec4", true},
    {DataType::INT8, "ivec4", true},
    {DataType::UINT16, "uvec4", true},
    {DataType::INT16, "ivec4", true},
    {DataType::UINT32, "uvec4", true},
    {DataType::INT32, "ivec4", true},
    {DataType::UINT64, "u64vec4_not_available_in_glsl", false},
    {DataType::INT64, "i64vec4_not_available_in_glsl", false},
    {DataType::BOOL, "vec4", true},
};

// Because in_glsl is false here, any unlisted type fails HasGlslType.
constexpr BufferType kNoBufferType = {DataType::UNKNOWN, "unknown_buffer_type",
                                      false};

const TextureTypes& TextureTypesOf(DataType data_type) {
  for (const TextureTypes& types : kTextureTypes) {
    if (types.data_type == data_type) return types;
  }
  return kNoTextureTypes;
}

const BufferType& BufferTypeOf(DataType data_type) {
  for (const BufferType& type : kBufferTypes) {
    if (type.data_type == data_type) return type;
  }
  return kNoBufferType;
}

// A Vec3 size is layered: a 2-D array texture, or a buffer addressed with three indices.
bool IsThreeDimensional(const ObjectSize& size) {
  return std::holds_alternative<Vec3<uint32_t>>(size);
}

// The sampler type when `sampler` is set and the texture is read-only, the
// image type otherwise.
const char* ToImageType(const Object& object, bool sampler) {
  const TextureTypes& types = TextureTypesOf(object.data_type);
  const bool three_d = IsThreeDimensional(object.size);
  if (sampler && object.access == AccessType::READ) {
    return three_d ? types.sampler_2d_array : types.sampler_2d;
  }
  return three_d ? types.image_2d_array : types.image_2d;
}

// READ_WRITE gets restrict rather than no qualifier; any other enumerator value gets none.
const char* TextureAccessQualifier(AccessType access) {
  switch (access) {
    case AccessType::READ:
      return " readonly";
    case AccessType::WRITE:
      return " writeonly";
    case AccessType::READ_WRITE:
      return " restrict";
  }
  return "";
}

const char* BufferAccessQualifier(AccessType access, bool mali_gpu) {
  // With mali_gpu set, a read-only buffer is declared without a qualifier; every other case
  // matches the texture qualifiers.
  if (access == AccessType::READ && mali_gpu) return "";
  return TextureAccessQualifier(access);
}

// Which index counts a buffer of each size takes: one (the linear address)
// always, or one per dimension.
struct BufferIndexCountChecker {
  // A linear buffer takes exactly one index; a 2-D or 3-D buffer also accepts a single precomputed
  // linear index.
  bool operator()(size_t) const { return count == 1; }
  bool operator()(const Vec2<uint32_t>&) const {
    return count == 1 || count == 2;
  }
  bool operator()(const Vec3<uint32_t>&) const {
    return count == 1 || count == 3;
  }
  size_t count;
};

// A texture takes one index per dimension; a linear one is a 2-D row.
struct TextureDimensionsGetter {
  // A linear texture takes one index, which AppendTextureCoordinates turns into (i, 0).
  size_t operator()(size_t) const { return 1; }
  size_t operator()(const Vec2<uint32_t>&) const { return 2; }
  size_t operator()(const Vec3<uint32_t>&) const { return 3; }
};

// Registers name_w and name_h, once each, however often the object is read.
struct SizeParametersAdder {
  // A linear object needs no sizes, and name_h only scales the third index, so a 2-D size
  // registers name_w alone.
  void operator()(size_t) const {}
  void operator()(const Vec2<uint32_t>& size) const {
    variables->AddUniformParameter(
        {absl::StrCat(name, "_w"), static_cast<int32_t>(size.x)});
  }
  void operator()(const Vec3<uint32_t>& size) const {
    variables->AddUniformParameter(
        {absl::StrCat(name, "_w"), static_cast<int32_t>(size.x)});
    variables->AddUniformParameter(
        {absl::StrCat(name, "_h"), static_cast<int32_t>(size.y)});
  }
  absl::string_view name;
  VariableAccessor* variables;
};

// name.data[i0 + $name_w$ * (i1 + $name_h$ * (i2))], as many terms as
// indices; the size placeholders are resolved by the variable pass.
void AppendBufferAddress(absl::string_view name, const Indices& indices,
                         std::string* output) {
  // For "t" with indices x, y, z this gives "t.data[x + $t_w$ * (y + $t_h$ * (z))]", and with x, y
  // it gives "t.data[x + $t_w$ * (y)]". indices[0] is always present because TakesIndexCount
  // accepts no count below one.
  absl::StrAppend(output, name, ".data[", indices[0]);
  if (indices.size() >= 2) {
    absl::StrAppend(output, " + $", name, "_w$ * (", indices[1]);
  }
  if (indices.size() == 3) {
    absl::StrAppend(output, " + $", name, "_h$ * (", indices[2], ")");
  }
  if (indices.size() >= 2) output->push_back(')');
  output->push_back(']');
}

// "name, ivec2(i0, 0)" or "name, ivecN(i0, i1, ...)".
void AppendTextureCoordinates(absl::string_view name, const Indices& indices,
                              std::string* output) {
  // One index on a linear texture gives "t, ivec2(i, 0)"; three indices give "t, ivec3(x, y, z)".
  if (indices.size() == 1) {
    absl::StrAppend(output, name, ", ivec2(", indices[0], ", 0)");
    return;
  }
  absl::StrAppend(output, name, ", ivec", indices.size(), "(");
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i > 0) output->append(", ");
    absl::StrAppend(output, indices[i]);
  }
  output->push_back(')');
}

// A texture needs exactly one index per dimension, while buffers follow BufferIndexCountChecker; a
// count of zero passes neither.
bool TakesIndexCount(const Object& object, size_t count) {
  if (object.object_type == ObjectType::TEXTURE) {
    return count == std::visit(TextureDimensionsGetter(), object.size);
  }
  return std::visit(BufferIndexCountChecker{count}, object.size);
}

RewriteResult WrongNumberOfIndices(std::string* output) {
  output->append(kWrongNumberOfIndices);
  return RewriteResult::kFailed;
}

}  // namespace

// TextureTypesOf returns the sentinel object itself for an unlisted type, so comparing addresses
// tells a listed type from an unknown one.
bool HasGlslType(const Object& object) {
  switch (object.object_type) {
    case ObjectType::TEXTURE:
      return &TextureTypesOf(object.data_type) != &kNoTextureTypes;
    case ObjectType::BUFFER:
      return BufferTypeOf(object.data_type).in_glsl;
    case ObjectType::UNKNOWN:
      break;
  }
  return false;
}

ObjectAccessor::ObjectAccessor(bool mali_gpu, bool sampler_textures,
                               VariableAccessor* variables, bool half_precision)
    : mali_gpu_(mali_gpu),
      sampler_textures_(sampler_textures),
      variables_(variables),
      half_precision_(half_precision) {}

RewriteResult ObjectAccessor::Rewrite(absl::string_view input,
                                      std::string* output) {
  absl::string_view location;
  absl::string_view value;
  // False only for an empty or blank element, which is then left to other rewrites.
  if (!object_accessor_internal::SplitAccess(input, &location, &value)) {
    return RewriteResult::kUnrecognized;
  }
  // An element without '=' has an empty value and is a read.
  return value.empty() ? RewriteRead(location, output)
                       : RewriteWrite(location, value, output);
}

const Object* ObjectAccessor::FindElement(absl::string_view location,
                                          ParsedElement* element) const {
  *element = object_accessor_internal::ParseElement(location);
  // A bare parameter placeholder lands here too; the variable pass takes it.
  if (element->name.empty()) return nullptr;
  const auto it = objects_by_name_.find(element->name);
  return it == objects_by_name_.end() ? nullptr : &it->second;
}

RewriteResult ObjectAccessor::RewriteRead(absl::string_view location,
                                          std::string* output) {
  ParsedElement element;
  const Object* object = FindElement(location, &element);
  if (object == nullptr) return RewriteResult::kUnrecognized;
  if (!TakesIndexCount(*object, element.indices.size())) {
    return WrongNumberOfIndices(output);
  }
  if (object->object_type == ObjectType::TEXTURE) {
    // texelFetch takes samplers only: a texture that is written as well is
    // declared as an image even with sampler textures on.
    const bool sampler =
        sampler_textures_ && object->access == AccessType::READ;
    // texelFetch takes an extra level-of-detail argument 0, so the closing text differs:
    // "texelFetch(t, ivec2(i, 0), 0)" versus "imageLoad(t, ivec2(i, 0))".
    output->append(sampler ? "texelFetch(" : "imageLoad(");
    AppendTextureCoordinates(element.name, element.indices, output);
    output->append(sampler ? ", 0)" : ")");
    return RewriteResult::kRewritten;
  }
  // A FLOAT16 buffer holds packed halves that must be unpacked; a FLOAT32 buffer read in half
  // precision is rounded to float16 on load. The two conditions exclude each other, so one ')'
  // closes whichever was opened.
  const bool half = object->data_type == DataType::FLOAT16;
  const bool rounded = half_precision_ && object->data_type == DataType::FLOAT32;
  if (half) output->append("Vec4FromHalf(");
  if (rounded) output->append("RoundToHalf(");
  AppendBufferAddress(element.name, element.indices, output);
  if (half || rounded) output->push_back(')');
  // Only buffers reach this point, so textures never register size parameters.
  AddSizeParameters(element, *object);
  return RewriteResult::kRewritten;
}

RewriteResult ObjectAccessor::RewriteWrite(absl::string_view location,
                                           absl::string_view value,
                                           std::string* output) {
  ParsedElement element;
  const Object* object = FindElement(location, &element);
  if (object == nullptr) return RewriteResult::kUnrecognized;
  if (!TakesIndexCount(*object, element.indices.size())) {
    return WrongNumberOfIndices(output);
  }
  // Masking is applied to the value before any conversion, for textures and buffers alike.
  const std::string stored = Masked(element, *object, value);
  if (object->object_type == ObjectType::TEXTURE) {
    output->append("imageStore(");
    AppendTextureCoordinates(element.name, element.indices, output);
    // In half precision a FLOAT16 texture's value is rounded before the store; a FLOAT16 buffer
    // instead goes through Vec4ToHalf below.
    if (half_precision_ && object->data_type == DataType::FLOAT16) {
      absl::StrAppend(output, ", RoundToHalf(", stored, "))");
    } else {
      absl::StrAppend(output, ", ", stored, ")");
    }
    return RewriteResult::kRewritten;
  }
  AppendBufferAddress(element.name, element.indices, output);
  if (object->data_type == DataType::FLOAT16) {
    absl::StrAppend(output, " = Vec4ToHalf(", stored, ")");
  } else {
    absl::StrAppend(output, " = ", stored);
  }
  AddSizeParameters(element, *object);
  return RewriteResult::kRewritten;
}

// Zeroes the lanes past the last real channel in the last four-channel slice. With channels 6,
// slice (6-1)/4 = 1 keeps 6%4 = 2 lanes: lessThan(ivec4(0,1,2,3), ivec4(2)) is (true, true, false,
// false), so mix takes the value in lanes 0 and 1 and 0.0 in lanes 2 and 3. Every other slice
// compares against 4 and keeps all lanes. Nothing is masked without a registered count, when the
// count is a multiple of 4, when the access lacks the third (slice) index, or for non-float types.
std::string ObjectAccessor::Masked(const ParsedElement& element,
                                   const Object& object,
                                   absl::string_view value) const {
  const auto it = masked_channels_.find(element.name);
  if (it == masked_channels_.end() || it->second % 4 == 0 ||
      element.indices.size() != 3 ||
      (object.data_type != DataType::FLOAT32 &&
       object.data_type != DataType::FLOAT16)) {
    return std::string(value);
  }
  const int32_t channels = it->second;
  return absl::StrCat("mix(vec4(0.0), ", value,
                      ", lessThan(ivec4(0, 1, 2, 3), ivec4(int(",
                      element.indices[2], ") == ", (channels - 1) / 4, " ? ",
                      channels % 4, " : 4)))");
}

void ObjectAccessor::MaskPaddingLanes(const std::string& name,
                                      int32_t channels) {
  // A later call for the same name replaces the earlier count; Masked reads it as each write is
  // rewritten, so it must be set before the shader is rewritten.
  masked_channels_[name] = channels;
}

void ObjectAccessor::AddSizeParameters(const ParsedElement& element,
                                       const Object& object) {
  // A single index is the linear address, which needs no sizes.
  if (element.indices.size() > 1) {
    std::visit(SizeParametersAdder{element.name, variables_}, object.size);
  }
}

// Only textures and buffers are accepted; a name already registered keeps its first object, and
// the call returns false.
bool ObjectAccessor::AddObject(const std::string& name, Object object) {
  if (object.object_type != ObjectType::TEXTURE &&
      object.object_type != ObjectType::BUFFER) {
    return false;
  }
  return objects_by_name_.try_emplace(name, std::move(object)).second;
}

// For a FLOAT32 object t at binding 2, a read-only texture with sampler textures on becomes
// "layout(binding = 2) uniform highp sampler2D t;". Other textures become "layout(rgba32f, binding
// = 2) readonly uniform highp image2D t;", and a read buffer becomes "layout(binding = 2) readonly
// buffer B2 { vec4 data[]; } t;", its block named after the binding.
std::string ObjectAccessor::GetObjectDeclarations() const {
  std::string declarations;
  for (const auto& [name, object] : objects_by_name_) {
    if (object.object_type == ObjectType::TEXTURE) {
      const TextureTypes& types = TextureTypesOf(object.data_type);
      if (sampler_textures_ && object.access == AccessType::READ) {
        absl::StrAppend(&declarations, "layout(binding = ", object.binding,
                        ") uniform ", types.precision, " ",
                        ToImageType(object, true), " ", name, ";\n");
      } else {
        absl::StrAppend(&declarations, "layout(", types.image_format,
                        ", binding = ", object.binding, ")",
                        TextureAccessQualifier(object.access), " uniform ",
                        types.precision, " ", ToImageType(object, false), " ",
                        name, ";\n");
      }
    } else {
      absl::StrAppend(&declarations, "layout(binding = ", object.binding, ")",
                      BufferAccessQualifier(object.access, mali_gpu_),
                      " buffer B", object.binding, " { ",
                      BufferTypeOf(object.data_type).element_type,
                      " data[]; } ", name, ";\n");
    }
  }
  return declarations;
}

// The macros are returned once if any buffer is FLOAT16, because RewriteRead and RewriteWrite wrap
// such buffers in Vec4FromHalf and Vec4ToHalf; RoundToHalf is not defined here.
std::string ObjectAccessor::GetFunctionsDeclarations() const {
  for (const auto& [name, object] : objects_by_name_) {
    if (object.object_type == ObjectType::BUFFER &&
        object.data_type == DataType::FLOAT16) {
      // The argument is parenthesised: a written value is any expression,
      // and "a + b.xy" would swizzle only its last operand.
      return "#define Vec4FromHalf(v) vec4(unpackHalf2x16((v).x), "
             "unpackHalf2x16((v).y))\n"
             "#define Vec4ToHalf(v) uvec2(packHalf2x16((v).xy), "
             "packHalf2x16((v).zw))";
    }
  }
  return "";
}

// Returns copies of the registered objects, in the map's iteration order.
std::vector<Object> ObjectAccessor::GetObjects() const {
  std::vector<Object> objects;
  objects.reserve(objects_by_name_.size());
  for (const auto& [name, object] : objects_by_name_) objects.push_back(object);
  return objects;
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
