/*
 * Wraps one engine kernel as a single Vulkan compute dispatch. Arguments are initialised first,
 * then tensors are bound. Assemble then derives the grid, updates the descriptor bindings,
 * compiles the kernel text to SPIR-V and picks a work-group size. When there are several
 * candidates and an environment, the pick comes from timing them on the GPU. Finally it builds the
 * pipeline with that size as specialization constants. A restored operation skips compiling and
 * tuning: RestoreDeserialized validates the stored SPIR-V and can share one pipeline among
 * operations with an equal key. AddToCommandBuffer rebuilds the barriers from the layouts the
 * tensors record, advances those layouts and records barriers, bindings and dispatch.
 */
#include "sorvane/pelkar/vulkan_operation.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "sorvane/pelkar/unique_handle.h"
#include "util/task/status_macros.h"

// libfarmhash exports its per-variant functions without declaring them in
// farmhash.h; the fingerprint is defined as this variant's.
namespace farmhashna {
// Gives the 64-bit fingerprint that CompileToSpirV stores for the kernel text.
uint64_t Hash64(const char* s, size_t len);
}  // namespace farmhashna

namespace sorvane {
namespace pelkar {
namespace {

// The work-group size as specialization constants 0, 1 and 2.
struct Specialization {
  // Constant i reads 4 bytes at offset 4 * i of `data`. For a size (8, 4, 1), constant 0 sees 8,
  // constant 1 reads bytes 4 to 7 and sees 4, and constant 2 sees 1.
  explicit Specialization(const Vec3<int>& size)
      : data{size.x, size.y, size.z} {
    for (uint32_t i = 0; i < 3; ++i) entries[i] = {i, 4 * i, 4};
    info.mapEntryCount = 3;
    info.pMapEntries = entries;
    info.dataSize = sizeof(data);
    info.pData = data;
  }
  // Copying is deleted because `info` points into this very object's `entries` and `data`; a copy
  // would keep pointing at the original.
  Specialization(const Specialization&) = delete;
  Specialization& operator=(const Specialization&) = delete;

  int32_t data[3];
  VkSpecializationMapEntry entries[3];
  VkSpecializationInfo info = {};
};

// The returned struct holds a pointer to `constants.info`, so `constants` must stay alive until
// the pipeline has been created from it.
VkComputePipelineCreateInfo PipelineInfo(VkShaderModule module,
                                         VkPipelineLayout layout,
                                         const Specialization& constants) {
  VkComputePipelineCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.stage.pSpecializationInfo = &constants.info;
  info.layout = layout;
  // With no derivative flags, -1 here and the zero base handle mean no base pipeline is used.
  info.basePipelineIndex = -1;
  return info;
}

absl::Status CreateShaderModule(VkDevice device,
                                const std::vector<uint32_t>& spirv,
                                UniqueShaderModule* module) {
  // Empty code is refused here, before the driver is called.
  if (spirv.empty()) {
    return absl::FailedPreconditionError(
        "No SPIR-V to make a shader module from");
  }
  VkShaderModuleCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan takes the code size in bytes, so the word count is multiplied by 4.
  info.codeSize = spirv.size() * sizeof(uint32_t);
  info.pCode = spirv.data();
  return VkResultToStatus(
      vkCreateShaderModule(device, &info, nullptr, module->Put(device)));
}

// Yields nullptr for a tensor that is not a Vulkan tensor; BuildBarriers' helper skips those.
VulkanSpatialTensor* AsVulkan(GpuSpatialTensor* tensor) {
  return dynamic_cast<VulkanSpatialTensor*>(tensor);
}

// Owns the candidate pipelines of one tuning run.
class PipelineList {
 public:
  // Used only by GetBestDispatchIndex, which fills `pipelines` with VK_NULL_HANDLE before creating
  // them.
  explicit PipelineList(VkDevice device) : device_(device) {}
  ~PipelineList() {
    // Only handles that were actually created are destroyed, so a batch that fails partway is
    // still cleaned up. This happens on every return path.
    for (VkPipeline pipeline : pipelines) {
      if (pipeline != VK_NULL_HANDLE) {
        vkDestroyPipeline(device_, pipeline, nullptr);
      }
    }
  }
  std::vector<VkPipeline> pipelines;

 private:
  VkDevice device_;
};

}  // namespace

VulkanOperation::VulkanOperation(std::unique_ptr<GPUOperation> operation)
    : operation_(std::move(operation)) {}

// The barrier lists are not carried over; BuildBarriers refills them before each use.
VulkanOperation::VulkanOperation(VulkanOperation&& other) noexcept
    : operation_(std::move(other.operation_)),
      pipeline_(std::move(other.pipeline_)),
      device_(other.device_),
      arguments_(std::move(other.arguments_)),
      spirv_(std::move(other.spirv_)),
      fingerprint_(other.fingerprint_),
      max_work_group_size_(other.max_work_group_size_),
      max_work_group_total_size_(other.max_work_group_total_size_),
      scalar_block_layout_(other.scalar_block_layout_) {}

VulkanOperation& VulkanOperation::operator=(VulkanOperation&& other) noexcept {
  if (this != &other) {
    // Drops this object's reference to its current pipeline before taking over the other's.
    Release();
    operation_ = std::move(other.operation_);
    pipeline_ = std::move(other.pipeline_);
    device_ = other.device_;
    arguments_ = std::move(other.arguments_);
    spirv_ = std::move(other.spirv_);
    fingerprint_ = other.fingerprint_;
    max_work_group_size_ = other.max_work_group_size_;
    max_work_group_total_size_ = other.max_work_group_total_size_;
    scalar_block_layout_ = other.scalar_block_layout_;
    buffer_barriers_.clear();
    image_barriers_.clear();
  }
  return *this;
}

// Drops only this operation's reference. The deleter set in CompilePipeline destroys the pipeline
// once the last sharer lets go.
void VulkanOperation::Release() { pipeline_.reset(); }

// SetWorkGroupSize checks against these limits; until this runs they stay 0 and the checks are
// skipped.
void VulkanOperation::KeepLimits(const GpuInfo& gpu_info) {
  max_work_group_size_ = Vec3<int>(gpu_info.GetMaxWorkGroupSizeForX(),
                                   gpu_info.GetMaxWorkGroupSizeForY(),
                                   gpu_info.GetMaxWorkGroupSizeForZ());
  max_work_group_total_size_ = gpu_info.GetMaxWorkGroupTotalSize();
  scalar_block_layout_ = gpu_info.SupportsExtension("VK_EXT_scalar_block_layout");
}

// For example, code kInvalidArgument with "x" on kernel "copy" gives "Operation copy: x".
absl::Status VulkanOperation::Refusal(absl::StatusCode code,
                                      absl::string_view message) const {
  return absl::Status(code, absl::StrCat("Operation ",
                                         operation_->kernel_function_name_,
                                         ": ", message));
}

absl::Status VulkanOperation::InitArgs(Environment* environment) {
  // Limits are stored first, so a SetWorkGroupSize called right after init is already checked
  // against the device.
  KeepLimits(environment->device.gpu_info);
  RETURN_IF_ERROR(
      arguments_.Init(environment, &operation_->args_, &operation_->code_));
  // Runs only after Init has read the generic arguments and the kernel text, since it discards
  // their contents.
  operation_->args_.ReleaseCPURepresentation();
  return absl::OkStatus();
}

absl::Status VulkanOperation::InitArgsDeserialized(Environment* environment,
                                                   StagingBuffer* staging) {
  KeepLimits(environment->device.gpu_info);
  RETURN_IF_ERROR(arguments_.Init(environment, &operation_->args_, staging));
  operation_->args_.ReleaseCPURepresentation();
  return absl::OkStatus();
}

absl::Status VulkanOperation::SetSrcTensor(VulkanSpatialTensor* tensor,
                                           int index) {
  // The index is checked before any name lookup, so a bad index gets a plain error that names no
  // slot.
  if (index < 0 ||
      static_cast<size_t>(index) >= operation_->src_objects_names_.size()) {
    return absl::InvalidArgumentError("No source tensor at that index.");
  }
  if (tensor == nullptr) {
    return Refusal(absl::StatusCode::kInvalidArgument,
                   absl::StrCat("no tensor given for source ",
                                operation_->src_objects_names_[index]));
  }
  operation_->SetSrc(tensor, index);
  return arguments_.SetObjectRef(operation_->src_objects_names_[index],
                                 *tensor);
}

absl::Status VulkanOperation::SetDstTensor(VulkanSpatialTensor* tensor,
                                           int index) {
  if (index < 0 ||
      static_cast<size_t>(index) >= operation_->dst_objects_names_.size()) {
    return absl::InvalidArgumentError("No destination tensor at that index.");
  }
  if (tensor == nullptr) {
    return Refusal(absl::StatusCode::kInvalidArgument,
                   absl::StrCat("no tensor given for destination ",
                                operation_->dst_objects_names_[index]));
  }
  operation_->SetDst(tensor, index);
  return arguments_.SetObjectRef(operation_->dst_objects_names_[index],
                                 *tensor);
}

absl::Status VulkanOperation::UpdateParams() {
  // The grid and the bindings come from the tensors: all must be bound.
  RETURN_IF_ERROR(operation_->CheckTensorsBound());
  RETURN_IF_ERROR(operation_->BindArguments(&arguments_));
  // The grid comes from the bound tensors, and the work-group count comes from that grid and the
  // current work-group size. A grid with an extent below 1 comes back as an error from
  // RecalculateWorkGroupsCount.
  operation_->grid_size_ = operation_->GetGridSize();
  return operation_->RecalculateWorkGroupsCount();
}

absl::Status VulkanOperation::UpdateBindings() {
  const absl::Status status = arguments_.UpdateBindingsOnGPU(device_);
  // A success passes through unchanged; only a failure is rewrapped with the operation's name.
  if (status.ok()) return status;
  return Refusal(status.code(), status.message());
}

absl::Status VulkanOperation::Assemble(Environment* environment,
                                       TuningType tuning_type) {
  device_ = environment->device.device;
  const GpuInfo& gpu_info = environment->device.gpu_info;
  // The order matters. Bindings need bound tensors. Tune builds modules from the SPIR-V compiled
  // just before it. Tune also sets the work-group size that CompilePipeline then bakes into
  // specialization constants.
  RETURN_IF_ERROR(UpdateParams());
  RETURN_IF_ERROR(UpdateBindings());
  RETURN_IF_ERROR(CompileToSpirV(gpu_info));
  RETURN_IF_ERROR(Tune(gpu_info, tuning_type, environment));
  return CompilePipeline(device_, environment->device.pipeline_cache);
}

absl::Status VulkanOperation::CompileToSpirV(const GpuInfo& /*gpu_info*/) {
  // The text was finished for this GPU when the arguments were made.
  const std::string& text = operation_->code_;
  // The fingerprint covers exactly the text that is compiled on the next line.
  fingerprint_ = farmhashna::Hash64(text.data(), text.size());
  return CompileComputeGlslToByteCode(text, "main", &spirv_);
}

absl::Status VulkanOperation::Tune(const GpuInfo& gpu_info,
                                   TuningType tuning_type,
                                   Environment* environment) {
  KernelInfo kernel_info;
  kernel_info.max_work_group_size = gpu_info.GetMaxWorkGroupTotalSize();
  const absl::Status launchable = operation_->CheckLaunchable(gpu_info);
  // An unlaunchable kernel is refused before any candidate is timed.
  if (!launchable.ok()) return Refusal(launchable.code(), launchable.message());
  // Only what the device launches is timed, and kept.
  std::vector<GPUOperation::DispatchInfo> dispatches;
  operation_->GetLaunchableDispatches(tuning_type, gpu_info, kernel_info,
                                      &dispatches);
  if (dispatches.empty()) {
    return absl::NotFoundError("No dispatch parameters to launch kernel");
  }
  int best = 0;
  // Timing runs only with an environment and more than one candidate. Otherwise the first
  // candidate is taken untimed.
  if (environment != nullptr && dispatches.size() > 1) {
    UniqueShaderModule module;
    RETURN_IF_ERROR(
        CreateShaderModule(environment->device.device, spirv_, &module));
    // Builds barriers so the timed dispatches see the tensors in the layouts they need. This also
    // advances the layouts the tensors record.
    BuildBarriers();
    RETURN_IF_ERROR(GetBestDispatchIndex(dispatches, environment, module.get(),
                                         arguments_, buffer_barriers_,
                                         image_barriers_, &best));
  }
  // Validates the chosen size against the device limits, then recomputes the work-group count if
  // the grid is known.
  return SetWorkGroupSize(dispatches[best].work_group_size);
}

absl::Status VulkanOperation::CompilePipeline(VkDevice device,
                                              VkPipelineCache cache) {
  device_ = device;
  UniqueShaderModule module;
  // The module is made before Release. If this step fails, the old pipeline is kept; if pipeline
  // creation fails, pipeline_ is left empty.
  RETURN_IF_ERROR(CreateShaderModule(device, spirv_, &module));
  // Read here, so Tune or SetWorkGroupSize must have set the work-group size before this runs.
  const Specialization constants(operation_->work_group_size_);
  Release();
  ASSIGN_OR_RETURN(
      const VkPipeline pipeline,
      CreatePipeline(
          device, cache,
          PipelineInfo(module.get(), arguments_.pipeline_layout(), constants)));
  // The deleter captures the device by value, so whichever sharer drops the pipeline last can
  // destroy it even after its own device_ has changed.
  pipeline_ = std::shared_ptr<VkPipeline_T>(pipeline, [device](VkPipeline p) {
    vkDestroyPipeline(device, p, nullptr);
  });
  return absl::OkStatus();
}

void VulkanOperation::BuildBarriers() {
  buffer_barriers_.clear();
  image_barriers_.clear();
  // A source waits for earlier writes before reading (write to read). A destination waits for
  // earlier reads before writing (read to write).
  const auto add = [&](VulkanSpatialTensor* tensor, bool source) {
    if (tensor == nullptr) return;
    const TensorStorageType storage = tensor->GetDescriptor().GetStorageType();
    const VkAccessFlags read = VK_ACCESS_SHADER_READ_BIT;
    const VkAccessFlags write = VK_ACCESS_SHADER_WRITE_BIT;
    if (storage == TensorStorageType::BUFFER ||
        storage == TensorStorageType::IMAGE_BUFFER) {
      VkBufferMemoryBarrier barrier = {};
      barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
      barrier.srcAccessMask = source ? write : read;
      barrier.dstAccessMask = source ? read : write;
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.buffer = tensor->buffer();
      barrier.offset = 0;
      // Buffer barriers always span the whole buffer, from offset 0.
      barrier.size = VK_WHOLE_SIZE;
      buffer_barriers_.push_back(barrier);
      return;
    }
    // Storage types other than buffers and these textures get no barrier.
    if (storage != TensorStorageType::TEXTURE_2D &&
        storage != TensorStorageType::TEXTURE_3D &&
        storage != TensorStorageType::TEXTURE_ARRAY) {
      return;
    }
    const VkImageLayout wanted = source
                                     ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                     : VK_IMAGE_LAYOUT_GENERAL;
    // An image already in the wanted layout gets no barrier.
    if (tensor->image_layout() == wanted) return;
    image_barriers_.push_back(MakeImageBarrier(
        tensor->image(), source ? write : read, source ? read : write,
        tensor->image_layout(), wanted));
    // The new layout is recorded on the tensor. The next operation to use it then transitions from
    // here; for example, a tensor written in GENERAL and then read gets a GENERAL to read-only
    // transition.
    tensor->set_image_layout(wanted);
  };
  for (GpuSpatialTensor* tensor : operation_->src_tensors_) {
    add(AsVulkan(tensor), /*source=*/true);
  }
  for (GpuSpatialTensor* tensor : operation_->dst_tensors_) {
    add(AsVulkan(tensor), /*source=*/false);
  }
}

absl::Status VulkanOperation::AddToCommandBuffer(
    VkCommandBuffer command_buffer) {
  // Checked before anything is recorded, so a failed call leaves the command buffer untouched.
  if (pipeline_ == nullptr) {
    return Refusal(absl::StatusCode::kFailedPrecondition,
                   "no pipeline; Assemble or RestoreDeserialized did not run");
  }
  // Rebuilt on every recording, because operations recorded earlier may have moved the tensors'
  // image layouts.
  BuildBarriers();
  // The per-tensor barriers order reads after writes; consecutive writers
  // of one memory, and tensors aliasing one allocation through different
  // buffers, need the memory dependency of a global barrier.
  VkMemoryBarrier memory_barrier = {};
  memory_barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  memory_barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  memory_barrier.dstAccessMask =
      VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
  // The global barrier and the per-tensor barriers go into one call between compute stages.
  vkCmdPipelineBarrier(
      command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &memory_barrier,
      static_cast<uint32_t>(buffer_barriers_.size()), buffer_barriers_.data(),
      static_cast<uint32_t>(image_barriers_.size()), image_barriers_.data());
  arguments_.Bind(command_buffer);
  vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                    pipeline_.get());
  // Comes from the latest UpdateParams or SetWorkGroupSize.
  const Vec3<int>& count = operation_->work_groups_count_;
  vkCmdDispatch(command_buffer, static_cast<uint32_t>(count.x),
                static_cast<uint32_t>(count.y), static_cast<uint32_t>(count.z));
  return absl::OkStatus();
}

std::vector<uint32_t> VulkanOperation::PipelineKey() const {
  // Equal set layouts and push-constant sizes make compatible pipeline
  // layouts, so a pipeline made with one layout runs with the other.
  const Vec3<int>& size = operation_->work_group_size_;
  // The key is laid out as x, y, z, push-constant size, number of set types, then one (type,
  // binding count) pair per type, then every SPIR-V word. For example, size (8, 4, 1), 16 push
  // bytes and one type with 3 bindings gives {8, 4, 1, 16, 1, type, 3, words...}.
  std::vector<uint32_t> key = {
      static_cast<uint32_t>(size.x), static_cast<uint32_t>(size.y),
      static_cast<uint32_t>(size.z),
      static_cast<uint32_t>(arguments_.push_constants().size())};
  const GlslBindingLayout& bindings = arguments_.bindings();
  key.push_back(static_cast<uint32_t>(bindings.set_types().size()));
  for (GlslDescriptorType type : bindings.set_types()) {
    key.push_back(static_cast<uint32_t>(type));
    key.push_back(static_cast<uint32_t>(bindings.BindingCount(type)));
  }
  key.insert(key.end(), spirv_.begin(), spirv_.end());
  return key;
}

absl::Status VulkanOperation::RestoreDeserialized(Environment* environment,
                                                  PipelineShare* share) {
  device_ = environment->device.device;
  // Stored SPIR-V is data: checked before the driver sees it.
  const absl::Status valid = ValidateSpirv(spirv_, scalar_block_layout_);
  if (!valid.ok()) return Refusal(valid.code(), valid.message());
  RETURN_IF_ERROR(UpdateParams());
  RETURN_IF_ERROR(UpdateBindings());
  if (share == nullptr) {
    return CompilePipeline(device_, environment->device.pipeline_cache);
  }
  // The first lookup of a key inserts an empty entry. If compilation then fails, the entry stays
  // empty and a later equal operation tries again.
  std::shared_ptr<VkPipeline_T>& shared = (*share)[PipelineKey()];
  if (shared == nullptr) {
    RETURN_IF_ERROR(
        CompilePipeline(device_, environment->device.pipeline_cache));
    // Publishes this operation's pipeline so later equal operations reuse it instead of compiling
    // again.
    shared = pipeline_;
  } else {
    pipeline_ = shared;
  }
  return absl::OkStatus();
}

absl::Status VulkanOperation::SetWorkGroupSize(
    const Vec3<int>& work_group_size) {
  const Vec3<int>& size = work_group_size;
  const std::string text =
      absl::StrCat("(", size.x, ", ", size.y, ", ", size.z, ")");
  if (size.x < 1 || size.y < 1 || size.z < 1) {
    return Refusal(absl::StatusCode::kInvalidArgument,
                   absl::StrCat("work-group size ", text,
                                " has an extent below 1"));
  }
  const Vec3<int>& max = max_work_group_size_;
  // max.x above 0 means KeepLimits has run; before that, no per-axis limit is checked.
  if (max.x > 0 && (size.x > max.x || size.y > max.y || size.z > max.z)) {
    return Refusal(absl::StatusCode::kInvalidArgument,
                   absl::StrCat("work-group size ", text,
                                " exceeds the device's maxComputeWorkGroupSize (",
                                max.x, ", ", max.y, ", ", max.z, ")"));
  }
  // Computed in 64 bits, so a product like 1024 × 1024 × 1024 cannot overflow an int before the
  // comparison.
  const int64_t total = static_cast<int64_t>(size.x) * size.y * size.z;
  if (max_work_group_total_size_ > 0 && total > max_work_group_total_size_) {
    return Refusal(
        absl::StatusCode::kInvalidArgument,
        absl::StrCat("work-group size ", text, " of ", total,
                     " invocations exceeds the device's "
                     "maxComputeWorkGroupInvocations ",
                     max_work_group_total_size_));
  }
  // Reached only after every check has passed, so a refused size leaves the previous size in
  // place.
  operation_->work_group_size_ = work_group_size;
  // On the restore road the size comes before the tensors: the grid, and
  // with it the count, follows in UpdateParams.
  const Vec3<int>& grid = operation_->grid_size_;
  // Skips the count while the grid is unset; UpdateParams computes it later.
  if (grid.x < 1 || grid.y < 1 || grid.z < 1) return absl::OkStatus();
  return operation_->RecalculateWorkGroupsCount();
}

int PickFastestCandidate(absl::Span<const uint64_t> timestamps, float period,
                         uint32_t valid_bits) {
  // Fewer than two timestamps means no candidate was timed, so index 0 is returned.
  if (timestamps.size() < 2 || valid_bits == 0 || !std::isfinite(period) ||
      period <= 0.0f) {
    return 0;
  }
  const uint64_t mask =
      valid_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << valid_bits) - 1;
  int best = 0;
  double best_time = std::numeric_limits<double>::max();
  // Candidate i lies between timestamps i and i + 1, so n timestamps time n - 1 candidates.
  for (size_t i = 0; i + 1 < timestamps.size(); ++i) {
    // Masked to the valid bits; the difference wraps like the counter.
    const uint64_t ticks =
        ((timestamps[i + 1] & mask) - (timestamps[i] & mask)) & mask;
    // Nanoseconds per tick times ticks, divided by 10^6, gives milliseconds. Only the comparison
    // between candidates uses it.
    const double time = static_cast<double>(period) *
                        static_cast<double>(ticks) / 1000.0 / 1000.0;
    // The comparison is strict, so a tie keeps the earlier candidate.
    if (std::isfinite(time) && time < best_time) {
      best_time = time;
      best = static_cast<int>(i);
    }
  }
  return best;
}

absl::Status GetBestDispatchIndex(
    absl::Span<const GPUOperation::DispatchInfo> dispatches,
    Environment* environment, VkShaderModule shader_module,
    const VulkanArguments& arguments,
    absl::Span<const VkBufferMemoryBarrier> buffer_barriers,
    absl::Span<const VkImageMemoryBarrier> image_barriers, int* best_index) {
  *best_index = 0;
  const VulkanDevice& device = environment->device;
  Queue* queue = device.queue;
  // A family that cannot time gives the first candidate, unmeasured.
  uint32_t family_count = 0;
  // The usual two-call pattern: the first call gets the count, the second fills the vector.
  vkGetPhysicalDeviceQueueFamilyProperties(device.physical_device,
                                           &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(device.physical_device,
                                           &family_count, families.data());
  const uint32_t family = queue->QueueFamilyIndex();
  const uint32_t valid_bits =
      family < families.size() ? families[family].timestampValidBits : 0;
  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(device.physical_device, &properties);
  const float period = properties.limits.timestampPeriod;
  if (valid_bits == 0 || !std::isfinite(period) || period <= 0.0f) {
    return absl::OkStatus();
  }

  const size_t count = dispatches.size();
  std::vector<std::unique_ptr<Specialization>> constants;
  std::vector<VkComputePipelineCreateInfo> infos;
  for (const GPUOperation::DispatchInfo& dispatch : dispatches) {
    // Each Specialization sits behind a pointer because `infos` keeps the address of its `info`.
    // Storing them inline would let vector growth move them.
    constants.push_back(
        std::make_unique<Specialization>(dispatch.work_group_size));
    infos.push_back(PipelineInfo(shader_module, arguments.pipeline_layout(),
                                 *constants.back()));
  }
  PipelineList candidates(device.device);
  // Null handles first, so the destructor frees only the pipelines that were actually created,
  // even if creation fails.
  candidates.pipelines.assign(count, VK_NULL_HANDLE);
  RETURN_IF_ERROR(CreatePipelines(device.device, device.pipeline_cache, infos,
                                  absl::MakeSpan(candidates.pipelines)));

  VkQueryPoolCreateInfo query_info = {};
  query_info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
  query_info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  // One timestamp before the first dispatch plus one after each candidate.
  query_info.queryCount = static_cast<uint32_t>(count + 1);
  UniqueQueryPool queries;
  RETURN_IF_ERROR(VkResultToStatus(vkCreateQueryPool(
      device.device, &query_info, nullptr, queries.Put(device.device))));

  OneTimeCommandBuffer commands;
  RETURN_IF_ERROR(commands.Begin(device.device, queue));
  VkCommandBuffer command_buffer = commands.get();
  // Queries must be reset before they are written, so the reset is recorded first in the buffer.
  vkCmdResetQueryPool(command_buffer, queries.get(), 0, query_info.queryCount);
  arguments.Bind(command_buffer);
  vkCmdWriteTimestamp(command_buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                      queries.get(), 0);
  // Orders the tuning dispatches against earlier uses of the bound tensors, using the barriers
  // Tune built.
  vkCmdPipelineBarrier(
      command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr,
      static_cast<uint32_t>(buffer_barriers.size()), buffer_barriers.data(),
      static_cast<uint32_t>(image_barriers.size()), image_barriers.data());
  for (size_t i = 0; i < count; ++i) {
    // Every candidate writes the same outputs: each waits for the one
    // before, reads and writes alike.
    VkMemoryBarrier barrier = {};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask =
        VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier,
                         0, nullptr, 0, nullptr);
    vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                      candidates.pipelines[i]);
    const Vec3<int>& groups = dispatches[i].work_groups_count;
    vkCmdDispatch(command_buffer, static_cast<uint32_t>(groups.x),
                  static_cast<uint32_t>(groups.y),
                  static_cast<uint32_t>(groups.z));
    vkCmdWriteTimestamp(command_buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                        queries.get(), static_cast<uint32_t>(i + 1));
  }
  RETURN_IF_ERROR(commands.SubmitAndWait(queue));
  std::vector<uint64_t> timestamps(count + 1);
  // WAIT_BIT blocks until every query is available. The 8-byte stride matches the 64-bit results.
  RETURN_IF_ERROR(VkResultToStatus(vkGetQueryPoolResults(
      device.device, queries.get(), 0, query_info.queryCount,
      timestamps.size() * sizeof(uint64_t), timestamps.data(), sizeof(uint64_t),
      VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT)));
  *best_index = PickFastestCandidate(timestamps, period, valid_bits);
  return absl::OkStatus();
}

}  // namespace pelkar
}  // namespace sorvane
