#ifndef SORVANE_PELKAR_ORVANTA_IO_COPIERS_H_
#define SORVANE_PELKAR_ORVANTA_IO_COPIERS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "util/embedded/embedded_files.h"
#include "gpu/vulkan/vulkan_compute_pipeline.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "sorvane/pelkar/vulkan_spatial_tensor.h"

// The copy shaders, compiled at build time: "image_to_f16_buffer.spv",
// "image_to_f32_buffer.spv", "f16_buffer_to_image.spv",
// "f32_buffer_to_image.spv" (rgba8) and the r8 and rg8 forms of the last
// two ("f32_buffer_to_image_r8.spv", ...).
const FileToc* copy_shaders_files_create();
size_t copy_shaders_files_size();

namespace sorvane {
namespace pelkar {

// Whether a tensor can be copied: batch 1, depth 1, 1 to 4 channels, buffer
// storage holding one four-component element per cell, and ⌈w/8⌉ × ⌈h/8⌉
// work groups within `max_group_count` (x, y).
absl::Status ValidateTensor(const VulkanSpatialTensor& tensor,
                            const uint32_t max_group_count[2]);

// A copy shader's SPIR-V from the embedded table, not copied; NotFound with
// the name when it is missing or empty.
absl::StatusOr<absl::string_view> LoadShader(absl::string_view name);

// Resamples each frame's images bilinearly into the model's input tensors,
// all in one task. Move-only; a moved-from copier refuses to copy. The
// service, pool and tensors are borrowed and outlive the copier.
class InputCopier {
 public:
  static absl::StatusOr<InputCopier> Create(
      orvanta::VulkanService& service, orvanta::VulkanTaskResourcePool& pool,
      std::vector<VulkanSpatialTensor*> tensors);

  InputCopier(InputCopier&& other) noexcept;
  InputCopier& operator=(InputCopier&& other) noexcept;
  InputCopier(const InputCopier&) = delete;
  InputCopier& operator=(const InputCopier&) = delete;

  // One image per tensor, in tensor order. The task starts by waiting for
  // earlier compute work on the tensors and ends with a barrier for the
  // model's reads.
  absl::StatusOr<orvanta::VulkanTask> Copy(
      orvanta::VulkanBatch& batch,
      const std::vector<std::shared_ptr<orvanta::VulkanImage>>& images) const;

 private:
  InputCopier(orvanta::VulkanService& service,
              orvanta::VulkanTaskResourcePool& pool)
      : service_(&service), pool_(&pool) {}
  absl::Status Initialize();

  orvanta::VulkanService* service_;
  orvanta::VulkanTaskResourcePool* pool_;
  vk::DescriptorSetLayout layout_;
  std::optional<orvanta::VulkanComputePipeline> pipeline_;
  vk::UniqueSampler sampler_;
  std::vector<VulkanSpatialTensor*> tensors_;
};

// Writes each model output tensor into a new image of its size: R8, R8G8 or
// R8G8B8A8 (three channels with alpha 1) unorm. Move-only, as InputCopier.
class OutputCopier {
 public:
  // Whether the device can use `format` as a storage image; the device's
  // own answer when not given.
  using FormatQuery = std::function<bool(vk::Format)>;

  static absl::StatusOr<OutputCopier> Create(
      orvanta::VulkanService& service, orvanta::VulkanTaskResourcePool& pool,
      std::vector<VulkanSpatialTensor*> tensors,
      FormatQuery format_query = nullptr);

  OutputCopier(OutputCopier&& other) noexcept;
  OutputCopier& operator=(OutputCopier&& other) noexcept;
  OutputCopier(const OutputCopier&) = delete;
  OutputCopier& operator=(const OutputCopier&) = delete;

  // `images` receives one new image per tensor, in tensor order.
  absl::StatusOr<orvanta::VulkanTask> Copy(
      orvanta::VulkanBatch& batch,
      std::vector<std::shared_ptr<orvanta::VulkanImage>>* images) const;

  // How many pipelines Create built (one per format and alpha in use).
  int pipeline_count() const;

 private:
  // rgba8 with alpha forced (3 channels), rgba8, r8, rg8.
  enum Kind { kRgbaAlpha = 0, kRgba = 1, kR8 = 2, kRg8 = 3, kKindCount = 4 };

  OutputCopier(orvanta::VulkanService& service,
               orvanta::VulkanTaskResourcePool& pool)
      : service_(&service), pool_(&pool) {}
  absl::Status Initialize(const FormatQuery& format_query);
  absl::StatusOr<orvanta::VulkanComputePipeline> CreateOutputPipeline(
      int float_width, Kind kind) const;

  orvanta::VulkanService* service_;
  orvanta::VulkanTaskResourcePool* pool_;
  std::vector<VulkanSpatialTensor*> tensors_;
  vk::DescriptorSetLayout layout_;
  std::optional<orvanta::VulkanComputePipeline> pipelines_[kKindCount];
};

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_ORVANTA_IO_COPIERS_H_
