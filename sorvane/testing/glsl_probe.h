#ifndef SORVANE_TESTING_GLSL_PROBE_H_
#define SORVANE_TESTING_GLSL_PROBE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gpu/gl_context.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"

namespace sorvane {
namespace testing {

// A compute shader whose body is already GLSL. It reads the 32-bit words
// `in_words[]` and writes `out_words[]`; both arrays are declared for it.
struct GlslProgram {
  // Text between the buffer declarations and main(): constants, functions,
  // #define lines.
  std::string declarations;
  // The statements of main().
  std::string body;
  std::vector<uint32_t> input;
  size_t output_words = 1;
  uint32_t local_size[3] = {1, 1, 1};
  uint32_t groups[3] = {1, 1, 1};
};

// Compiles and runs GLSL for real: as GLSL 4.50 through shaderc, validated by
// SPIRV-Tools, on the machine's Vulkan device (lavapipe); and as "#version
// 310 es" on an EGL context (llvmpipe). For tests only.
class GlslProbe {
 public:
  static absl::StatusOr<std::unique_ptr<GlslProbe>> Create();
  ~GlslProbe();

  // The output words after one dispatch. With `explicit_fp16` the shader
  // enables explicit float16 arithmetic, which the device must support.
  absl::StatusOr<std::vector<uint32_t>> RunOnVulkan(const GlslProgram& program,
                                                    bool explicit_fp16 = false);
  absl::StatusOr<std::vector<uint32_t>> RunOnGles(const GlslProgram& program);

  // A finished "#version 310 es" shader (FinishGlslShader) on llvmpipe: the
  // uniform blocks at their bindings with their bytes, a zeroed storage
  // buffer of `output_bytes` at `output_binding`, one dispatch of `groups`;
  // returns the storage buffer's bytes.
  struct UniformBlock {
    int binding = 0;
    std::vector<uint8_t> bytes;
  };
  absl::StatusOr<std::vector<uint8_t>> RunFinishedOnGles(
      const std::string& source, const std::vector<UniformBlock>& uniforms,
      int output_binding, size_t output_bytes, const uint32_t groups[3]);

  // Compile-only checks of complete shader texts (version line included).
  // GLSL 4.50 for Vulkan through shaderc, then SPIR-V validation.
  static absl::Status CompileForVulkan(const std::string& source);
  // GLSL ES 3.10 through glslang's front end, without a target interface.
  static absl::Status ValidateEs310(const std::string& source);
  // Compiles and links the text on the EGL context (llvmpipe).
  absl::Status CompileAndLinkOnGles(const std::string& source);

  // Whether the Vulkan device runs float16 arithmetic (shaderFloat16).
  bool SupportsExplicitFp16OnVulkan() const;

  // The shader texts the two runs compile.
  static std::string VulkanSource(const GlslProgram& program,
                                  bool explicit_fp16);
  static std::string GlesSource(const GlslProgram& program);

 private:
  // A buffer bound before a GLES dispatch: its target (uniform or storage
  // buffer), binding and contents.
  struct GlesBuffer {
    unsigned int target = 0;
    int binding = 0;
    std::vector<uint8_t> bytes;
  };

  GlslProbe() = default;
  absl::StatusOr<std::vector<uint8_t>> DispatchOnGles(
      const std::string& source, const std::vector<GlesBuffer>& inputs,
      int output_binding, size_t output_bytes, const uint32_t groups[3]);

  std::unique_ptr<orvanta::VulkanContext> vulkan_context_;
  std::unique_ptr<orvanta::VulkanService> vulkan_service_;
  std::unique_ptr<orvanta::VulkanTaskResourcePool> pool_;
  vk::DescriptorSetLayout layout_;
  std::shared_ptr<orvanta::GlContext> gl_context_;
};

}  // namespace testing
}  // namespace sorvane

#endif  // SORVANE_TESTING_GLSL_PROBE_H_
