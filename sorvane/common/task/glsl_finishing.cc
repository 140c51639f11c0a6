/*
 * Turns an assembled kernel into a complete GLSL compute shader for Vulkan or GLES 3.1.
 * FinishGlslShader drives it in order: it gathers the resources the argument objects expose, packs
 * the active scalars into one block of 4-vectors and rewrites their references, then emits one
 * declaration per resource while registering sets and bindings in the shader's GlslBindingLayout.
 * It then hoists local memory above main, prepends the prelude and fills the placeholders, and
 * adds extension and version lines in front. The order in which declarations are emitted fixes the
 * binding numbers, and on Vulkan the set numbers, that the layout reports.
 */
#include "sorvane/common/task/glsl_finishing.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/task/util.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Marks local-memory declarations; sizeof minus one is its length, 7, without the terminator.
constexpr char kLocalPrefix[] = "__local";
// Hoisted shared declarations are inserted just before this text.
constexpr char kMainFunction[] = "MAIN_FUNCTION($0)";

// Format qualifier for write-only images; BOOL is stored as 8-bit unsigned, so it shares rgba8ui.
std::string GetShaderImageType(DataType data_type) {
  switch (data_type) {
    case DataType::FLOAT16:
      return "rgba16f";
    case DataType::FLOAT32:
      return "rgba32f";
    case DataType::UINT8:
    case DataType::BOOL:
      return "rgba8ui";
    case DataType::INT8:
      return "rgba8i";
    case DataType::UINT16:
      return "rgba16ui";
    case DataType::INT16:
      return "rgba16i";
    case DataType::UINT32:
      return "rgba32ui";
    case DataType::INT32:
      return "rgba32i";
    default:
      return "unknown";
  }
}

// Precision follows bit width: 16-bit types mediump, 8-bit and bool lowp, everything else highp.
std::string ImagePrecision(DataType data_type) {
  switch (data_type) {
    case DataType::FLOAT16:
    case DataType::UINT16:
    case DataType::INT16:
      return "mediump";
    case DataType::UINT8:
    case DataType::INT8:
    case DataType::BOOL:
      return "lowp";
    default:
      return "highp";
  }
}

// Prefix that turns image or sampler into its integer form, e.g. UINT8 gives "uimage2D" and INT32
// gives "isampler2D"; floats get none.
std::string ImagePrefix(DataType data_type) {
  switch (data_type) {
    case DataType::UINT8:
    case DataType::UINT16:
    case DataType::UINT32:
    case DataType::BOOL:
      return "u";
    case DataType::INT8:
    case DataType::INT16:
    case DataType::INT32:
      return "i";
    default:
      return "";
  }
}

// element_size counts components, and each row lists the type for 1, 2, 4, 8 and 16 components;
// other sizes give "". Without explicit fp16, halves are carried two per 32-bit word, so a 4-half
// element is uvec2 and a 16-half element is the prelude's uvec8 struct. "no_type" marks sizes that
// one word type cannot hold, e.g. a single UINT8.
std::string DataTypeToGLType(DataType data_type, int element_size,
                             bool explicit_fp16) {
  struct Row {
    const char* sizes[5];  // element size 1, 2, 4, 8, 16
  };
  const auto pick = [&](const Row& row) -> std::string {
    switch (element_size) {
      case 1:
        return row.sizes[0];
      case 2:
        return row.sizes[1];
      case 4:
        return row.sizes[2];
      case 8:
        return row.sizes[3];
      case 16:
        return row.sizes[4];
      default:
        return "";
    }
  };
  switch (data_type) {
    case DataType::FLOAT16:
      return explicit_fp16
                 ? pick(
                       {{"float16_t", "f16vec2", "f16vec4", "half8", "half16"}})
                 : pick({{"no_type", "uint", "uvec2", "uvec4", "uvec8"}});
    case DataType::FLOAT32:
      return pick({{"float", "vec2", "vec4", "mat4x2", "mat4x4"}});
    case DataType::UINT8:
    case DataType::BOOL:
      return pick({{"no_type", "no_type", "uint", "", ""}});
    case DataType::INT8:
      return pick({{"no_type", "no_type", "int", "", ""}});
    case DataType::UINT16:
      return pick({{"no_type", "uint", "uvec2", "", ""}});
    case DataType::INT16:
      return pick({{"no_type", "int", "ivec2", "", ""}});
    case DataType::UINT32:
      return pick({{"uint", "uvec2", "uvec4", "", ""}});
    case DataType::INT32:
      return pick({{"int", "ivec2", "ivec4", "", ""}});
    default:
      return "";
  }
}

// Ceiling division: 10 by 4 gives 3; d must be nonzero.
uint64_t DivideRoundUp(uint64_t n, uint64_t d) { return (n + d - 1) / d; }

// The array a constant buffer is declared as in its std140 uniform block.
// std140 rounds every array element up to 16 bytes while the data is
// uploaded tightly, so only 16-byte elements (and multiples) are declared as
// they are; single 32-bit values go four to a vector, halves (single or
// 4-vectors) into 4-word vectors, as BufferDescriptor's Read picks them out.
// Other kinds have no matching layout and are refused.
absl::StatusOr<std::pair<std::string, uint64_t>> ConstantArray(
    const std::string& name, const GPUBufferDescriptor& desc) {
  // Element count in components, read from the last attribute.
  uint64_t count = 0;
  // GetGPUResources appends the element count last, after the buffer's own
  // attributes.
  if (desc.attributes.empty() ||
      !absl::SimpleAtoi(desc.attributes.back(), &count)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Constant buffer ", name, " has no element count"));
  }
  // Components per element, as in DataTypeToGLType.
  const int size = desc.element_size;
  std::pair<std::string, uint64_t> array;
  switch (desc.data_type) {
    case DataType::FLOAT16:
      // Eight halves fill one uvec4 (4 words of 2), so 10 single halves need 2 vectors; a 4-half
      // element is 2 words, so 3 of them need 2 vectors.
      if (size == 1) array = {"uvec4", DivideRoundUp(count, 8)};
      if (size == 4) array = {"uvec4", DivideRoundUp(count, 2)};
      break;
    case DataType::FLOAT32:
    case DataType::INT32:
    case DataType::UINT32: {
      // vec4, ivec4 or uvec4 for the type; single values go four to a vector, so 9 of them need 3
      // vectors, while 4-component elements map one to one.
      const std::string vec4 = DataTypeToGLType(desc.data_type, 4, false);
      if (size == 1) array = {vec4, DivideRoundUp(count, 4)};
      if (size == 4) array = {vec4, count};
      // A 16-float element is 64 bytes, a multiple of 16, so mat4x4 matches std140 exactly.
      if (size == 16 && desc.data_type == DataType::FLOAT32) {
        array = {"mat4x4", count};
      }
      break;
    }
    default:
      break;
  }
  // Any combination not set above, e.g. INT8 or FLOAT32 with 2 components, leaves the type empty.
  if (array.first.empty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Constant buffer ", name, " of ", ToString(desc.data_type),
        " with element size ", size,
        " has no uniform-block layout matching its data; keep it in global "
        "memory"));
  }
  // GLSL has no empty arrays; the back end rounds the buffer up to match.
  array.second = std::max<uint64_t>(array.second, 1);
  return array;
}

// "set = S, " for Vulkan; GLES has no sets.
std::string SetQualifier(GlslTarget target, int set) {
  return target == GlslTarget::kVulkan ? absl::StrCat("set = ", set, ", ") : "";
}

// Registers `name` with `type` and returns its "set = S, binding = B".
std::string Bind(GlslTarget target, GlslDescriptorType type,
                 const std::string& name, int binding_offset,
                 GlslBindingLayout* layout) {
  // The binding is the index within the type plus the offset, but only the index is recorded in
  // the layout. On Vulkan the first storage image yields "set = 0, binding = 0" if it is the first
  // type asked for; on GLES it is just "binding = 0".
  const int binding = layout->AddBinding(type, name) + binding_offset;
  const int set = layout->GetIndexOfSet(type);
  return absl::StrCat(SetQualifier(target, set), "binding = ", binding);
}

// Emits only the entries whose access matches `access`, so each image map is walked once for
// writes and once for reads; entries with any other access produce nothing.
template <typename Map>
void AppendImages(const Map& images, AccessType access, GlslTarget target,
                  const char* kind, GlslDescriptorType type, int offset,
                  GlslBindingLayout* layout, std::string* text) {
  for (const auto& [name, desc] : images) {
    if (desc.access_type != access) continue;
    // Maps iterate in name order, so bindings within a type follow the names alphabetically.
    const std::string binding = Bind(target, type, name, offset, layout);
    if (access == AccessType::WRITE) {
      absl::StrAppend(
          text, "layout(", GetShaderImageType(desc.data_type), ", ", binding,
          ") writeonly uniform ", ImagePrecision(desc.data_type), " ",
          ImagePrefix(desc.data_type), "image", kind, " ", name, ";\n");
    } else {
      absl::StrAppend(text, "layout(", binding, ") uniform ",
                      ImagePrecision(desc.data_type), " ",
                      ImagePrefix(desc.data_type), "sampler", kind, " ", name,
                      ";\n");
    }
  }
}

// Each field is keyed as object "_" field, e.g. "src" and "tensor" give "src_tensor"; if two
// objects produce the same key, the later one replaces the earlier.
void AddResources(const std::string& object, const GPUResources& resources,
                  GlslResources* out) {
  for (const auto& [field, desc] : resources.buffers) {
    out->buffers[absl::StrCat(object, "_", field)] = desc;
  }
  for (const auto& [field, desc] : resources.images2d) {
    out->images2d[absl::StrCat(object, "_", field)] = desc;
  }
  for (const auto& [field, desc] : resources.image2d_arrays) {
    out->image2d_arrays[absl::StrCat(object, "_", field)] = desc;
  }
  for (const auto& [field, desc] : resources.images3d) {
    out->images3d[absl::StrCat(object, "_", field)] = desc;
  }
  for (const auto& [field, desc] : resources.image_buffers) {
    out->image_buffers[absl::StrCat(object, "_", field)] = desc;
  }
}

template <typename Map>
bool AnyFloat16(const Map& map) {
  return std::any_of(map.begin(), map.end(), [](const auto& entry) {
    return entry.second.data_type == DataType::FLOAT16;
  });
}

// Whether the kernel names a half type of the dialect or of GLSL as a
// whole word.
bool UsesHalfTypes(const std::string& code) {
  // The cast keeps bytes above 127 from reaching the classifier as negative values.
  const auto is_word_char = [](char c) {
    return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_';
  };
  for (const std::string word :
       {"half", "half2", "half3", "half4", "half8", "half16", "float16_t",
        "f16vec2", "f16vec3", "f16vec4", "f16mat4x2", "f16mat4x4"}) {
    // The search resumes one past each hit. A match counts only with no letter, digit or
    // underscore on either side, so "myhalf" or "half4x" are rejected; "half" inside "half2" is
    // rejected too and is caught by the "half2" entry.
    for (size_t at = code.find(word); at != std::string::npos;
         at = code.find(word, at + 1)) {
      const size_t end = at + word.size();
      if ((at == 0 || !is_word_char(code[at - 1])) &&
          (end == code.size() || !is_word_char(code[end]))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// The binding is the list length before the append, so bindings never move. An earlier entry of
// the same name is blanked, not removed: registering a, b, a gives b at 1 and a at 2, and the
// count stays 3.
int GlslBindingLayout::AddBinding(GlslDescriptorType type,
                                  const std::string& name) {
  std::vector<std::string>& names = bindings_[type];
  const int binding = static_cast<int>(names.size());
  // A name registered again moves to the new binding.
  std::replace(names.begin(), names.end(), name, std::string());
  names.push_back(name);
  return binding;
}

// Sets are numbered in order of first request; a type that is never bound never gets a set.
int GlslBindingLayout::GetIndexOfSet(GlslDescriptorType type) {
  auto it = std::find(set_types_.begin(), set_types_.end(), type);
  if (it != set_types_.end()) return static_cast<int>(it - set_types_.begin());
  set_types_.push_back(type);
  return static_cast<int>(set_types_.size()) - 1;
}

// Blanked entries still count, since they hold binding numbers.
int GlslBindingLayout::BindingCount(GlslDescriptorType type) const {
  auto it = bindings_.find(type);
  return it == bindings_.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<GlslBindingLayout::Binding> GlslBindingLayout::GetBindings(
    GlslDescriptorType type) const {
  std::vector<Binding> bindings;
  auto it = bindings_.find(type);
  if (it == bindings_.end()) return bindings;
  // The position in the list is the binding number; blanked names are skipped.
  for (size_t i = 0; i < it->second.size(); ++i) {
    if (!it->second[i].empty()) {
      bindings.push_back({it->second[i], static_cast<int>(i)});
    }
  }
  return bindings;
}

bool GlslResources::HasFloat16Objects() const {
  return AnyFloat16(buffers) || AnyFloat16(images2d) ||
         AnyFloat16(image2d_arrays) || AnyFloat16(images3d) ||
         AnyFloat16(image_buffers);
}

// Object references are read after objects, so a key produced by both keeps the reference's
// resource.
GlslResources CollectGlslResources(const GpuInfo& gpu_info,
                                   const Arguments& args) {
  GlslResources resources;
  for (const auto* map : {&args.objects(), &args.object_refs()}) {
    for (const auto& [name, desc] : *map) {
      AddResources(name, desc->GetGPUResources(gpu_info), &resources);
    }
  }
  return resources;
}

// Each scalar takes one 32-bit component, counted by `slot`; floats and halves share vectors, and
// ints and uints each start a new one. With 5 floats, 1 half and 2 ints: floats get
// cmp_float4_0.xyzw and cmp_float4_1.x, the half cmp_float4_1.y, slot rounds to 8, and the ints
// get cmp_int4_2.x and .y. Slot then rounds to 12, giving 48 bytes. Vector numbers run across
// kinds, so the first int vector here is 2.
GlslScalarBlock ScalarArgumentsToStructWithVec4Fields(const Arguments& args,
                                                      bool explicit_fp16,
                                                      std::string* code) {
  GlslScalarBlock block;
  int slot = 0;
  const char kComponents[] = "xyzw";
  const auto add = [&](const std::string& name, GlslScalarBlock::Kind kind,
                       const char* vector_type, const char* member) {
    const int vector = slot / 4;
    // A member is declared only when a slot opens a new vector.
    if (slot % 4 == 0) {
      absl::StrAppend(&block.members, "  ", vector_type, " ", member, vector,
                      ";\n");
    }
    std::string access = absl::StrCat("pcb.", member, vector, ".",
                                      std::string(1, kComponents[slot % 4]));
    // Halves are stored as 32-bit floats in a vec4, so with explicit fp16 the read converts them.
    if (kind == GlslScalarBlock::Kind::kHalf && explicit_fp16) {
      access = absl::StrCat("float16_t(", access, ")");
    }
    if (code != nullptr) {
      ReplaceAllWords(absl::StrCat(Arguments::kArgsPrefix, name), access, code);
    }
    // Offset in bytes: slot 5 is at 20, component y of the second vector.
    block.slots.push_back({name, kind, static_cast<uint32_t>(4 * slot)});
    ++slot;
  };
  // Rounds to the next multiple of 4: 6 becomes 8, 8 stays 8.
  const auto round_up = [&]() { slot = (slot + 3) / 4 * 4; };
  for (const auto& [name, value] : args.float_values()) {
    if (value.active) {
      add(name, GlslScalarBlock::Kind::kFloat, "vec4", "cmp_float4_");
    }
  }
  for (const auto& [name, value] : args.half_values()) {
    if (value.active) {
      add(name, GlslScalarBlock::Kind::kHalf, "vec4", "cmp_float4_");
    }
  }
  round_up();
  for (const auto& [name, value] : args.int_values()) {
    if (value.active) {
      add(name, GlslScalarBlock::Kind::kInt, "ivec4", "cmp_int4_");
    }
  }
  round_up();
  for (const auto& [name, value] : args.uint_values()) {
    if (value.active) {
      add(name, GlslScalarBlock::Kind::kUint, "uvec4", "cmp_uint4_");
    }
  }
  // Zero when no scalar is active; the last round_up makes this a whole number of vectors.
  block.size_in_bytes = static_cast<uint32_t>(16 * ((slot + 3) / 4));
  return block;
}

std::string GlslScalarBlock::Declaration(GlslTarget target,
                                         int gles_binding) const {
  // No active scalars, no block; the GLES binding of -1 is then never written.
  if (slots.empty()) return "";
  // Both forms lay out vec4 members at 16-byte steps, matching the offsets in slots.
  const std::string head =
      target == GlslTarget::kVulkan
          ? std::string("layout(push_constant)")
          : absl::StrCat("layout(std140, binding = ", gles_binding, ")");
  return absl::StrCat(head, " uniform PushConstantsBlock {\n", members,
                      "} pcb;");
}

std::vector<uint8_t> GlslScalarBlock::Bytes(const Arguments& args) const {
  // Zero-filled, so gaps left by rounding up read as zero.
  std::vector<uint8_t> bytes(size_in_bytes, 0);
  for (const Slot& slot : slots) {
    uint32_t word = 0;
    switch (slot.kind) {
      case Kind::kFloat: {
        // at() throws if the name is absent, so args must still hold every scalar that was packed.
        const float value = args.float_values().at(slot.name).value;
        std::memcpy(&word, &value, 4);
        break;
      }
      case Kind::kHalf: {
        // The half's value is written as a 32-bit float, matching the vec4 member.
        const float value = args.half_values().at(slot.name).value;
        std::memcpy(&word, &value, 4);
        break;
      }
      case Kind::kInt: {
        const int value = args.int_values().at(slot.name).value;
        std::memcpy(&word, &value, 4);
        break;
      }
      case Kind::kUint:
        word = args.uint_values().at(slot.name).value;
        break;
    }
    std::memcpy(bytes.data() + slot.offset, &word, 4);
  }
  return bytes;
}

// Call order fixes the numbering. On Vulkan, storage images take the first set if any image is
// written, buffer types follow as first met, then samplers, then texel buffers.
absl::StatusOr<std::string> ToGlslArguments(const GlslResources& resources,
                                            GlslTarget target,
                                            bool explicit_fp16,
                                            GlslBindingLayout* layout) {
  std::string text;
  const auto image_type = GlslDescriptorType::kStorageImage;
  AppendImages(resources.images2d, AccessType::WRITE, target, "2D", image_type,
               0, layout, &text);
  AppendImages(resources.image2d_arrays, AccessType::WRITE, target, "2DArray",
               image_type, 0, layout, &text);
  AppendImages(resources.images3d, AccessType::WRITE, target, "3D", image_type,
               0, layout, &text);
  for (const auto& [name, desc] : resources.buffers) {
    // Used only for storage buffers; constant buffers take their type from ConstantArray.
    const std::string type =
        DataTypeToGLType(desc.data_type, desc.element_size, explicit_fp16);
    if (desc.memory_type == MemoryType::CONSTANT) {
      // E.g. 10 single FLOAT32 values give "vec4 NAME[3];" in a block named NAME_ubo.
      ASSIGN_OR_RETURN(const auto array, ConstantArray(name, desc));
      const std::string binding =
          Bind(target, GlslDescriptorType::kUniformBuffer, name, 0, layout);
      absl::StrAppend(&text, "layout(std140, ", binding, ") uniform ", name,
                      "_ubo {\n  ", array.first, " ", name, "[", array.second,
                      "];\n};\n");
    } else {
      const std::string binding =
          Bind(target, GlslDescriptorType::kStorageBuffer, name, 0, layout);
      // A std430 block with a runtime-sized array, so the shader does not depend on the length.
      absl::StrAppend(&text, "layout(std430, ", binding, ") buffer ", name,
                      "_ssbo {\n  ", type, " ", name, "[];\n};\n");
    }
  }
  const auto sampler_type = GlslDescriptorType::kCombinedImageSampler;
  AppendImages(resources.images2d, AccessType::READ, target, "2D", sampler_type,
               0, layout, &text);
  AppendImages(resources.image2d_arrays, AccessType::READ, target, "2DArray",
               sampler_type, 0, layout, &text);
  AppendImages(resources.images3d, AccessType::READ, target, "3D", sampler_type,
               0, layout, &text);
  // On GLES texel buffers take texture units after the samplers.
  const int texel_offset =
      target == GlslTarget::kGles31 ? layout->BindingCount(sampler_type) : 0;
  AppendImages(resources.image_buffers, AccessType::READ, target, "Buffer",
               GlslDescriptorType::kUniformTexelBuffer, texel_offset, layout,
               &text);
  return text;
}

// Everything from the prefix to the next ';' is erased and rewritten as "shared" plus the rest, so
// "__local float t[64];" becomes "shared float t[64];". The search resumes where the text was
// erased, and the lines keep their order. Text without the prefix succeeds even without
// MAIN_FUNCTION; an unterminated declaration fails.
absl::Status MoveLocalMemToGlobalScope(std::string* code) {
  std::string declarations;
  size_t position = code->find(kLocalPrefix);
  while (position != std::string::npos) {
    const size_t end = code->find(';', position);
    if (end == std::string::npos) {
      return absl::InternalError("Wrong local memory declaration.");
    }
    const size_t start = position + sizeof(kLocalPrefix) - 1;
    absl::StrAppend(&declarations, "shared",
                    code->substr(start, end + 1 - start), "\n");
    code->erase(position, end + 1 - position);
    position = code->find(kLocalPrefix, position);
  }
  if (declarations.empty()) return absl::OkStatus();
  const size_t main = code->find(kMainFunction);
  if (main == std::string::npos) {
    return absl::InternalError("Can not find MAIN_FUNCTION.");
  }
  code->insert(main, declarations);
  return absl::OkStatus();
}

// Maps the kernel dialect's names onto GLSL. MAIN_FUNCTION carries placeholder $1 for the
// local-size line in front of main.
std::string GetGlslPrelude(bool explicit_fp16) {
  std::string prelude =
      "precision highp int;\n"
      "#define MAIN_FUNCTION $1 void main\n"
      "#define fabs abs\n"
      "#define rsqrt inversesqrt\n"
      "#define int2 ivec2\n"
      "#define int4 ivec4\n"
      "#define uint2 uvec2\n"
      "#define uint4 uvec4\n"
      "#define short mediump int\n"
      "#define short2 mediump ivec2\n"
      "#define short4 mediump ivec4\n"
      "#define ushort mediump uint\n"
      "#define ushort2 mediump uvec2\n"
      "#define ushort4 mediump uvec4\n"
      "#define char lowp int\n"
      "#define char2 lowp ivec2\n"
      "#define char4 lowp ivec4\n"
      "#define uchar lowp uint\n"
      "#define uchar2 lowp uvec2\n"
      "#define uchar4 lowp uvec4\n"
      "#define bool4 bvec4\n";
  if (explicit_fp16) {
    prelude +=
        "#define half float16_t\n"
        "#define half2 f16vec2\n"
        "#define half3 f16vec3\n"
        "#define half4 f16vec4\n"
        "#define half8 f16mat4x2\n"
        "#define half16 f16mat4x4\n";
  } else {
    // Without explicit fp16, halves are mediump floats, and uvec8 is the struct that
    // DataTypeToGLType names for 16 packed halves.
    prelude +=
        "#define half mediump float\n"
        "#define half2 mediump vec2\n"
        "#define half3 mediump vec3\n"
        "#define half4 mediump vec4\n"
        "struct uvec8 { uvec4 a; uvec4 b;};\n"
        "#define half16 mediump mat4x4\n";
  }
  prelude +=
      "#define atan2 atan\n"
      "#define float2 highp vec2\n"
      "#define float3 highp vec3\n"
      "#define float4 highp vec4\n"
      "#define float16 highp mat4x4\n"
      "float select(float a, float b, bool c) { return c ? b : a; }\n"
      "int select(int a, int b, bool c) { return c ? b : a; }\n"
      "#define FLT16_0123(V) V[0]\n"
      "#define FLT16_4567(V) V[1]\n"
      "#define FLT16_89ab(V) V[2]\n"
      "#define FLT16_cdef(V) V[3]\n";
  return prelude;
}

absl::StatusOr<GlslShader> FinishGlslShader(const GpuInfo& gpu_info,
                                            GlslTarget target,
                                            const Arguments& args,
                                            const Vec3<int>& work_group_size,
                                            std::string kernel_code) {
  const bool vulkan = target == GlslTarget::kVulkan;
  const bool explicit_fp16 = vulkan
                                 ? gpu_info.vulkan_info.SupportsExplicitFp16()
                                 : gpu_info.opengl_info.SupportsExplicitFp16();
  GlslShader shader;
  const GlslResources resources = CollectGlslResources(gpu_info, args);
  shader.has_float16_objects = resources.HasFloat16Objects();
  // The kernel is scanned before the scalar rewrite, since the float16_t( casts that rewrite adds
  // are tracked separately by uses_half_scalars.
  const bool uses_half_types = UsesHalfTypes(kernel_code);
  // Scalar references are rewritten ahead of ResolveArgsPass, which handles the rest of the
  // kernel's argument references.
  shader.scalars =
      ScalarArgumentsToStructWithVec4Fields(args, explicit_fp16, &kernel_code);
  const bool uses_half_scalars = std::any_of(
      shader.scalars.slots.begin(), shader.scalars.slots.end(),
      [](const GlslScalarBlock::Slot& slot) {
        return slot.kind == GlslScalarBlock::Kind::kHalf;
      });
  args.ResolveArgsPass(&kernel_code);
  ASSIGN_OR_RETURN(
      const std::string declarations,
      ToGlslArguments(resources, target, explicit_fp16, &shader.layout));
  // Placed at the next uniform-buffer binding after the constant buffers, e.g. 2 after two of
  // them; it is not registered in the layout.
  if (!vulkan && !shader.scalars.slots.empty()) {
    // The scalars' uniform block follows the constant buffers.
    shader.scalar_block_binding =
        shader.layout.BindingCount(GlslDescriptorType::kUniformBuffer);
  }
  kernel_code = absl::StrCat(
      declarations,
      shader.scalars.Declaration(target, shader.scalar_block_binding), "\n",
      kernel_code);
  // Runs after the declarations are prepended, so shared lines land after them and directly before
  // main.
  RETURN_IF_ERROR(MoveLocalMemToGlobalScope(&kernel_code));
  // Vulkan reads the local size from specialization constants 0 to 2; GLES writes the numbers in.
  const std::string local_size =
      vulkan ? "layout(local_size_x_id = 0, local_size_y_id = 1, "
               "local_size_z_id = 2) in;"
             : absl::StrCat("layout(local_size_x = ", work_group_size.x,
                            ", local_size_y = ", work_group_size.y,
                            ", local_size_z = ", work_group_size.z, ") in;");
  // $0 becomes empty and $1 the local-size line, which lands in the MAIN_FUNCTION definition.
  ASSIGN_OR_RETURN(
      std::string text,
      SubstitutePlaceholders(GetGlslPrelude(explicit_fp16) + kernel_code,
                             {"", local_size}));
  // Explicit half types appear through float16 resources, through half
  // scalars ("float16_t(pcb...)") and through the kernel's own half
  // variables; any of them needs the arithmetic-types extension.
  if (explicit_fp16 &&
      (shader.has_float16_objects || uses_half_scalars || uses_half_types)) {
    text = absl::StrCat(
        "#extension GL_EXT_shader_explicit_arithmetic_types_float16 : "
        "require\n#extension GL_EXT_shader_16bit_storage : require\n ",
        text);
  }
  // "#version 310 es" has texel buffers only through an extension, even on
  // a 3.2 context.
  if (!vulkan && !resources.image_buffers.empty()) {
    const char* extension =
        !gpu_info.opengl_info.IsApiOpenGl32OrHigher() &&
                !gpu_info.SupportsExtension("GL_EXT_texture_buffer") &&
                gpu_info.SupportsExtension("GL_OES_texture_buffer")
            ? "GL_OES_texture_buffer"
            : "GL_EXT_texture_buffer";
    text = absl::StrCat("#extension ", extension, " : require\n", text);
  }
  // Added only when a float16 resource exists and the device reports the extension.
  if (vulkan && shader.has_float16_objects &&
      gpu_info.SupportsExtension("VK_EXT_scalar_block_layout")) {
    text = "#extension GL_EXT_scalar_block_layout : require\n" + text;
  }
  // Each earlier step prepends its line, so the version line, added last, comes first, followed by
  // the scalar-layout, texel-buffer and fp16 extensions, then the prelude.
  shader.text =
      absl::StrCat(vulkan ? "#version 450\n" : "#version 310 es\n", text);
  return shader;
}

}  // namespace sorvane
