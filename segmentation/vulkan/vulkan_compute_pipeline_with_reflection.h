#ifndef SEGMENTATION_VULKAN_VULKAN_COMPUTE_PIPELINE_WITH_REFLECTION_H_
#define SEGMENTATION_VULKAN_VULKAN_COMPUTE_PIPELINE_WITH_REFLECTION_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "compat/source_location.h"
#include "file/memfile/embedded_file_set.h"
#include "gpu/vulkan/vulkan_compute_pipeline.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"

namespace hobrim_vandrix {
namespace internal {

// One named descriptor binding of a shader.
struct ReflectionBindingData {
  uint32_t binding = 0;
  uint32_t set = 0;
  vk::DescriptorType descriptor_type = vk::DescriptorType::eSampler;
};

struct SpirvReflectionData {
  // Per set, one layout binding per declared binding in binding order, for
  // the shader's stage, with count 1 and no immutable samplers.
  absl::flat_hash_map<uint32_t, std::vector<vk::DescriptorSetLayoutBinding>>
      bindings_by_set;
  // By the shader variable's name; a later binding of the same name wins.
  absl::flat_hash_map<std::string, ReflectionBindingData> bindings_by_name;
};

// The descriptor bindings a SPIR-V module declares. A module that cannot be
// read is an internal error; arrays of descriptors are unimplemented.
absl::StatusOr<SpirvReflectionData> GetSpirvReflectionData(
    absl::Span<const char> spirv);

}  // namespace internal

// Records one dispatch of a VulkanComputePipelineWithReflection into one
// task: images are bound by the names of the shader's variables. Made by
// CreateTask, filled, then finalized once. Move-only; the pipeline must
// outlive it. A failed call leaves the handler usable but incomplete.
class VulkanShaderTaskHandler {
 public:
  VulkanShaderTaskHandler(VulkanShaderTaskHandler&&) = default;
  VulkanShaderTaskHandler& operator=(VulkanShaderTaskHandler&&) = delete;

  // Binds a sampled, combined or storage image for reading. `sampler` only
  // for combined-image-sampler bindings without an immutable sampler.
  absl::Status SetInput(absl::string_view name,
                        std::shared_ptr<orvanta::VulkanImage> image,
                        vk::Sampler sampler = nullptr);
  // Binds a storage image for writing.
  absl::Status SetOutput(absl::string_view name,
                         std::shared_ptr<orvanta::VulkanImage> image);
  // Replaces the push-constant bytes; `size` must be the pipeline's size.
  absl::Status SetPushConstants(const void* data, uint32_t size);

  // Writes the descriptor set and records the dispatch of x * y * z work
  // groups; the recorded task goes to the caller.
  absl::StatusOr<orvanta::VulkanTask> FinalizeAndDispatch(uint32_t x,
                                                          uint32_t y,
                                                          uint32_t z);
  // As FinalizeAndDispatch, then hands the task to the service's runner.
  absl::Status FinalizeDispatchAndSubmit(uint32_t x, uint32_t y, uint32_t z);

 private:
  friend class VulkanComputePipelineWithReflection;

  VulkanShaderTaskHandler(
      orvanta::VulkanService* service,
      const absl::flat_hash_map<std::string, internal::ReflectionBindingData>*
          bindings_by_name,
      uint32_t expected_push_constants_size, orvanta::VulkanTask task,
      vk::Pipeline pipeline, vk::PipelineLayout pipeline_layout,
      vk::DescriptorSet descriptor_set);

  absl::StatusOr<const internal::ReflectionBindingData*> GetBindingData(
      absl::string_view name) const;
  absl::Status AddImage(const internal::ReflectionBindingData& binding_data,
                        const orvanta::VulkanImage& image,
                        vk::ImageLayout layout, vk::Sampler sampler);

  orvanta::VulkanService* service_;
  // The pipeline's; not owned.
  const absl::flat_hash_map<std::string, internal::ReflectionBindingData>*
      bindings_by_name_;
  uint32_t expected_push_constants_size_;
  // Empty once finalized.
  std::optional<orvanta::VulkanTask> task_;
  vk::Pipeline pipeline_;
  vk::PipelineLayout pipeline_layout_;
  vk::DescriptorSet descriptor_set_;
  // A deque keeps the infos in place while `descriptor_writes_` point at
  // them, across moves of the handler too.
  std::deque<vk::DescriptorImageInfo> image_infos_;
  std::vector<vk::WriteDescriptorSet> descriptor_writes_;
  std::vector<uint8_t> push_constants_;
};

// A compute pipeline of one SPIR-V module whose descriptor-set layout comes
// from the module's own declarations, so that callers bind images by
// variable name. Only descriptor set 0 is supported. A default-constructed
// object has a null pipeline. Move-only; used on one thread.
class VulkanComputePipelineWithReflection {
 public:
  using NamedSampler = std::pair<absl::string_view, vk::Sampler>;

  VulkanComputePipelineWithReflection() = default;
  VulkanComputePipelineWithReflection(
      VulkanComputePipelineWithReflection&& other) noexcept;
  VulkanComputePipelineWithReflection& operator=(
      VulkanComputePipelineWithReflection&& other) noexcept;

  // `samplers` become the immutable samplers of the named sampler or
  // combined-image-sampler bindings. The layout is owned by `pool`, and
  // `service` and `pool` must outlive the pipeline. Every dispatch must set
  // exactly `push_constants_size` bytes of push constants (0: none).
  static absl::StatusOr<VulkanComputePipelineWithReflection> Create(
      orvanta::VulkanService& service, orvanta::VulkanTaskResourcePool& pool,
      absl::string_view spirv,
      const orvanta::VulkanComputePipeline::SpecializationConstants&
          specialization_constants,
      absl::Span<const NamedSampler> samplers, uint32_t push_constants_size);

  // A handler recording into a new compute task of `batch`, with a
  // descriptor set from the batch's resource holder.
  absl::StatusOr<VulkanShaderTaskHandler> CreateTask(
      orvanta::VulkanBatch& batch,
      absl::SourceLocation location = absl::SourceLocation::current());

  vk::Pipeline pipeline() const {
    return pipeline_.has_value() ? pipeline_->pipeline() : vk::Pipeline();
  }
  vk::PipelineLayout pipeline_layout() const {
    return pipeline_.has_value() ? pipeline_->pipeline_layout()
                                 : vk::PipelineLayout();
  }
  vk::DescriptorSetLayout descriptor_set_layout() const {
    return descriptor_set_layout_;
  }
  uint32_t push_constants_size() const { return push_constants_size_; }

 private:
  VulkanComputePipelineWithReflection(
      orvanta::VulkanService& service, orvanta::VulkanComputePipeline pipeline,
      vk::DescriptorSetLayout descriptor_set_layout,
      absl::flat_hash_map<std::string, internal::ReflectionBindingData>
          bindings_by_name,
      uint32_t push_constants_size);

  orvanta::VulkanService* service_ = nullptr;
  std::optional<orvanta::VulkanComputePipeline> pipeline_;
  // Owned by the task-resource pool.
  vk::DescriptorSetLayout descriptor_set_layout_;
  absl::flat_hash_map<std::string, internal::ReflectionBindingData>
      bindings_by_name_;
  uint32_t push_constants_size_ = 0;
};

// The sampler the effects read their images with: linear filtering, edges
// clamped, normalised coordinates, level 0 only.
absl::StatusOr<vk::UniqueSampler> CreateLinearClampSampler(
    const orvanta::VulkanContext& context);

// The module named `name` in `files`; empty when absent, which pipeline
// creation then refuses.
absl::string_view GetEmbeddedShader(const file::memfile::EmbeddedFileSet& files,
                                    absl::string_view name);

}  // namespace hobrim_vandrix

#endif  // SEGMENTATION_VULKAN_VULKAN_COMPUTE_PIPELINE_WITH_REFLECTION_H_
