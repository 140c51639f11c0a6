#ifndef DELEGATES_GPU_VULKAN_OPTIONS_H_
#define DELEGATES_GPU_VULKAN_OPTIONS_H_

#include <string>

#include "delegates/gpu/vulkan/object.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Steers the compiler, the code generator and the node shaders; copied by
// value into each.
struct CompilationOptions {
  // Intermediate tensors and constants become float16 and shaders declare
  // float precision mediump.
  bool allow_precision_loss = false;
  bool fuse_operations = false;
  // Parameter values are written into the shader text as literals.
  bool inline_parameters = false;
  // Read by nobody.
  bool reserved_flag = false;
  // UNKNOWN is resolved from the GPU when the compiler is created.
  ObjectType preferred_object_type = ObjectType::UNKNOWN;
  ObjectType reference_object_type = ObjectType::UNKNOWN;
  // The batch dimension of every value is set to 1 before compiling.
  bool dynamic_batch = false;
  // With `fuse_operations`, also fuse nodes into their consumers' inputs.
  bool fuse_auto_input = false;
  // Read-only textures are declared as samplers.
  bool sampler_textures = false;
  // Parameters not inlined are specialization constants and one
  // push-constant block instead of plain uniforms.
  bool push_constant_parameters = false;
};

// Steers the inference-context builder, which keeps a pointer to it for the
// whole build.
struct RuntimeOptions {
  // Read-only textures are bound as combined image samplers.
  bool sampler_textures = false;
  // Objects share device memory where their lifetimes allow.
  bool reuse_object_memory = false;
  // Constant data goes up through a host-visible copy buffer.
  bool use_copy_buffer = false;
  // Vulkan pipeline-cache file; empty reads and writes none.
  std::string pipeline_cache_path;
};

// The on-disk SPIR-V cache. An empty directory turns the cache off; a
// directory given must be private to this user, which the shader compiler
// checks before it reads or writes there.
struct SpirvCacheConfig {
  // Compiled SPIR-V is read from the cache but never written to it.
  bool read_only = false;
  std::string cache_directory;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_OPTIONS_H_
