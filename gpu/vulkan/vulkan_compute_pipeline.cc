/*
 * Builds a compute pipeline from SPIR-V in three steps: a shader module from the words, a pipeline
 * layout with the one descriptor-set layout and an optional compute push-constant range, and then
 * the pipeline itself, optionally specialized. The shader module lives only for the duration of
 * Create and is destroyed on return, while the layout and pipeline move into the result. The
 * byte-string overload copies its input into aligned words and forwards them to the word-span
 * overload.
 */
#include "gpu/vulkan/vulkan_compute_pipeline.h"

#include <cstring>
#include <optional>
#include <utility>

#include "absl/debugging/leak_check.h"
#include "gpu/vulkan/vulkan_status.h"
#include "util/task/status_macros.h"

namespace orvanta {

absl::StatusOr<VulkanComputePipeline> VulkanComputePipeline::Create(
    const VulkanContext& context, vk::PipelineCache cache,
    vk::DescriptorSetLayout descriptor_set_layout,
    absl::Span<const uint32_t> shader_byte_code,
    const SpecializationConstants& constants, uint32_t push_constant_size) {
  // An empty shader fails here as an internal error that names the checked condition, including an
  // empty string passed through the byte overload.
  RET_CHECK(shader_byte_code.size() > 0);
  const vk::Device device = context.GetDevice();
  const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
  // Vulkan takes the code size in bytes, so 256 words become 1024.
  ASSIGN_OR_RETURN(vk::UniqueShaderModule module,
                   StatusOrFromVulkan(device.createShaderModuleUnique(
                       vk::ShaderModuleCreateInfo(
                           {}, shader_byte_code.size() * 4,
                           shader_byte_code.data()),
                       nullptr, dispatch)));
  const vk::PushConstantRange range(vk::ShaderStageFlagBits::eCompute, 0,
                                    push_constant_size);
  vk::PipelineLayoutCreateInfo layout_info({}, descriptor_set_layout);
  // A zero-size range is left out entirely, so shaders without push constants get a layout with no
  // ranges.
  if (push_constant_size != 0) layout_info.setPushConstantRanges(range);
  ASSIGN_OR_RETURN(vk::UniquePipelineLayout layout,
                   StatusOrFromVulkan(device.createPipelineLayoutUnique(
                       layout_info, nullptr, dispatch)));
  // Points into `constants`, which outlives this call, so the pointers stay valid while the
  // pipeline is created.
  const vk::SpecializationInfo specialization(
      static_cast<uint32_t>(constants.entries.size()),
      constants.entries.data(), constants.data.size(), constants.data.data());
  // The entry point is always named main; with no constants, no specialization info is passed.
  const vk::PipelineShaderStageCreateInfo stage(
      {}, vk::ShaderStageFlagBits::eCompute, *module, "main",
      constants.entries.empty() ? nullptr : &specialization);
  // Held in an optional so the result can be produced inside the leak-check scope and still be
  // used after it.
  std::optional<vk::ResultValue<vk::UniquePipeline>> pipeline;
  {
    // Drivers keep compiler state for the process's life.
    absl::LeakCheckDisabler disabler;
    pipeline.emplace(device.createComputePipelineUnique(
        cache, vk::ComputePipelineCreateInfo({}, stage, *layout), nullptr,
        dispatch));
  }
  ASSIGN_OR_RETURN(vk::UniquePipeline created,
                   StatusOrFromVulkan(std::move(*pipeline)));
  return VulkanComputePipeline(std::move(layout), std::move(created));
}

absl::StatusOr<VulkanComputePipeline> VulkanComputePipeline::Create(
    const VulkanContext& context, vk::PipelineCache cache,
    vk::DescriptorSetLayout descriptor_set_layout,
    absl::string_view shader_byte_code,
    const SpecializationConstants& constants, uint32_t push_constant_size) {
  // Six bytes fail here; zero bytes pass this check and are then refused by the non-empty check of
  // the word overload.
  RET_CHECK(shader_byte_code.size() % 4 == 0);
  // Copied: a view's bytes need not be aligned for words.
  std::vector<uint32_t> words(shader_byte_code.size() / 4);
  // For an empty view there is nothing to copy, so memcpy is never handed its pointer.
  if (!words.empty()) {
    std::memcpy(words.data(), shader_byte_code.data(), shader_byte_code.size());
  }
  return Create(context, cache, descriptor_set_layout, words, constants,
                push_constant_size);
}

}  // namespace orvanta
