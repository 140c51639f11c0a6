#ifndef SORVANE_PELKAR_GPU_OBJECT_H_
#define SORVANE_PELKAR_GPU_OBJECT_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/task/gpu_object_desc.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/pelkar/vulkan_wrapper.h"

namespace sorvane {
namespace pelkar {

// What one GPU object binds for one kernel argument: its scalars and its
// Vulkan handles by field name.
struct GPUResourcesWithValue {
  GenericGPUResourcesWithValue generic;
  std::vector<std::pair<std::string, VkBuffer>> buffers;
  std::vector<std::pair<std::string, VkImageView>> images2d;
  std::vector<std::pair<std::string, VkImageView>> image2d_arrays;
  std::vector<std::pair<std::string, VkImageView>> images3d;
  std::vector<std::pair<std::string, VkBufferView>> image_buffers;
};

// A GPU object bound to kernels.
class GPUObject {
 public:
  virtual ~GPUObject() = default;
  // The resources this object offers for an argument described by
  // `descriptor`.
  virtual absl::Status GetGPUResources(
      const GPUObjectDescriptor* descriptor,
      GPUResourcesWithValue* resources) const = 0;
};

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_GPU_OBJECT_H_
