#ifndef DELEGATES_GPU_VULKAN_PIPELINE_CACHE_H_
#define DELEGATES_GPU_VULKAN_PIPELINE_CACHE_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "delegates/gpu/vulkan/execution_environment.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// The version-one header that starts the data of every pipeline cache, as
// the device wrote it (little-endian).
struct pipeline_cache_header_v1 {
  uint32_t headerSize;
  uint32_t headerVersion;
  uint32_t vendorID;
  uint32_t deviceID;
  uint8_t pipelineCacheUUID[VK_UUID_SIZE];

  // True when the data was written by this device and driver: a non-zero
  // size, version one, and vendor, device and cache UUID of `properties`.
  bool good(const vk::PhysicalDeviceProperties& properties) const;
};
static_assert(sizeof(pipeline_cache_header_v1) == 32);

// A new pipeline cache in `*cache`, seeded from the file at `path` when the
// file holds data of this device: the file is used only in a private
// directory (see util/robelt/file/base/private_cache_file.h), and data
// shorter than its header, or whose header is of another device or driver,
// or whose headerSize is below 32 or beyond the data, is dropped (and the
// file removed) rather than handed to the driver. A missing or unusable file
// gives an empty cache. Errors: the Vulkan result of the creation.
absl::Status LoadPipelineCache(const ExecutionEnvironment& environment,
                               const std::string& path,
                               vk::UniqueHandle<vk::PipelineCache,
                                                vk::DispatchLoaderDynamic>*
                                   cache);

// Writes `cache`'s data to `path` through a temporary file and a rename, so
// an interrupted save leaves the previous file whole. Nothing is written
// outside a private directory, and a failed write is not an error. Errors:
// the Vulkan result of fetching the data.
absl::Status SavePipelineCache(const ExecutionEnvironment& environment,
                               const std::string& path,
                               vk::PipelineCache cache);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_PIPELINE_CACHE_H_
