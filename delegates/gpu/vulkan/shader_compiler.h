#ifndef DELEGATES_GPU_VULKAN_SHADER_COMPILER_H_
#define DELEGATES_GPU_VULKAN_SHADER_COMPILER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "compat/tflite/gpu/gpu_info.h"
#include "delegates/gpu/vulkan/options.h"
#include "delegates/gpu/vulkan/shader_code.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "util/robelt/file/base/private_cache_file.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Turns finished shaders into Vulkan shader modules: prologue, shaderc, and
// two caches. The in-memory cache gives identical texts of one build one
// module; the disk cache keeps the SPIR-V of every text between runs, one
// file per text, in a private directory only. Words read from disk are
// verified (FlatBuffers) and validated (SPIRV-Tools) before they reach the
// driver; a file that fails is recompiled and rewritten. Disk problems never
// fail a compilation. Compile may run concurrently on one compiler.
class ShaderCompiler {
 public:
  // Shader modules by shader text (`source_code`, without the prologue).
  // Owns the modules; they are destroyed with the cache, after every
  // pipeline made from them. Thread-safe.
  class ShaderModuleCache {
   public:
    using UniqueModule =
        vk::UniqueHandle<vk::ShaderModule, vk::DispatchLoaderDynamic>;

    // The module stored for `text`, or a null handle.
    vk::ShaderModule Lookup(const std::string& text) const
        ABSL_LOCKS_EXCLUDED(mutex_);
    // Stores `module` for `text` unless a module is stored already; returns
    // the stored one. A module not stored is destroyed.
    vk::ShaderModule Insert(const std::string& text, UniqueModule module)
        ABSL_LOCKS_EXCLUDED(mutex_);

   private:
    mutable absl::Mutex mutex_;
    absl::flat_hash_map<std::string, UniqueModule> modules_
        ABSL_GUARDED_BY(mutex_);
  };

  // `module_cache` is not owned and must outlive the compiler. The disk
  // cache is off unless `cache_config.cache_directory` names a private
  // directory.
  ShaderCompiler(const GpuInfo& gpu_info, ShaderModuleCache* module_cache,
                 SpirvCacheConfig cache_config);
  virtual ~ShaderCompiler();

  ShaderCompiler(const ShaderCompiler&) = delete;
  ShaderCompiler& operator=(const ShaderCompiler&) = delete;

  // The module for `shader` in `*out`, owned by the module cache. Internal
  // "Compilation failed - " and shaderc's message when the text does not
  // compile; the Vulkan result when the module cannot be created.
  absl::Status Compile(vk::Device device, const vk::DispatchLoaderDynamic& d,
                       const ShaderCode& shader, vk::ShaderModule* out) const;

  // The SPIR-V words of `shader` for this compiler's Vulkan version, with
  // neither device nor caches.
  absl::StatusOr<std::vector<uint32_t>> CompileToWords(
      const ShaderCode& shader) const;

  // The prologue followed by `source_code`: what is compiled.
  std::string CompleteText(const std::string& source_code) const;
  // Where the disk cache keeps the words of `source_code`: the file name
  // "tflite_<hash>.gpu.cache" with the text's 64-bit hash in decimal.
  static std::string CacheFileName(const std::string& source_code);

  uint32_t api_version() const { return api_version_; }

 protected:
  // Runs shaderc on the complete text. Virtual so that tests can count
  // compilations; an override must be thread-safe.
  virtual absl::StatusOr<std::vector<uint32_t>> CompileGlsl(
      const std::string& complete_text) const;

 private:
  // Words from the disk cache if its file for `source_code` holds a valid
  // entry for `complete_text`.
  std::optional<std::vector<uint32_t>> ReadDiskCache(
      const std::string& file_name, const std::string& complete_text) const;
  void WriteDiskCache(const std::string& file_name,
                      const std::string& complete_text,
                      const std::vector<uint32_t>& words) const;

  const uint32_t api_version_;
  struct Shaderc;
  const std::unique_ptr<Shaderc> shaderc_;
  ShaderModuleCache* const module_cache_;
  const SpirvCacheConfig cache_config_;
  // Set when `cache_config_.cache_directory` is private.
  std::optional<::orvanta::file::PrivateCacheDirectory> cache_directory_;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_SHADER_COMPILER_H_
