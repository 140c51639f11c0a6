/*
 * Describes a GPU buffer argument and turns the calls that kernel text makes on it ("selectors")
 * into source for each GPU API. GetGPUResources reports the one resource named "buffer" that the
 * backend declares; for constant buffers on GLSL and WebGPU it also appends an element count.
 * PerformSelector dispatches by name to Read, Write, GetPtr and ReadVec16AsVec4x4. Each of these
 * writes an expression or block into *result, built from element_type, element_size, memory_type
 * and attributes. IsInlinedConstant picks out constant float buffers that are written into the
 * kernel as arrays, and Read indexes those differently.
 */
#include "sorvane/common/task/buffer_desc.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "sorvane/common/task/util.h"

namespace sorvane {

// The base is moved first; it does not touch the fields read afterwards. Scalars are copied, while
// attributes and data are moved, which leaves other's vectors valid but unspecified.
BufferDescriptor::BufferDescriptor(BufferDescriptor&& other) noexcept
    : GPUObjectDescriptor(std::move(other)),
      element_type(other.element_type),
      element_size(other.element_size),
      memory_type(other.memory_type),
      attributes(std::move(other.attributes)),
      size(other.size),
      data(std::move(other.data)) {}

BufferDescriptor& BufferDescriptor::operator=(
    BufferDescriptor&& other) noexcept {
  // The guard keeps a self-move from moving the vectors into themselves.
  if (this != &other) {
    GPUObjectDescriptor::operator=(std::move(other));
    element_type = other.element_type;
    element_size = other.element_size;
    memory_type = other.memory_type;
    attributes = std::move(other.attributes);
    size = other.size;
    data = std::move(other.data);
  }
  return *this;
}

// An exact, case-sensitive match against any entry.
bool BufferDescriptor::HasAttribute(const std::string& attribute) const {
  return std::find(attributes.begin(), attributes.end(), attribute) !=
         attributes.end();
}

// All four conditions must hold. Read relies on this test to index inlined arrays directly instead
// of unpacking vectors.
bool BufferDescriptor::IsInlinedConstant() const {
  return memory_type == MemoryType::CONSTANT && element_size == 1 &&
         (element_type == DataType::FLOAT16 ||
          element_type == DataType::FLOAT32) &&
         HasAttribute("kernel_global_space");
}

GPUResources BufferDescriptor::GetGPUResources(const GpuInfo& gpu_info) const {
  GPUResources resources;
  GPUBufferDescriptor desc;
  desc.data_type = element_type;
  desc.access_type = access_type_;
  desc.element_size = element_size;
  desc.memory_type = memory_type;
  desc.attributes = attributes;
  // For example, float32 with element size 4 and size 64 gives 16 bytes per element and appends
  // "4". A negative element size counts as 0. The 64-bit product avoids int overflow, and the
  // division truncates: 12 bytes over 8-byte elements appends "1".
  if ((gpu_info.IsGlsl() || gpu_info.IsApiWebGpu()) &&
      memory_type == MemoryType::CONSTANT) {
    // The backend declares the constant array with this length. A buffer
    // without a whole element size gets none; the kernel arguments refuse it
    // when they compile.
    const uint64_t element_bytes =
        static_cast<uint64_t>(std::max(element_size, 0)) *
        SizeOf(element_type);
    if (element_bytes != 0) {
      desc.attributes.push_back(
          absl::StrCat(static_cast<uint64_t>(size) / element_bytes));
    }
  }
  // Every selector's output refers to this name "buffer".
  resources.buffers.push_back({"buffer", std::move(desc)});
  return resources;
}

// Unknown selector names return NotFound. Only GetPtr and ReadVec16AsVec4x4 look at template_args.
absl::Status BufferDescriptor::PerformSelector(
    const GpuInfo& gpu_info, const std::string& selector,
    const std::vector<std::string>& args,
    const std::vector<std::string>& template_args, std::string* result) const {
  if (selector == "Read") return PerformReadSelector(gpu_info, args, result);
  if (selector == "Write") return PerformWriteSelector(gpu_info, args, result);
  if (selector == "GetPtr") {
    return PerformGetPtrSelector(args, template_args, result);
  }
  if (selector == "ReadVec16AsVec4x4") {
    return PerformReadVec16AsVec4x4Selector(gpu_info, args, template_args,
                                            result);
  }
  return absl::NotFoundError(absl::StrCat(
      "BufferDescriptor don't have selector with name - ", selector));
}

absl::Status BufferDescriptor::PerformReadSelector(
    const GpuInfo& gpu_info, const std::vector<std::string>& args,
    std::string* result) const {
  // Read takes exactly one index.
  if (args.size() != 1) {
    return absl::NotFoundError(
        absl::StrCat("BufferDescriptor Read require one argument, but ",
                     args.size(), " was passed"));
  }
  const std::string& i = args[0];
  const std::string plain = absl::StrCat("buffer[", i, "]");
  if (gpu_info.IsGlsl()) {
    const bool explicit_fp16 = gpu_info.IsGlslSupportsExplicitFp16();
    const bool is_half = element_type == DataType::FLOAT16;
    if (memory_type == MemoryType::CONSTANT && !IsInlinedConstant()) {
      // A uniform block rounds array elements up to 16 bytes while the data
      // is packed tightly: elements smaller than 16 bytes are declared as
      // 4-word vectors (see ToGlslArguments) and picked out of them.
      const std::string j = absl::StrCat("(", i, ")");
      // Index 3 reads vector 1 (3 / 2), and since 3 is odd it takes words 2 and 3, each unpacked
      // into two halves.
      if (is_half && element_size == 4) {
        // One 4-word vector holds two elements: an even index takes words 0
        // and 1, an odd one words 2 and 3.
        const std::string read = absl::StrCat(
            "vec4(unpackHalf2x16(buffer[", j, " / 2][", j,
            " % 2 == 0 ? 0 : 2]), unpackHalf2x16(buffer[", j, " / 2][", j,
            " % 2 == 0 ? 1 : 3]))");
        *result = explicit_fp16 ? absl::StrCat("f16vec4(", read, ")") : read;
        return absl::OkStatus();
      }
      // Index 5 reads vector 0 (5 / 8), word 2 ((5 / 2) % 4), component 1 (5 % 2).
      if (is_half && element_size == 1) {
        // Eight halves to a vector, two to a word.
        const std::string read =
            absl::StrCat("unpackHalf2x16(buffer[", j, " / 8][(", j,
                         " / 2) % 4])[", j, " % 2]");
        *result = explicit_fp16 ? absl::StrCat("float16_t(", read, ")") : read;
        return absl::OkStatus();
      }
      // Four floats to a vector: index 6 becomes buffer[(6) / 4][(6) % 4], i.e. vector 1,
      // component 2.
      if (!is_half && element_size == 1) {
        *result = absl::StrCat("buffer[", j, " / 4][", j, " % 4]");
        return absl::OkStatus();
      }
    }
    // Plain indexing is used when nothing is packed: float32, halves with native float16 support,
    // or an inlined array. Other constant layouts not matched above also fall through to here.
    if (!is_half || explicit_fp16 ||
        (memory_type == MemoryType::CONSTANT && IsInlinedConstant())) {
      *result = plain;
      return absl::OkStatus();
    }
    // Halves are packed two to a 32-bit word.
    if (element_size == 16) {
      // The element is the backend's "struct uvec8 { uvec4 a; uvec4 b;};".
      std::string text;
      // The four vec4 rows come from a.x/a.y, a.z/a.w, b.x/b.y and b.z/b.w, four words of two
      // halves each, which makes 16 values.
      for (const char* half : {"a", "b"}) {
        for (const char* words : {"x, y", "z, w"}) {
          // Characters 0 and 3 of "x, y" and "z, w" are the two component letters.
          const std::string first(1, words[0]);
          const std::string second(1, words[3]);
          absl::StrAppend(&text, text.empty() ? "" : ", ",
                          "vec4(unpackHalf2x16(buffer[", i, "].", half, ".",
                          first, "), unpackHalf2x16(buffer[", i, "].", half,
                          ".", second, "))");
        }
      }
      *result = absl::StrCat("mat4x4(", text, ")");
      return absl::OkStatus();
    }
    // Four halves fill two words, read as .x and .y.
    if (element_size == 4) {
      *result = absl::StrCat("vec4(unpackHalf2x16(buffer[", i,
                             "].x), unpackHalf2x16(buffer[", i, "].y))");
      return absl::OkStatus();
    }
    // Packed float16 reads exist only for elements of 4 or 16 halves.
    return absl::UnimplementedError(absl::StrCat(
        "BufferDescriptor Read of packed float16 data needs an element size "
        "of 4 or 16, but it is ",
        element_size));
  }
  if (gpu_info.IsApiWebGpu()) {
    // Only the attribute is checked here, so any buffer tagged for the global space is indexed as
    // a plain array. Other buffers are reached through .data, and float16 data is unpacked when
    // the device lacks float16 support.
    if (HasAttribute("kernel_global_space")) {
      *result = plain;
    } else if (element_type == DataType::FLOAT16 &&
               !gpu_info.webgpu_info.supports_fp16) {
      *result = absl::StrCat("Unpack4x16float(buffer.data[", i, "])");
    } else {
      *result = absl::StrCat("buffer.data[", i, "]");
    }
    return absl::OkStatus();
  }
  *result = plain;
  return absl::OkStatus();
}

absl::Status BufferDescriptor::PerformWriteSelector(
    const GpuInfo& gpu_info, const std::vector<std::string>& args,
    std::string* result) const {
  // Arguments come as (value, index), so Write(v, i) becomes "buffer[i] = v".
  if (args.size() != 2) {
    return absl::InvalidArgumentError(absl::StrCat(
        "BufferDescriptor Write require two arguments(value, index), but ",
        args.size(), " was passed"));
  }
  *result = absl::StrCat(gpu_info.IsApiWebGpu() ? "buffer.data[" : "buffer[",
                         args[1], "] = ", args[0]);
  return absl::OkStatus();
}

absl::Status BufferDescriptor::PerformGetPtrSelector(
    const std::vector<std::string>& args,
    const std::vector<std::string>& template_args, std::string* result) const {
  if (args.size() > 1) {
    return absl::NotFoundError(absl::StrCat(
        "BufferDescriptor GetPtr require one or zero arguments, but ",
        args.size(), " was passed"));
  }
  if (template_args.size() > 1) {
    return absl::NotFoundError(absl::StrCat(
        "BufferDescriptor GetPtr require one or zero teemplate arguments, "
        "but ",
        template_args.size(), " was passed"));
  }
  std::string conversion;
  // A cast is added only when the requested type differs from the element's own OpenCL type. It
  // takes the form "(<memory type> T*)&", placed before buffer or buffer[i].
  if (template_args.size() == 1 &&
      template_args[0] != ToCLDataType(element_type, element_size)) {
    conversion = absl::StrCat("(", MemoryTypeToCLType(memory_type), " ",
                              template_args[0], "*)&");
  }
  // Without a cast, an index gives pointer arithmetic "(buffer + i)". With no index the result is
  // the buffer itself.
  if (args.empty()) {
    *result = conversion + "buffer";
  } else if (!conversion.empty()) {
    *result = absl::StrCat(conversion, "buffer[", args[0], "]");
  } else {
    *result = absl::StrCat("(buffer + ", args[0], ")");
  }
  return absl::OkStatus();
}

absl::Status BufferDescriptor::PerformReadVec16AsVec4x4Selector(
    const GpuInfo& gpu_info, const std::vector<std::string>& args,
    const std::vector<std::string>& template_args, std::string* result) const {
  // Only 16-value elements can be split into four rows.
  if (element_size != 16) {
    return absl::UnavailableError(
        "BufferDescriptor::ReadVec16AsVec4x4 available only for vec16 type.");
  }
  // The first four arguments receive the rows, and the fifth is the element index.
  if (args.size() != 5) {
    return absl::NotFoundError(
        "BufferDescriptor::ReadVec16AsVec4x4 require 5 arguments. Example: "
        "args.buffer.ReadVec16AsVec4x4(v0, v1, v2, v3, index).");
  }
  // The result type is the element's type unless a parseable type name is given. It fails when no
  // type is given and the element's type is UNKNOWN.
  DataType result_type = element_type;
  const bool type_given = template_args.size() == 1;
  if ((type_given && !DataTypeFromTypeName(template_args[0], &result_type)) ||
      (!type_given && element_type == DataType::UNKNOWN)) {
    return absl::UnavailableError(
        "Unsupported template_arg in BufferDescriptor::ReadVec16AsVec4x4.");
  }
  const bool is_half = element_type == DataType::FLOAT16;
  std::vector<std::string> lines = {"  {"};
  if (gpu_info.IsGlsl()) {
    // Without native float16, the element is read as the uvec8 pair of uvec4 and unpacked into a
    // mediump mat4x4, two halves per word.
    if (is_half && !gpu_info.IsGlslSupportsExplicitFp16()) {
      lines.insert(
          lines.end(),
          {"  uvec8 uw = buffer[index];", "  mediump mat4x4 w;",
           "  w[0] = vec4(unpackHalf2x16(uw.a.x), unpackHalf2x16(uw.a.y));",
           "  w[1] = vec4(unpackHalf2x16(uw.a.z), unpackHalf2x16(uw.a.w));",
           "  w[2] = vec4(unpackHalf2x16(uw.b.x), unpackHalf2x16(uw.b.y));",
           "  w[3] = vec4(unpackHalf2x16(uw.b.z), unpackHalf2x16(uw.b.w));"});
    } else {
      lines.push_back(absl::StrCat("  ", is_half ? "half16" : "float16",
                                   " w = buffer[index];"));
    }
  } else if (gpu_info.IsApiWebGpu()) {
    // Without float16 support, one element spans two vec4<u32> entries (8 words, 16 halves), so
    // element i starts at entry i * 2.
    if (is_half && !gpu_info.webgpu_info.supports_fp16) {
      lines.insert(lines.end(),
                   {"  var uw0 : vec4<u32> = buffer.data[index * 2 + 0];",
                    "  var uw1 : vec4<u32> = buffer.data[index * 2 + 1];",
                    "  var w : mat4x4<f32>;",
                    "  w[0] = Unpack4x16float(uw0.xy);",
                    "  w[1] = Unpack4x16float(uw0.zw);",
                    "  w[2] = Unpack4x16float(uw1.xy);",
                    "  w[3] = Unpack4x16float(uw1.zw);"});
    } else {
      lines.push_back(absl::StrCat("  ", ToUclDataType(element_type, 16),
                                   " w = buffer.data[index];"));
    }
  } else {
    lines.push_back(absl::StrCat("  ", ToUclDataType(element_type, 16),
                                 " w = buffer[index];"));
  }
  // Row k converts components 4k to 4k+3, named by the hex digits in kParts, to a 4-wide vector of
  // the result type.
  const std::string t4 = ToUclDataType(result_type, 4);
  const char* kParts[] = {"0123", "4567", "89ab", "cdef"};
  for (int k = 0; k < 4; ++k) {
    lines.push_back(absl::StrCat("  v", k, " = ucl::Convert<", t4, ">(FLT16_",
                                 kParts[k], "(w));"));
  }
  lines.push_back("  }");
  *result = ReplaceAllInOnePass(absl::StrJoin(lines, "\n"),
                             {{"v0", args[0]},
                              {"v1", args[1]},
                              {"v2", args[2]},
                              {"v3", args[3]},
                              {"index", args[4]}});
  return absl::OkStatus();
}

}  // namespace sorvane
