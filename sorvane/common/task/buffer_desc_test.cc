/*
 * Checks the shader text that BufferDescriptor::PerformSelector emits for each GPU interface, and
 * the statuses it returns. BufferWithApi builds a GpuInfo for one interface, optionally with the
 * two Vulkan 16-bit extensions. Buffer sets the element type, element size and memory kind. Select
 * runs one selector and turns any failure into an "error: " string, so a single EXPECT_EQ covers
 * both outcomes. The cases cover reads per interface and per memory kind, the limits of packed
 * float16, Write and GetPtr, argument errors, the ReadVec16AsVec4x4 block, exported resources with
 * their element counts, and copy and move.
 */
#include "sorvane/common/task/buffer_desc.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace sorvane {
namespace {

GpuInfo BufferWithApi(GpuApi api, bool explicit_fp16 = false) {
  GpuInfo info;
  info.gpu_api = api;
  // The two extensions switch reads to explicit 16-bit types: the same float16 buffer reads as
  // plain "buffer[X]" with them and as unpacked uint pairs without them.
  if (explicit_fp16) {
    info.vulkan_info.extensions = {"VK_KHR_16bit_storage",
                                   "VK_KHR_shader_float16_int8"};
  }
  return info;
}

BufferDescriptor Buffer(DataType type, int element_size,
                        MemoryType memory = MemoryType::GLOBAL) {
  BufferDescriptor desc;
  desc.element_type = type;
  desc.element_size = element_size;
  desc.memory_type = memory;
  return desc;
}

std::string Select(const BufferDescriptor& desc, const GpuInfo& gpu_info,
                   const std::string& selector,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& template_args = {}) {
  std::string result;
  const absl::Status status =
      desc.PerformSelector(gpu_info, selector, args, template_args, &result);
  // A failed status gets a prefix on its message, so an error never compares equal to an expected
  // snippet of code.
  return status.ok() ? result : "error: " + std::string(status.message());
}

TEST(BufferDescriptorTest, ReadPerInterface) {
  const GpuInfo cl = BufferWithApi(GpuApi::kOpenCl);
  const GpuInfo metal = BufferWithApi(GpuApi::kMetal);
  const GpuInfo vulkan = BufferWithApi(GpuApi::kVulkan);
  const GpuInfo vulkan_fp16 = BufferWithApi(GpuApi::kVulkan, true);
  const GpuInfo web = BufferWithApi(GpuApi::kWebGpu);
  const BufferDescriptor f32 = Buffer(DataType::FLOAT32, 4);
  const BufferDescriptor f16 = Buffer(DataType::FLOAT16, 4);
  EXPECT_EQ(Select(f32, cl, "Read", {"i"}), "buffer[i]");
  EXPECT_EQ(Select(f16, metal, "Read", {"i"}), "buffer[i]");
  EXPECT_EQ(Select(f32, vulkan, "Read", {"i"}), "buffer[i]");
  // Without explicit 16-bit types, a float16 4-vector is stored as two uints that each hold two
  // halves, so .x gives components 0 and 1 and .y gives components 2 and 3.
  EXPECT_EQ(Select(f16, vulkan, "Read", {"X"}),
            "vec4(unpackHalf2x16(buffer[X].x), unpackHalf2x16(buffer[X].y))");
  EXPECT_EQ(Select(f16, vulkan_fp16, "Read", {"X"}), "buffer[X]");
  // In constant memory each 16-byte vector holds two packed 4-vectors. The index is kept in
  // parentheses so that "k + 1" divides as a whole. It selects vector (k + 1) / 2, then the even
  // or odd half of it; for example, k = 2 gives vector 1, components 2 and 3.
  EXPECT_EQ(Select(Buffer(DataType::FLOAT16, 4, MemoryType::CONSTANT), vulkan,
                   "Read", {"k + 1"}),
            "vec4(unpackHalf2x16(buffer[(k + 1) / 2][(k + 1) % 2 == 0 ? 0 : "
            "2]), unpackHalf2x16(buffer[(k + 1) / 2][(k + 1) % 2 == 0 ? 1 : "
            "3]))");
  // A 16-value float16 element is read as a mat4x4 from its .a and .b uint 4-vectors, with four
  // halves per column.
  EXPECT_EQ(Select(Buffer(DataType::FLOAT16, 16), vulkan, "Read", {"j"}),
            "mat4x4(vec4(unpackHalf2x16(buffer[j].a.x), "
            "unpackHalf2x16(buffer[j].a.y)), "
            "vec4(unpackHalf2x16(buffer[j].a.z), "
            "unpackHalf2x16(buffer[j].a.w)), "
            "vec4(unpackHalf2x16(buffer[j].b.x), "
            "unpackHalf2x16(buffer[j].b.y)), "
            "vec4(unpackHalf2x16(buffer[j].b.z), "
            "unpackHalf2x16(buffer[j].b.w)))");
  BufferDescriptor global_space =
      Buffer(DataType::FLOAT16, 1, MemoryType::CONSTANT);
  global_space.attributes = {"kernel_global_space"};
  // An inlined constant is a plain array in the kernel text, so it is indexed directly on both
  // Vulkan and WebGPU.
  EXPECT_EQ(Select(global_space, vulkan, "Read", {"i"}), "buffer[i]");
  EXPECT_EQ(Select(global_space, web, "Read", {"i"}), "buffer[i]");
  // WebGPU reaches a bound buffer through its .data member and unpacks float16 4-vectors with
  // Unpack4x16float.
  EXPECT_EQ(Select(f16, web, "Read", {"i"}),
            "Unpack4x16float(buffer.data[i])");
  EXPECT_EQ(Select(f32, web, "Read", {"i"}), "buffer.data[i]");
  // A default GpuInfo sets no interface, and the read is plain indexing.
  EXPECT_EQ(Select(f32, GpuInfo(), "Read", {"i"}), "buffer[i]");
}

// A uniform block holds 16-byte vectors: constant elements smaller than
// that are picked out of them, whatever their attributes, unless the
// buffer is written into the kernel text.
TEST(BufferDescriptorTest, ConstantReadsOnGlsl) {
  const GpuInfo vulkan = BufferWithApi(GpuApi::kVulkan);
  const GpuInfo vulkan_fp16 = BufferWithApi(GpuApi::kVulkan, true);
  const std::string packed4 =
      "vec4(unpackHalf2x16(buffer[(i) / 2][(i) % 2 == 0 ? 0 : 2]), "
      "unpackHalf2x16(buffer[(i) / 2][(i) % 2 == 0 ? 1 : 3]))";
  // A 16-byte vector holds eight single halves: i / 8 picks the vector, ((i) / 2) % 4 picks its
  // uint, and (i) % 2 picks the half. For example, i = 13 reads vector 1, uint 2, half 1.
  const std::string packed1 =
      "unpackHalf2x16(buffer[(i) / 8][((i) / 2) % 4])[(i) % 2]";
  struct Case {
    DataType type;
    int element_size;
    bool global_space;
    bool explicit_fp16;
    std::string read;
  };
  // The kernel_global_space attribute only helps single float16 or float32 values. Int32 values
  // and 4-vectors stay indexed into 16-byte vectors, and with explicit 16-bit types the packed
  // expressions are wrapped in f16vec4 or float16_t conversions.
  for (const Case& c : std::vector<Case>{
           {DataType::FLOAT32, 4, false, false, "buffer[i]"},
           {DataType::FLOAT32, 1, false, false, "buffer[(i) / 4][(i) % 4]"},
           {DataType::FLOAT32, 1, true, false, "buffer[i]"},
           {DataType::INT32, 1, true, false, "buffer[(i) / 4][(i) % 4]"},
           {DataType::FLOAT16, 4, false, false, packed4},
           {DataType::FLOAT16, 4, true, false, packed4},
           {DataType::FLOAT16, 1, false, false, packed1},
           {DataType::FLOAT16, 1, true, false, "buffer[i]"},
           {DataType::FLOAT16, 4, false, true, "f16vec4(" + packed4 + ")"},
           {DataType::FLOAT16, 1, false, true, "float16_t(" + packed1 + ")"},
           {DataType::FLOAT16, 1, true, true, "buffer[i]"},
       }) {
    BufferDescriptor desc = Buffer(c.type, c.element_size, MemoryType::CONSTANT);
    if (c.global_space) desc.attributes = {"kernel_global_space"};
    // SCOPED_TRACE labels a failure with the expected text, since the cases carry no other name.
    SCOPED_TRACE(c.read);
    EXPECT_EQ(Select(desc, c.explicit_fp16 ? vulkan_fp16 : vulkan, "Read",
                     {"i"}),
              c.read);
  }
}

TEST(BufferDescriptorTest, PackedHalfReadNeedsAnElementOf4Or16) {
  const GpuInfo vulkan = BufferWithApi(GpuApi::kVulkan);
  std::string result = "kept";
  // Element size 2 fits neither the 4-vector packing nor the 16-value packing, so the read fails
  // with kUnimplemented instead of emitting text.
  const absl::Status status = Buffer(DataType::FLOAT16, 2).PerformSelector(
      vulkan, "Read", {"i"}, {}, &result);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(status.message(),
            "BufferDescriptor Read of packed float16 data needs an element "
            "size of 4 or 16, but it is 2");
  EXPECT_EQ(result, "kept");
  // With explicit 16-bit types any size reads.
  EXPECT_EQ(Select(Buffer(DataType::FLOAT16, 2),
                   BufferWithApi(GpuApi::kVulkan, true), "Read", {"i"}),
            "buffer[i]");
}

TEST(BufferDescriptorTest, WriteAndGetPtr) {
  const GpuInfo cl = BufferWithApi(GpuApi::kOpenCl);
  const BufferDescriptor f32 = Buffer(DataType::FLOAT32, 4);
  EXPECT_EQ(
      Select(f32, BufferWithApi(GpuApi::kWebGpu), "Write", {"value", "i"}),
      "buffer.data[i] = value");
  EXPECT_EQ(
      Select(f32, BufferWithApi(GpuApi::kVulkan), "Write", {"value", "i"}),
      "buffer[i] = value");
  // GetPtr with no argument gives the resource name and with an index gives pointer arithmetic. A
  // template type other than the element's type produces a cast through a pointer in the buffer's
  // address space.
  EXPECT_EQ(Select(f32, cl, "GetPtr", {}), "buffer");
  EXPECT_EQ(Select(f32, cl, "GetPtr", {"i"}), "(buffer + i)");
  EXPECT_EQ(Select(f32, cl, "GetPtr", {"i"}, {"half4"}),
            "(__global half4*)&buffer[i]");
  // float4 matches a float32 buffer of 4-vectors, so no cast is emitted.
  EXPECT_EQ(Select(f32, cl, "GetPtr", {"i"}, {"float4"}), "(buffer + i)");
  // Constant memory casts into __constant instead of __global.
  EXPECT_EQ(Select(Buffer(DataType::FLOAT32, 4, MemoryType::CONSTANT), cl,
                   "GetPtr", {}, {"half4"}),
            "(__constant half4*)&buffer");
}

TEST(BufferDescriptorTest, SelectorErrors) {
  const GpuInfo vulkan = BufferWithApi(GpuApi::kVulkan);
  const BufferDescriptor f32 = Buffer(DataType::FLOAT32, 4);
  struct Case {
    const BufferDescriptor* desc;
    std::string selector;
    std::vector<std::string> args;
    std::vector<std::string> template_args;
    absl::StatusCode code;
    std::string message;
  };
  const BufferDescriptor vec16 = Buffer(DataType::FLOAT32, 16);
  const BufferDescriptor unknown16 = Buffer(DataType::UNKNOWN, 16);
  const std::vector<std::string> five = {"a", "b", "c", "d", "i"};
  // The checks run in a set order: first the selector name, matched case-sensitively, then the
  // argument count, then the template argument count. For ReadVec16AsVec4x4 the element size is
  // checked before the argument count and the type, and an UNKNOWN element type with no template
  // argument fails the same way as an unsupported one.
  for (const Case& c : std::vector<Case>{
           {&f32, "read", {"i"}, {}, absl::StatusCode::kNotFound,
            "BufferDescriptor don't have selector with name - read"},
           {&f32, "Read", {}, {}, absl::StatusCode::kNotFound,
            "BufferDescriptor Read require one argument, but 0 was passed"},
           {&f32, "Write", {"v"}, {}, absl::StatusCode::kInvalidArgument,
            "BufferDescriptor Write require two arguments(value, index), but "
            "1 was passed"},
           {&f32, "GetPtr", {"a", "b"}, {"x", "y"},
            absl::StatusCode::kNotFound,
            "BufferDescriptor GetPtr require one or zero arguments, but 2 was "
            "passed"},
           {&f32, "GetPtr", {"a"}, {"x", "y"}, absl::StatusCode::kNotFound,
            "BufferDescriptor GetPtr require one or zero teemplate arguments, "
            "but 2 was passed"},
           {&f32, "ReadVec16AsVec4x4", {"a"}, {},
            absl::StatusCode::kUnavailable,
            "BufferDescriptor::ReadVec16AsVec4x4 available only for vec16 "
            "type."},
           {&vec16, "ReadVec16AsVec4x4", {"a"}, {}, absl::StatusCode::kNotFound,
            "BufferDescriptor::ReadVec16AsVec4x4 require 5 arguments. "
            "Example: args.buffer.ReadVec16AsVec4x4(v0, v1, v2, v3, index)."},
           {&vec16, "ReadVec16AsVec4x4", five, {"double"},
            absl::StatusCode::kUnavailable,
            "Unsupported template_arg in BufferDescriptor::ReadVec16AsVec4x4."},
           {&unknown16, "ReadVec16AsVec4x4", five, {},
            absl::StatusCode::kUnavailable,
            "Unsupported template_arg in BufferDescriptor::ReadVec16AsVec4x4."},
       }) {
    SCOPED_TRACE(c.message);
    std::string result = "kept";
    const absl::Status status = c.desc->PerformSelector(
        vulkan, c.selector, c.args, c.template_args, &result);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(result, "kept");
  }
}

TEST(BufferDescriptorTest, ReadVec16AsVec4x4Blocks) {
  const std::vector<std::string> args = {"r0", "r1", "r2", "r3", "k"};
  // Without explicit 16-bit types the block loads one uvec8 and unpacks it into a mediump mat4x4
  // of sixteen halves. It then hands four 4-value slices to r0 through r3, converted to the
  // template type.
  EXPECT_EQ(
      Select(Buffer(DataType::FLOAT16, 16), BufferWithApi(GpuApi::kVulkan),
             "ReadVec16AsVec4x4", args, {"float"}),
      "  {\n"
      "  uvec8 uw = buffer[k];\n"
      "  mediump mat4x4 w;\n"
      "  w[0] = vec4(unpackHalf2x16(uw.a.x), unpackHalf2x16(uw.a.y));\n"
      "  w[1] = vec4(unpackHalf2x16(uw.a.z), unpackHalf2x16(uw.a.w));\n"
      "  w[2] = vec4(unpackHalf2x16(uw.b.x), unpackHalf2x16(uw.b.y));\n"
      "  w[3] = vec4(unpackHalf2x16(uw.b.z), unpackHalf2x16(uw.b.w));\n"
      "  r0 = ucl::Convert<float4>(FLT16_0123(w));\n"
      "  r1 = ucl::Convert<float4>(FLT16_4567(w));\n"
      "  r2 = ucl::Convert<float4>(FLT16_89ab(w));\n"
      "  r3 = ucl::Convert<float4>(FLT16_cdef(w));\n"
      "  }");
  // OpenCL float32 reads the element straight into a float16 vector of sixteen floats; with no
  // template argument the conversions target float4.
  EXPECT_EQ(Select(Buffer(DataType::FLOAT32, 16),
                   BufferWithApi(GpuApi::kOpenCl), "ReadVec16AsVec4x4", args),
            "  {\n"
            "  float16 w = buffer[k];\n"
            "  r0 = ucl::Convert<float4>(FLT16_0123(w));\n"
            "  r1 = ucl::Convert<float4>(FLT16_4567(w));\n"
            "  r2 = ucl::Convert<float4>(FLT16_89ab(w));\n"
            "  r3 = ucl::Convert<float4>(FLT16_cdef(w));\n"
            "  }");
  const std::string web =
      Select(Buffer(DataType::FLOAT16, 16), BufferWithApi(GpuApi::kWebGpu),
             "ReadVec16AsVec4x4", args, {"half"});
  // On WebGPU a 16-half element spans two 16-byte vec4<u32> words, at k * 2 and k * 2 + 1.
  EXPECT_NE(web.find("  var uw1 : vec4<u32> = buffer.data[k * 2 + 1];\n"),
            std::string::npos)
      << web;
  EXPECT_NE(web.find("  r3 = ucl::Convert<half4>(FLT16_cdef(w));"),
            std::string::npos);
  // With explicit 16-bit types the element is read directly as half16, with no unpacking.
  EXPECT_NE(
      Select(Buffer(DataType::FLOAT16, 16),
             BufferWithApi(GpuApi::kVulkan, true), "ReadVec16AsVec4x4", args)
          .find("  half16 w = buffer[k];\n"),
      std::string::npos);
}

TEST(BufferDescriptorTest, ResourcesAndSize) {
  BufferDescriptor desc = Buffer(DataType::FLOAT32, 4, MemoryType::CONSTANT);
  desc.size = 1024;
  desc.attributes = {"sub_group_uniform"};
  desc.SetAccess(AccessType::READ);
  GPUResources vulkan = desc.GetGPUResources(BufferWithApi(GpuApi::kVulkan));
  ASSERT_EQ(vulkan.buffers.size(), 1u);
  EXPECT_EQ(vulkan.buffers[0].first, "buffer");
  const GPUBufferDescriptor& buffer = vulkan.buffers[0].second;
  EXPECT_EQ(buffer.data_type, DataType::FLOAT32);
  EXPECT_EQ(buffer.element_size, 4);
  EXPECT_EQ(buffer.memory_type, MemoryType::CONSTANT);
  // Vulkan and WebGPU append the element count: 1024 bytes over 16-byte elements (4 float32
  // values) gives 64. OpenCL appends nothing.
  EXPECT_EQ(buffer.attributes,
            (std::vector<std::string>{"sub_group_uniform", "64"}));
  EXPECT_EQ(desc.GetGPUResources(BufferWithApi(GpuApi::kWebGpu))
                .buffers[0]
                .second.attributes.back(),
            "64");
  EXPECT_EQ(desc.GetGPUResources(BufferWithApi(GpuApi::kOpenCl))
                .buffers[0]
                .second.attributes,
            std::vector<std::string>{"sub_group_uniform"});
  // No element size: no count rather than a division by zero.
  desc.element_size = 0;
  EXPECT_EQ(desc.GetGPUResources(BufferWithApi(GpuApi::kVulkan))
                .buffers[0]
                .second.attributes,
            std::vector<std::string>{"sub_group_uniform"});

  BufferDescriptor sized;
  sized.size = 4096;
  EXPECT_EQ(sized.GetSizeInBytes(), 0u);
  sized.data.resize(12);
  EXPECT_EQ(sized.GetSizeInBytes(), 12u);
}

TEST(BufferDescriptorTest, CopyAndMove) {
  BufferDescriptor desc = Buffer(DataType::FLOAT16, 4, MemoryType::CONSTANT);
  desc.attributes = {"kernel_global_space"};
  desc.data = {1, 2, 3, 4};
  desc.size = 4;
  desc.SetStateVar("k", "v");
  // The copy must carry the base class's state variables as well as this class's fields.
  const BufferDescriptor copy = desc;
  EXPECT_EQ(copy.data, desc.data);
  EXPECT_EQ(copy.GetStateVar("k"), "v");
  const BufferDescriptor moved = std::move(desc);
  EXPECT_EQ(moved.data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(moved.attributes, copy.attributes);
  EXPECT_EQ(moved.size, 4);
  EXPECT_EQ(moved.element_type, DataType::FLOAT16);
  EXPECT_TRUE(desc.data.empty());  // NOLINT: checks the moved-from state
  EXPECT_TRUE(desc.attributes.empty());
  EXPECT_TRUE(desc.state_vars().empty());
}

}  // namespace
}  // namespace sorvane
