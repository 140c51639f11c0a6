/*
 * Test helpers that check a node shader's generated code can be turned into shader source and
 * compiled to SPIR-V words. TensorRefForTest describes a tensor as an object sized (w, h, slices).
 * ExpectCompilesEveryWay gives inputs, then outputs, then the code's own objects consecutive
 * bindings, builds the source with ShaderCodegen, and compiles it with ShaderCompiler for each
 * listed Vulkan version at or above the minimum. It repeats this for float32 and float16 and for
 * buffer and texture storage. Failures are reported through gtest, with the precision and storage
 * in the scoped trace and the generated source in the message.
 */
#ifndef DELEGATES_GPU_VULKAN_KERNELS_COMPILE_FOR_TEST_H_
#define DELEGATES_GPU_VULKAN_KERNELS_COMPILE_FOR_TEST_H_

#include <array>
#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/gpu_info.h"
#include "delegates/gpu/vulkan/compiler/shader_codegen.h"
#include "delegates/gpu/vulkan/node_shader.h"
#include "delegates/gpu/vulkan/shader_compiler.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// A reference object of a tensor of `shape` (b, h, w, c).
inline Object TensorRefForTest(const std::array<int64_t, 4>& shape,
                               ObjectType type, DataType data_type,
                               AccessType access) {
  Object object;
  object.object_type = type;
  object.data_type = data_type;
  object.access = access;
  // Size is (w, h, slices): shape (1, 8, 16, 6) gives (16, 8, 2), and the batch is dropped.
  object.size = Vec3<uint32_t>(static_cast<uint32_t>(shape[2]),
                               static_cast<uint32_t>(shape[1]),
                               static_cast<uint32_t>((shape[3] + 3) / 4));
  // Every test tensor gets reference 0; the bindings set by the caller are what tell them apart.
  object.object = ObjectRef{0};
  return object;
}

// Builds `generated` as the compiler would for a node of `inputs` and
// `outputs`, at both precisions, in buffers and in textures, and compiles
// each shader for Vulkan 1.0 and 1.1 (from `min_version` on: subgroup
// operations exist from 1.1).
inline void ExpectCompilesEveryWay(
    const GeneratedCode& generated,
    const std::vector<std::array<int64_t, 4>>& inputs,
    const std::vector<std::array<int64_t, 4>>& outputs,
    uint32_t min_version = VK_MAKE_API_VERSION(0, 1, 0, 0)) {
  for (bool half : {false, true}) {
    for (ObjectType type : {ObjectType::BUFFER, ObjectType::TEXTURE}) {
      SCOPED_TRACE(
          absl::StrCat(half ? "F16 " : "F32 ",
                       type == ObjectType::BUFFER ? "buffer" : "texture"));
      CompilationOptions options;
      options.allow_precision_loss = half;
      options.push_constant_parameters = true;
      const DataType data_type = half ? DataType::FLOAT16 : DataType::FLOAT32;
      CompiledNodeAttributes attr;
      attr.code = generated;
      // Bindings run on across all three loops: two inputs, one output and one weight object get
      // 0, 1, 2 and 3.
      uint32_t binding = 0;
      for (const std::array<int64_t, 4>& shape : inputs) {
        attr.inputs.push_back(
            TensorRefForTest(shape, type, data_type, AccessType::READ));
        attr.inputs.back().binding = binding++;
      }
      for (const std::array<int64_t, 4>& shape : outputs) {
        attr.outputs.push_back(
            TensorRefForTest(shape, type, data_type, AccessType::WRITE));
        attr.outputs.back().binding = binding++;
        attr.output_channels.push_back(static_cast<int32_t>(shape[3]));
      }
      // Only the copy in attr is changed. Its objects take the loop's storage type and, at half
      // precision, go through MaybeConvertToFloat16, so they are declared in the same form as the
      // tensors.
      for (auto& [name, object] : attr.code.objects) {
        object.object_type = type;
        if (half) MaybeConvertToFloat16(&object);
        object.binding = binding++;
      }
      ShaderCode shader;
      // Source generation gets a default GpuInfo, while each compile below sets only the API and
      // its version.
      const GpuInfo no_gpu;
      const absl::Status built =
          ShaderCodegen(options, no_gpu).Build(attr, &shader);
      // ASSERT_TRUE returns from the function on a failed build, so the remaining precision and
      // storage combinations are not tried.
      ASSERT_TRUE(built.ok()) << built;
      for (uint32_t version :
           {VK_MAKE_API_VERSION(0, 1, 0, 0), VK_MAKE_API_VERSION(0, 1, 1, 0)}) {
        // The default minimum of 1.0 compiles both versions; a minimum of 1.1 skips 1.0.
        if (version < min_version) continue;
        GpuInfo gpu_info;
        gpu_info.gpu_api = GpuApi::kVulkan;
        gpu_info.vulkan_info.api_version = version;
        ShaderCompiler::ShaderModuleCache modules;
        const absl::StatusOr<std::vector<uint32_t>> words =
            ShaderCompiler(gpu_info, &modules, SpirvCacheConfig())
                .CompileToWords(shader);
        // EXPECT_TRUE lets a failure on one version still try the next.
        EXPECT_TRUE(words.ok()) << words.status() << "\n"
                                << shader.source_code;
      }
    }
  }
}

// The same for a node of one output.
inline void ExpectCompilesEveryWay(
    const GeneratedCode& generated,
    const std::vector<std::array<int64_t, 4>>& inputs,
    const std::array<int64_t, 4>& output) {
  // Wraps the single output in a one-element list for the general overload.
  ExpectCompilesEveryWay(generated, inputs,
                         std::vector<std::array<int64_t, 4>>{output});
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_COMPILE_FOR_TEST_H_
