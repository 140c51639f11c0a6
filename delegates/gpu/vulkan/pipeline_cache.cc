/*
 * Reads and writes the Vulkan pipeline-cache blob, going through PrivateCacheDirectory so that
 * only a private directory is read or written. LoadPipelineCache reads the file and checks its
 * header against the physical device with Usable and good. It deletes data that fails and creates
 * a cache from what remains, possibly nothing. SavePipelineCache fetches the driver's data with a
 * size-then-fill query and writes it back under the same name. File problems on either side are
 * swallowed; only Vulkan failures become errors.
 */
#include "delegates/gpu/vulkan/pipeline_cache.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "delegates/gpu/vulkan/vulkan_result.h"
#include "util/robelt/file/base/private_cache_file.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::orvanta::file::PrivateCacheDirectory;

// 32 bytes, fixed by the static_assert beside the struct; both the shortest data accepted and the
// smallest headerSize allowed.
constexpr size_t kHeaderBytes = sizeof(pipeline_cache_header_v1);

// True when `data` may be handed to the driver: our header rule on top of
// `good`, since a driver reads headerSize bytes without checking them
// against the data's length.
bool Usable(const std::string& data,
            const vk::PhysicalDeviceProperties& properties) {
  if (data.size() < kHeaderBytes) return false;
  pipeline_cache_header_v1 header;
  // Copied out rather than cast, since the string's bytes carry no alignment for the struct.
  std::memcpy(&header, data.data(), kHeaderBytes);
  return header.headerSize >= kHeaderBytes &&
         header.headerSize <= data.size() && header.good(properties);
}

}  // namespace

bool pipeline_cache_header_v1::good(
    const vk::PhysicalDeviceProperties& properties) const {
  // Every identifying field must match, so data from another GPU or a driver with another cache
  // UUID is refused; headerSize is only checked non-zero here, and Usable adds its bounds.
  return headerSize != 0 && headerVersion == 1 &&
         vendorID == properties.vendorID && deviceID == properties.deviceID &&
         std::memcmp(pipelineCacheUUID, properties.pipelineCacheUUID.data(),
                     VK_UUID_SIZE) == 0;
}

absl::Status LoadPipelineCache(
    const ExecutionEnvironment& environment, const std::string& path,
    vk::UniqueHandle<vk::PipelineCache, vk::DispatchLoaderDynamic>* cache) {
  const vk::DispatchLoaderDynamic& d = environment.dispatch();
  std::string directory_path;
  std::string name;
  ::orvanta::file::SplitCacheFilePath(path, &directory_path, &name);
  std::string data;
  absl::StatusOr<PrivateCacheDirectory> directory =
      PrivateCacheDirectory::Open(directory_path);
  // An unopenable directory or unreadable file leaves `data` empty, which gives an empty cache
  // rather than an error.
  if (directory.ok()) {
    absl::StatusOr<std::string> read = directory->Read(name);
    if (read.ok()) data = *std::move(read);
  }
  if (!data.empty()) {
    const vk::PhysicalDeviceProperties properties =
        environment.physical_device().getProperties(d);
    // `directory` is open here because `data` is filled only after it opened; unusable data is
    // deleted so later loads don't read it again, and a failed removal is only logged.
    if (!Usable(data, properties)) {
      data.clear();
      if (!directory->Remove(name).ok()) {
        std::cerr << "Couldn't remove cache file: " << path << "\n";
      }
    }
  }
  // With a size of zero the driver creates an empty cache.
  vk::PipelineCacheCreateInfo create_info({}, data.size(), data.data());
  vk::PipelineCache created;
  const vk::Result result = environment.device().createPipelineCache(
      &create_info, nullptr, &created, d);
  if (result != vk::Result::eSuccess) {
    return VkResultToStatus(static_cast<VkResult>(result));
  }
  *cache = vk::UniqueHandle<vk::PipelineCache, vk::DispatchLoaderDynamic>(
      created, vk::ObjectDestroy<vk::Device, vk::DispatchLoaderDynamic>(
                   environment.device(), nullptr, d));
  return absl::OkStatus();
}

absl::Status SavePipelineCache(const ExecutionEnvironment& environment,
                               const std::string& path,
                               vk::PipelineCache cache) {
  const vk::DispatchLoaderDynamic& d = environment.dispatch();
  const VkDevice device = environment.device();
  std::vector<uint8_t> data;
  VkResult result;
  // First ask for the size, then fill a buffer of it; VK_INCOMPLETE means the buffer was too
  // small, for instance because the cache grew between the calls, so the whole query repeats.
  do {
    size_t size = 0;
    result = d.vkGetPipelineCacheData(device, cache, &size, nullptr);
    if (result != VK_SUCCESS) break;
    data.resize(size);
    result = d.vkGetPipelineCacheData(device, cache, &size, data.data());
    if (result == VK_SUCCESS || result == VK_INCOMPLETE) {
      // Keeps only the bytes the driver actually wrote.
      data.resize(std::min(size, data.size()));
    }
  } while (result == VK_INCOMPLETE);
  // Only a failed fetch is an error; directory trouble below still returns OK.
  if (result != VK_SUCCESS) return VkResultToStatus(result);

  std::string directory_path;
  std::string name;
  ::orvanta::file::SplitCacheFilePath(path, &directory_path, &name);
  absl::StatusOr<PrivateCacheDirectory> directory =
      PrivateCacheDirectory::Open(directory_path);
  if (directory.ok()) {
    // A failed save costs the next run its warm cache, nothing more.
    (void)directory->Write(
        name, std::string(reinterpret_cast<const char*>(data.data()),
                          data.size()));
  }
  return absl::OkStatus();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
