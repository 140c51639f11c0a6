#include "delegates/gpu/vulkan/testing/delegate_roads.h"

#include <string>
#include <utility>

#include "delegates/gpu/vulkan/kernels/registry.h"
#include "delegates/gpu/vulkan/testing/delegate_harness.h"
#include "tools/engine_oracle/road.h"

namespace tflite {
namespace gpu {
namespace vulkan {

void RegisterVulkanDelegateRoads() {
  namespace oracle = ::orvanta::engine_oracle;
  static const bool registered = [] {
    bool all = true;
    for (const auto& [name, precision] :
         {std::pair{"vulkan_delegate_f32", oracle::Precision::kF32},
          std::pair{"vulkan_delegate_f16", oracle::Precision::kF16}}) {
      const std::string road_name = name;
      const oracle::Precision road_precision = precision;
      all &= oracle::RegisterRoad(road_name, [road_name, road_precision] {
        return MakeDelegateRoad(road_name, road_precision,
                                NewNodeShaderRegistry);
      });
    }
    return all;
  }();
  (void)registered;
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
