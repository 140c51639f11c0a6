#ifndef GPU_VULKAN_VULKAN_COMPUTE_PIPELINE_H_
#define GPU_VULKAN_VULKAN_COMPUTE_PIPELINE_H_

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace orvanta {

// A compute pipeline of one SPIR-V shader ("main") with its layout: one
// descriptor-set layout (not owned; it must outlive the pipeline) and an
// optional push-constant range. Move-only; immutable once made.
class VulkanComputePipeline {
 public:
  // 32-bit constants with IDs 0, 1, 2... packed back to back.
  struct SpecializationConstants {
    template <typename... T>
    explicit SpecializationConstants(T... values) {
      (Add(values), ...);
    }

    std::vector<uint8_t> data;
    std::vector<vk::SpecializationMapEntry> entries;

   private:
    template <typename T>
    void Add(T value) {
      static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t> ||
                        std::is_same_v<T, int> || std::is_same_v<T, float> ||
                        std::is_same_v<T, bool>,
                    "Specialization constants are 32-bit");
      uint32_t bits;
      if constexpr (std::is_same_v<T, bool>) {
        bits = value ? 1 : 0;
      } else {
        std::memcpy(&bits, &value, sizeof(bits));
      }
      const uint32_t offset = static_cast<uint32_t>(data.size());
      entries.emplace_back(static_cast<uint32_t>(entries.size()), offset, 4);
      data.resize(offset + 4);
      std::memcpy(data.data() + offset, &bits, 4);
    }
  };

  static absl::StatusOr<VulkanComputePipeline> Create(
      const VulkanContext& context, vk::PipelineCache cache,
      vk::DescriptorSetLayout descriptor_set_layout,
      absl::Span<const uint32_t> shader_byte_code,
      const SpecializationConstants& constants, uint32_t push_constant_size);
  // `shader_byte_code` holds whole 32-bit words.
  static absl::StatusOr<VulkanComputePipeline> Create(
      const VulkanContext& context, vk::PipelineCache cache,
      vk::DescriptorSetLayout descriptor_set_layout,
      absl::string_view shader_byte_code,
      const SpecializationConstants& constants, uint32_t push_constant_size);

  VulkanComputePipeline(VulkanComputePipeline&&) = default;
  VulkanComputePipeline& operator=(VulkanComputePipeline&&) = default;

  vk::Pipeline pipeline() const { return *pipeline_; }
  vk::PipelineLayout pipeline_layout() const { return *layout_; }

 private:
  VulkanComputePipeline(vk::UniquePipelineLayout layout,
                        vk::UniquePipeline pipeline)
      : layout_(std::move(layout)), pipeline_(std::move(pipeline)) {}

  // The pipeline goes before its layout.
  vk::UniquePipelineLayout layout_;
  vk::UniquePipeline pipeline_;
};

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_COMPUTE_PIPELINE_H_
