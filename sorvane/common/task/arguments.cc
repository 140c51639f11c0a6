/*
 * Keeps a kernel's named arguments: four scalar maps (int, uint, float, half) plus two maps of GPU
 * object descriptors, objects_ and object_refs_. Code refers to an argument as the prefix followed
 * by its name. Merge and RenameArgs append a postfix to names, in the maps and in code
 * respectively. Compile adds each object's scalar arguments, marks the scalars the code reads as
 * active, and then writes inlinable constant buffers into the code as literal arrays.
 * ResolveArgsPass strips the prefix from every reference.
 */
#include "sorvane/common/task/arguments.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/util.h"

namespace sorvane {
namespace {

// Length of the prefix without its terminating null; for "args." it is 5.
constexpr size_t kPrefixLength = sizeof(Arguments::kArgsPrefix) - 1;

// Whether the "args." at `position` starts a reference: a prefix that ends
// another word ("myargs.x") does not.
bool StartsReference(const std::string& code, size_t position) {
  // A reference starts at position 0 or after a non-word character: "x+args.y" counts, while
  // "myargs.y" does not.
  return position == 0 || !IsWordChar(code[position - 1]);
}

// Calls `rewrite`(position, word) for each reference in `code`, left to
// right; it returns where the search goes on.
template <typename Rewrite>
void ForEachReference(std::string* code, Rewrite rewrite) {
  size_t position = code->find(Arguments::kArgsPrefix);
  while (position != std::string::npos) {
    size_t next = position + 1;
    if (StartsReference(*code, position)) {
      const std::string word = GetNextWord(*code, position + kPrefixLength);
      // The callback edits code in place and returns the offset to resume from, which lies past
      // whatever it changed.
      if (!word.empty()) next = rewrite(position, word);
    }
    position = code->find(Arguments::kArgsPrefix, next);
  }
}

// The name a merged scalar gets: an object's scalar ("src_tensor_width")
// follows its object's new name ("src_tensor_link1_width").
std::string RenameArg(const std::vector<std::string>& object_names,
                      const std::string& postfix, const std::string& name) {
  // The name must continue with '_' right after the object name, so "src_tensorx" is not matched.
  // A name that no object prefixes, such as "scale", simply gets the postfix: "scale_link1".
  for (const std::string& object : object_names) {
    if (name.size() > object.size() && absl::StartsWith(name, object) &&
        name[object.size()] == '_') {
      return absl::StrCat(object, postfix, name.substr(object.size()));
    }
  }
  return name + postfix;
}

template <typename Map>
absl::Status MoveObjects(Map& from, Map& to, const std::string& postfix,
                         const std::vector<std::string>& exception_names,
                         const char* collision_message,
                         std::vector<std::string>* object_names) {
  for (auto it = from.begin(); it != from.end();) {
    // Excepted names stay in `from` and are neither renamed nor recorded.
    if (std::find(exception_names.begin(), exception_names.end(),
                  it->first) != exception_names.end()) {
      ++it;
      continue;
    }
    // The name is recorded before the collision check. On a collision, entries already moved stay
    // moved and the error returns at once.
    object_names->push_back(it->first);
    const std::string new_name = it->first + postfix;
    if (to.count(new_name) != 0) {
      return absl::InvalidArgumentError(
          absl::StrCat(collision_message, new_name));
    }
    to[new_name] = std::move(it->second);
    it = from.erase(it);
  }
  return absl::OkStatus();
}

template <typename Map>
void MergeScalars(const Map& from, Map& to,
                  const std::vector<std::string>& object_names,
                  const std::string& postfix) {
  for (const auto& [name, value] : from) {
    // Only .value is copied, and an existing entry under the renamed name is overwritten.
    to[RenameArg(object_names, postfix, name)].value = value.value;
  }
}

template <typename Map>
absl::Status SetValue(Map& map, const std::string& name,
                      decltype(Map::mapped_type::value) value,
                      const char* kind) {
  auto it = map.find(name);
  // Set* only changes arguments added earlier; an unknown name gives NotFound.
  if (it == map.end()) {
    return absl::NotFoundError(
        absl::StrCat("No ", kind, " argument with name - ", name));
  }
  it->second.value = value;
  return absl::OkStatus();
}

template <typename Map>
void MarkActive(Map& map, const std::set<std::string>& names) {
  // Every entry is rewritten, so scalars missing from names become inactive.
  for (auto& [name, value] : map) value.active = names.count(name) != 0;
}

// A decimal that reads back as the same float, always with a point or an
// exponent so that every language takes it as a floating-point literal.
std::string FloatLiteral(float value) {
  char text[32];
  // Nine significant digits are enough to round-trip any float.
  std::snprintf(text, sizeof(text), "%.9g", value);
  std::string literal = text;
  // 1.0f prints as "1", which becomes "1.0"; "1e-10" already has an exponent and is kept as it is.
  if (literal.find_first_of(".e") == std::string::npos) literal += ".0";
  return literal;
}

// The element values of a buffer about to be inlined, widened to float.
absl::Status ReadInlinedValues(const std::string& name,
                               const BufferDescriptor& buffer,
                               std::vector<float>* values) {
  const size_t element_bytes = SizeOf(buffer.element_type);
  // Empty data is rejected, and so is a byte count that is no multiple of the element size, such
  // as 10 bytes of 4-byte elements.
  if (buffer.data.empty() || buffer.data.size() % element_bytes != 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Constant buffer ", name, " to write into the kernel holds ",
        buffer.data.size(), " bytes, not a whole, non-zero number of ",
        ToString(buffer.element_type), " values"));
  }
  const size_t count = buffer.data.size() / element_bytes;
  values->resize(count);
  for (size_t i = 0; i < count; ++i) {
    if (buffer.element_type == DataType::FLOAT16) {
      uint16_t bits;
      // memcpy reads each element without needing the byte array to be aligned for the element
      // type.
      std::memcpy(&bits, buffer.data.data() + 2 * i, 2);
      (*values)[i] = half::BitsToFloat(bits);
    } else {
      // Any type other than FLOAT16 is copied as four raw bytes into a float.
      std::memcpy(&(*values)[i], buffer.data.data() + 4 * i, 4);
    }
    // Infinities and NaN are refused because printf prints them as text that no kernel language
    // reads as a number.
    if (!std::isfinite((*values)[i])) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Constant buffer ", name, " to write into the kernel holds ",
          (*values)[i], " at element ", i,
          "; only finite values can be written"));
    }
  }
  return absl::OkStatus();
}

}  // namespace

// Delegates to move assignment, which leaves `other` with all six maps empty.
Arguments::Arguments(Arguments&& other) noexcept { *this = std::move(other); }

Arguments& Arguments::operator=(Arguments&& other) noexcept {
  if (this == &other) return *this;
  int_values_ = std::move(other.int_values_);
  uint_values_ = std::move(other.uint_values_);
  float_values_ = std::move(other.float_values_);
  half_values_ = std::move(other.half_values_);
  object_refs_ = std::move(other.object_refs_);
  objects_ = std::move(other.objects_);
  // Clearing makes the moved-from object definitely empty, rather than only in an unspecified
  // moved-from state.
  other.ReleaseCPURepresentation();
  return *this;
}

void Arguments::AddInt(const std::string& name, int value) {
  int_values_[name].value = value;
}
void Arguments::AddUint(const std::string& name, uint32_t value) {
  uint_values_[name].value = value;
}
void Arguments::AddFloat(const std::string& name, float value) {
  float_values_[name].value = value;
}

void Arguments::AddFloat(const std::string& name, float value,
                         DataType data_type) {
  // FLOAT16 stores a converted half and FLOAT32 stores a float; any other type adds nothing.
  if (data_type == DataType::FLOAT16) {
    half_values_[name].value = half(value);
  } else if (data_type == DataType::FLOAT32) {
    float_values_[name].value = value;
  }
}

void Arguments::AddObjectRef(const std::string& name, AccessType access_type,
                             GPUObjectDescriptorPtr descriptor) {
  // Access is set on the descriptor before it moves into the map. A second reference of the same
  // name replaces the first.
  descriptor->SetAccess(access_type);
  object_refs_[name] = std::move(descriptor);
}

void Arguments::AddObject(const std::string& name,
                          GPUObjectDescriptorPtr descriptor) {
  descriptor->SetAccess(AccessType::READ);
  objects_[name] = std::move(descriptor);
}

absl::Status Arguments::SetInt(const std::string& name, int value) {
  return SetValue(int_values_, name, value, "int");
}
absl::Status Arguments::SetUint(const std::string& name, uint32_t value) {
  return SetValue(uint_values_, name, value, "uint");
}
absl::Status Arguments::SetFloat(const std::string& name, float value) {
  return SetValue(float_values_, name, value, "float");
}
absl::Status Arguments::SetHalf(const std::string& name, half value) {
  return SetValue(half_values_, name, value, "half");
}

absl::Status Arguments::GetDescriptor(const std::string& name,
                                      GPUObjectDescriptor** descriptor) const {
  // object_refs_ is searched first, so a reference shadows an object of the same name.
  for (const auto* map : {&object_refs_, &objects_}) {
    auto it = map->find(name);
    if (it != map->end()) {
      *descriptor = it->second.get();
      return absl::OkStatus();
    }
  }
  return absl::NotFoundError(absl::StrCat("No GPU object with name - ", name));
}

void Arguments::RenameArgs(const std::string& postfix,
                           std::string* code) const {
  // The postfix goes right after the word: with postfix "_link1" and word "src_tensor",
  // "args.src_tensor.Read" becomes "args.src_tensor_link1.Read".
  ForEachReference(code, [&](size_t position, const std::string& word) {
    const size_t word_start = position + kPrefixLength;
    code->insert(word_start + word.size(), postfix);
    // The search goes on inside the postfix, which never holds the prefix.
    return word_start + word.size();
  });
}

absl::Status Arguments::Merge(Arguments&& args, const std::string& postfix,
                              const std::vector<std::string>& exception_names) {
  std::vector<std::string> object_names;
  // References are moved before objects, and both add to object_names, so the scalars of either
  // kind are renamed with their object.
  absl::Status status =
      MoveObjects(args.object_refs_, object_refs_, postfix, exception_names,
                  "Object reference name collision. Name - ", &object_names);
  if (!status.ok()) return status;
  status = MoveObjects(args.objects_, objects_, postfix, exception_names,
                       "Object name collision. Name - ", &object_names);
  if (!status.ok()) return status;
  // Scalars are merged last, once object_names is complete. They ignore exception_names, and args
  // keeps its scalars and any excepted objects.
  MergeScalars(args.int_values_, int_values_, object_names, postfix);
  MergeScalars(args.uint_values_, uint_values_, object_names, postfix);
  MergeScalars(args.float_values_, float_values_, object_names, postfix);
  MergeScalars(args.half_values_, half_values_, object_names, postfix);
  return absl::OkStatus();
}

void Arguments::GetActiveArguments(const std::string& code) {
  std::set<std::string> names;
  size_t position = code.find(kArgsPrefix);
  while (position != std::string::npos) {
    const size_t start = position + kPrefixLength;
    // A name runs from the character after the prefix through the following word characters.
    // "args.scale*2" yields "scale", and "args.src_tensor.Read" yields "src_tensor", which is no
    // scalar.
    if (StartsReference(code, position) && start < code.size()) {
      size_t end = start + 1;
      while (end < code.size() && IsWordChar(code[end])) ++end;
      names.insert(code.substr(start, end - start));
    }
    position = code.find(kArgsPrefix, position + 1);
  }
  // Only the four scalar maps are marked; object names collected here mark nothing.
  MarkActive(float_values_, names);
  MarkActive(half_values_, names);
  MarkActive(int_values_, names);
  MarkActive(uint_values_, names);
}

absl::Status Arguments::Compile(const GpuInfo& gpu_info, std::string* code) {
  // Object scalars must exist before GetActiveArguments, because it marks only entries already
  // present. Buffers are inlined last.
  absl::Status status = AddObjectsScalarArgs(gpu_info);
  if (!status.ok()) return status;
  GetActiveArguments(*code);
  return ResolveKernelGlobalSpaceBuffers(gpu_info, code);
}

absl::Status Arguments::AddObjectsScalarArgs(const GpuInfo& gpu_info) {
  for (const auto* map : {&objects_, &object_refs_}) {
    for (const auto& [name, descriptor] : *map) {
      // A constant array on GLSL and WebGPU is declared with its element
      // count, which needs whole elements of a known size.
      const auto* buffer = dynamic_cast<const BufferDescriptor*>(descriptor.get());
      if (buffer != nullptr && buffer->memory_type == MemoryType::CONSTANT &&
          (gpu_info.IsGlsl() || gpu_info.IsApiWebGpu())) {
        // With element_size 4 and a 4-byte type, an element is 16 bytes, so a 40-byte buffer fails
        // (40 % 16 = 8). A non-positive element size or a negative buffer size also fails.
        const int64_t element_bytes =
            static_cast<int64_t>(buffer->element_size) *
            static_cast<int64_t>(SizeOf(buffer->element_type));
        if (element_bytes <= 0 || buffer->size < 0 ||
            buffer->size % element_bytes != 0) {
          return absl::InvalidArgumentError(absl::StrCat(
              "Constant buffer ", name, " of ", buffer->size,
              " bytes is no whole number of elements of ",
              buffer->element_size, " ", ToString(buffer->element_type),
              " values"));
        }
      }
      const GPUResources resources = descriptor->GetGPUResources(gpu_info);
      for (const std::string& r : resources.ints) {
        // Each resource becomes a scalar named object, '_' and resource, such as
        // "src_tensor_width", set to 0. An existing entry of that name is reset to 0.
        int_values_[absl::StrCat(name, "_", r)].value = 0;
      }
      for (const std::string& r : resources.floats) {
        float_values_[absl::StrCat(name, "_", r)].value = 0.0f;
      }
    }
  }
  return absl::OkStatus();
}

absl::Status Arguments::ResolveKernelGlobalSpaceBuffers(const GpuInfo& gpu_info,
                                                        std::string* code) {
  for (auto it = objects_.begin(); it != objects_.end();) {
    const std::string& name = it->first;
    const auto* buffer = dynamic_cast<const BufferDescriptor*>(it->second.get());
    // Only buffers in objects_ that are inlined constants, on GLSL, WebGPU, Metal or OpenCL, are
    // written into the code; other objects stay in objects_.
    const bool inlinable =
        buffer != nullptr && buffer->IsInlinedConstant() &&
        (gpu_info.IsGlsl() || gpu_info.IsApiWebGpu() ||
         gpu_info.IsApiMetal() || gpu_info.IsApiOpenCl());
    if (!inlinable) {
      ++it;
      continue;
    }
    std::vector<float> values;
    absl::Status status = ReadInlinedValues(name, *buffer, &values);
    // A failure returns at once, and buffers handled before it stay inlined and erased.
    if (!status.ok()) return status;
    const DataType type = buffer->element_type;
    const bool explicit_fp16 = gpu_info.IsGlslSupportsExplicitFp16();
    std::string declaration;
    std::string suffix = "f";
    std::string closing = "};\n";
    // GLSL builds an array constructor closed by ");", using the "hf" suffix for FLOAT16 when
    // explicit fp16 is supported. WebGPU uses array(...) with bare literals. Metal and OpenCL
    // declare a sized brace list with the "f" suffix.
    if (gpu_info.IsGlsl()) {
      declaration = absl::StrCat(
          "const ", ToGlslShaderDataType(type, 1, true, explicit_fp16), " ",
          name, "_buffer[] = ",
          ToGlslShaderDataType(type, 1, false, explicit_fp16), "[](\n");
      if (type == DataType::FLOAT16 && explicit_fp16) suffix = "hf";
      closing = ");\n";
    } else if (gpu_info.IsApiWebGpu()) {
      declaration = absl::StrCat("const ", name, "_buffer = array(\n");
      suffix = "";
      closing = ");\n";
    } else if (gpu_info.IsApiMetal()) {
      declaration = absl::StrCat("constant ", ToMetalDataType(type, 1), " ",
                                 name, "_buffer[", values.size(), "] = {\n");
    } else {
      // Reached only for OpenCL, since inlinable excludes every other API.
      declaration = absl::StrCat("__constant ", ToCLDataType(type, 1), " ",
                                 name, "_buffer[", values.size(), "] = {\n");
    }
    std::vector<std::string> lines;
    lines.reserve(values.size());
    // Values 1 and 0.5 on OpenCL give the lines "  1.0f" and "  0.5f", joined by ",\n" and
    // followed by "};\n".
    for (float value : values) {
      lines.push_back(absl::StrCat("  ", FloatLiteral(value), suffix));
    }
    *code = absl::StrCat(declaration, absl::StrJoin(lines, ",\n"), closing,
                         *code);
    // Each declaration is prepended, so a later buffer appears above earlier ones. The object
    // leaves objects_, so GetDescriptor no longer finds it.
    it = objects_.erase(it);
  }
  return absl::OkStatus();
}

void Arguments::ResolveArgsPass(std::string* code) const {
  ForEachReference(code, [&](size_t position, const std::string& word) {
    // After the prefix is erased, the word starts at position, so resuming at position plus the
    // word's size skips it: with words "k0" and "k1", "args.k0 + args.k1" becomes "k0 + k1".
    code->erase(position, kPrefixLength);
    return position + word.size();
  });
}

void Arguments::ReleaseCPURepresentation() {
  // Clears all six maps; the move operations rely on this to empty their source.
  int_values_.clear();
  uint_values_.clear();
  float_values_.clear();
  half_values_.clear();
  objects_.clear();
  object_refs_.clear();
}

}  // namespace sorvane
