/*
 * Turns a kernel's argument set into Vulkan state: Prepare makes the described objects, finishes
 * the GLSL shader, and collects every scalar, buffer and image name the shader declares. Active
 * scalars are packed into a push-constant block, and PipelineLayout makes one descriptor set per
 * descriptor type, checked first against the device's limits. Objects and object references report
 * their fields through SetGPUResources, which prefixes each field with the object name and routes
 * it to the typed setters. Those setters only change entries that Prepare created.
 * UpdateBindingsOnGPU then writes the handles into the sets, and Bind records the sets and push
 * constants for a dispatch.
 */
#include "sorvane/pelkar/vulkan_arguments.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/pelkar/buffer.h"
#include "sorvane/pelkar/vulkan_spatial_tensor.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace pelkar {
namespace {

// Reinterprets a 4-byte value as its raw bits without conversion, e.g. Bits(1.0f) is 0x3F800000
// and Bits(-1) is 0xFFFFFFFF.
template <typename T>
uint32_t Bits(T value) {
  static_assert(sizeof(T) == 4);
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// A copy of a reference's descriptor: the argument set keeps its own.
absl::StatusOr<std::unique_ptr<GPUObjectDescriptor>> CloneDescriptor(
    const GPUObjectDescriptor* descriptor) {
  // Tensor is tried before buffer; each match is copy-constructed into a new owned descriptor, and
  // any other descriptor kind is an InvalidArgument.
  if (const auto* tensor = dynamic_cast<const TensorDescriptor*>(descriptor)) {
    return std::make_unique<TensorDescriptor>(*tensor);
  }
  if (const auto* buffer = dynamic_cast<const BufferDescriptor*>(descriptor)) {
    return std::make_unique<BufferDescriptor>(*buffer);
  }
  return absl::InvalidArgumentError("Unknown GPU descriptor.");
}

// The cast keeps the numeric value, so each GlslDescriptorType enumerator must hold the number of
// its VkDescriptorType.
VkDescriptorType ToVulkan(GlslDescriptorType type) {
  return static_cast<VkDescriptorType>(type);
}

// The per-stage limit a descriptor type counts against and its name.
std::pair<uint64_t, const char*> StageLimit(GlslDescriptorType type,
                                            const VulkanInfo& info) {
  // Combined image samplers and uniform texel buffers return the same string literal, so
  // CheckLimits, which keys its counts by that pointer, adds both kinds against the one
  // sampled-images limit.
  switch (type) {
    case GlslDescriptorType::kStorageBuffer:
      return {info.max_per_stage_descriptor_storage_buffers,
              "maxPerStageDescriptorStorageBuffers"};
    case GlslDescriptorType::kUniformBuffer:
      return {info.max_per_stage_descriptor_uniform_buffers,
              "maxPerStageDescriptorUniformBuffers"};
    case GlslDescriptorType::kStorageImage:
      return {info.max_per_stage_descriptor_storage_images,
              "maxPerStageDescriptorStorageImages"};
    case GlslDescriptorType::kCombinedImageSampler:
    case GlslDescriptorType::kUniformTexelBuffer:
      return {
          static_cast<uint64_t>(info.max_per_stage_descriptor_sampled_images),
          "maxPerStageDescriptorSampledImages"};
  }
  // A value outside the switch gets a limit of 0, so any bindings of that type fail the check in
  // CheckLimits.
  return {0, "unknown descriptor limit"};
}

// Returns the first limit broken, in this order: constant buffer range, push-constant size, number
// of sets, then per-stage descriptor counts. It returns OK when none is exceeded.
absl::Status CheckLimits(
    const VulkanInfo& info, const GlslBindingLayout& layout,
    uint32_t push_constant_size,
    const std::map<std::string, uint64_t>& constant_buffer_bytes) {
  for (const auto& [name, bytes] : constant_buffer_bytes) {
    // Each buffer size here is already rounded up to 16 bytes by Prepare.
    if (bytes > info.max_uniform_buffer_range) {
      return absl::ResourceExhaustedError(absl::StrCat(
          "Constant buffer ", name, " of ", bytes,
          " bytes exceeds maxUniformBufferRange ",
          info.max_uniform_buffer_range, "; keep it in global memory"));
    }
  }
  if (push_constant_size > info.max_push_constants_size) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "Push constants of ", push_constant_size,
        " bytes exceed maxPushConstantsSize ", info.max_push_constants_size));
  }
  const std::vector<GlslDescriptorType>& types = layout.set_types();
  // Each entry of set_types becomes one descriptor set in Assemble, so the entry count is the set
  // count.
  if (types.size() > info.max_bound_descriptor_sets) {
    return absl::ResourceExhaustedError(
        absl::StrCat(types.size(),
                     " descriptor sets exceed "
                     "maxBoundDescriptorSets ",
                     info.max_bound_descriptor_sets));
  }
  // Sampled images and texel buffers share one limit.
  std::map<const char*, uint64_t> used;
  for (GlslDescriptorType type : types) {
    const auto [limit, name] = StageLimit(type, info);
    // Counts accumulate per limit name and are checked after every add. For example, 3 combined
    // image samplers followed by 2 texel buffers give 5 against
    // maxPerStageDescriptorSampledImages.
    used[name] += static_cast<uint64_t>(layout.BindingCount(type));
    if (used[name] > limit) {
      return absl::ResourceExhaustedError(
          absl::StrCat(used[name], " descriptors exceed ", name, " ", limit));
    }
  }
  return absl::OkStatus();
}

}  // namespace

// Device and sampler are exchanged for null, and the vectors are cleared explicitly, so the
// moved-from object's Release later frees and destroys nothing.
VulkanArguments::PipelineLayout::PipelineLayout(PipelineLayout&& other) noexcept
    : device_(std::exchange(other.device_, VK_NULL_HANDLE)),
      sampler_(std::exchange(other.sampler_, VK_NULL_HANDLE)),
      set_layouts_(std::move(other.set_layouts_)),
      pool_(std::move(other.pool_)),
      descriptor_sets_(std::move(other.descriptor_sets_)),
      pipeline_layout_(std::move(other.pipeline_layout_)) {
  other.set_layouts_.clear();
  other.descriptor_sets_.clear();
}

VulkanArguments::PipelineLayout& VulkanArguments::PipelineLayout::operator=(
    PipelineLayout&& other) noexcept {
  // Self-assignment is skipped because Release would otherwise destroy the objects about to be
  // kept.
  if (this != &other) {
    // The current objects are destroyed with the current device before the other's handles are
    // taken over.
    Release();
    device_ = std::exchange(other.device_, VK_NULL_HANDLE);
    sampler_ = std::exchange(other.sampler_, VK_NULL_HANDLE);
    set_layouts_ = std::move(other.set_layouts_);
    pool_ = std::move(other.pool_);
    descriptor_sets_ = std::move(other.descriptor_sets_);
    pipeline_layout_ = std::move(other.pipeline_layout_);
    other.set_layouts_.clear();
    other.descriptor_sets_.clear();
  }
  return *this;
}

// Teardown order is: sets, pool, pipeline layout, set layouts, sampler. device_ is kept, so a
// later Assemble may replace it.
void VulkanArguments::PipelineLayout::Release() {
  // Sets go back to their pool before it is destroyed.
  if (!descriptor_sets_.empty() && pool_) {
    vkFreeDescriptorSets(device_, pool_.get(),
                         static_cast<uint32_t>(descriptor_sets_.size()),
                         descriptor_sets_.data());
  }
  descriptor_sets_.clear();
  pool_.Reset();
  pipeline_layout_.Reset();
  for (VkDescriptorSetLayout layout : set_layouts_) {
    if (layout != VK_NULL_HANDLE) {
      vkDestroyDescriptorSetLayout(device_, layout, nullptr);
    }
  }
  set_layouts_.clear();
  if (sampler_ != VK_NULL_HANDLE) {
    vkDestroySampler(device_, sampler_, nullptr);
    sampler_ = VK_NULL_HANDLE;
  }
}

absl::Status VulkanArguments::PipelineLayout::Assemble(
    VkDevice device, const VulkanInfo& limits, const GlslBindingLayout& layout,
    uint32_t push_constant_size,
    const std::map<std::string, uint64_t>& constant_buffer_bytes) {
  // Limits are checked before Release, so a limit failure leaves the previously assembled objects
  // in place.
  RETURN_IF_ERROR(CheckLimits(limits, layout, push_constant_size,
                              constant_buffer_bytes));
  // From here on, a failing step returns with whatever was already made; Release in the destructor
  // or in the next Assemble destroys it.
  Release();
  device_ = device;
  // The zeroed fields give nearest filtering and repeat addressing. This one sampler serves every
  // combined image sampler written in UpdateBindingsOnGPU.
  VkSamplerCreateInfo sampler_info = {};
  sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
  RETURN_IF_ERROR(VkResultToStatus(
      vkCreateSampler(device, &sampler_info, nullptr, &sampler_)));

  const std::vector<GlslDescriptorType>& types = layout.set_types();
  std::vector<VkDescriptorPoolSize> pool_sizes;
  // One set per descriptor type, with bindings numbered from 0, one descriptor each, compute stage
  // only. For example, 3 storage buffers and 2 storage images give set 0 with bindings 0..2 and
  // set 1 with bindings 0..1, and the pool sizes are {storage buffer: 3, storage image: 2}.
  for (GlslDescriptorType type : types) {
    std::vector<VkDescriptorSetLayoutBinding> bindings(
        layout.BindingCount(type));
    for (size_t b = 0; b < bindings.size(); ++b) {
      bindings[b] = {static_cast<uint32_t>(b), ToVulkan(type), 1,
                     VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo set_info = {};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = static_cast<uint32_t>(bindings.size());
    set_info.pBindings = bindings.data();
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    RETURN_IF_ERROR(VkResultToStatus(
        vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout)));
    // Each layout is stored as soon as it is made, so Release can destroy it even if a later step
    // fails.
    set_layouts_.push_back(set_layout);
    pool_sizes.push_back(
        {ToVulkan(type), static_cast<uint32_t>(bindings.size())});
  }

  VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0,
                               push_constant_size};
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = static_cast<uint32_t>(set_layouts_.size());
  layout_info.pSetLayouts = set_layouts_.data();
  // A zero-sized block gets no range at all, because Vulkan requires a push-constant range size
  // greater than 0. Bind likewise skips the push when the block is empty.
  layout_info.pushConstantRangeCount = push_constant_size != 0 ? 1 : 0;
  layout_info.pPushConstantRanges = push_constant_size != 0 ? &range : nullptr;
  RETURN_IF_ERROR(VkResultToStatus(vkCreatePipelineLayout(
      device, &layout_info, nullptr, pipeline_layout_.Put(device))));

  // Without any binding types the pipeline layout still exists, but no pool or sets are made;
  // descriptor_sets() then stays empty, and Bind binds nothing.
  if (types.empty()) return absl::OkStatus();
  VkDescriptorPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  // The pool holds exactly one allocation of every set, so a set can only be reallocated after
  // being freed.
  pool_info.maxSets = static_cast<uint32_t>(types.size());
  pool_info.poolSizeCount = static_cast<uint32_t>(pool_sizes.size());
  pool_info.pPoolSizes = pool_sizes.data();
  RETURN_IF_ERROR(VkResultToStatus(
      vkCreateDescriptorPool(device, &pool_info, nullptr, pool_.Put(device))));
  VkDescriptorSetAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  allocate_info.descriptorPool = pool_.get();
  allocate_info.descriptorSetCount = static_cast<uint32_t>(types.size());
  allocate_info.pSetLayouts = set_layouts_.data();
  std::vector<VkDescriptorSet> sets(types.size(), VK_NULL_HANDLE);
  RETURN_IF_ERROR(VkResultToStatus(
      vkAllocateDescriptorSets(device, &allocate_info, sets.data())));
  // The sets are stored only after allocation succeeds, so Release never frees handles from a
  // failed allocation.
  descriptor_sets_ = std::move(sets);
  return absl::OkStatus();
}

absl::Status VulkanArguments::Init(Environment* environment, Arguments* args,
                                   std::string* code) {
  // Both overloads share Prepare; a null code pointer means no shader text is produced.
  return Prepare(environment, args, nullptr, code);
}

absl::Status VulkanArguments::Init(Environment* environment, Arguments* args,
                                   StagingBuffer* staging) {
  return Prepare(environment, args, staging, nullptr);
}

absl::Status VulkanArguments::AllocateObjects(const Arguments& args,
                                              Environment* environment,
                                              StagingBuffer* staging) {
  // One object is made per entry of args.objects(), in map order. Prepare later indexes objects_
  // by walking the same map, so the two orders must match.
  objects_.clear();
  for (const auto& [name, descriptor] : args.objects()) {
    if (const auto* buffer_descriptor =
            dynamic_cast<const BufferDescriptor*>(descriptor.get())) {
      auto buffer = std::make_unique<Buffer>();
      // Buffer descriptors are tried before tensors; any other kind stops allocation with
      // InvalidArgument, leaving the objects made so far in objects_.
      RETURN_IF_ERROR(buffer->CreateFromBufferDescriptor(*buffer_descriptor,
                                                         environment, staging));
      objects_.push_back(std::move(buffer));
    } else if (const auto* tensor_descriptor =
                   dynamic_cast<const TensorDescriptor*>(descriptor.get())) {
      auto tensor = std::make_unique<VulkanSpatialTensor>();
      RETURN_IF_ERROR(tensor->CreateFromDescriptor(*tensor_descriptor,
                                                   environment, staging));
      objects_.push_back(std::move(tensor));
    } else {
      return absl::InvalidArgumentError("Unknown GPU descriptor.");
    }
  }
  return absl::OkStatus();
}

absl::Status VulkanArguments::Prepare(Environment* environment, Arguments* args,
                                      StagingBuffer* staging,
                                      std::string* code) {
  const GpuInfo& gpu_info = environment->device.gpu_info;
  RETURN_IF_ERROR(AllocateObjects(*args, environment, staging));
  for (const auto& [name, descriptor] : args->object_refs()) {
    // Each reference keeps its own descriptor copy, which SetObjectRef later uses to ask a bound
    // object for its resources.
    ASSIGN_OR_RETURN(object_refs_[name], CloneDescriptor(descriptor.get()));
  }
  // The restored form finishes an empty text: the same walk over the same
  // arguments gives the same slots, sets and bindings.
  ASSIGN_OR_RETURN(
      GlslShader shader,
      FinishGlslShader(gpu_info, GlslTarget::kVulkan, *args, Vec3<int>(1, 1, 1),
                       code != nullptr ? *code : std::string()));
  resources_ = CollectGlslResources(gpu_info, *args);
  // operator[] inserts each collected name with a null handle; the Set* methods only change
  // existing names, and UpdateBindingsOnGPU treats a remaining null as unbound.
  for (const auto& entry : resources_.buffers) buffers_[entry.first];
  for (const auto& entry : resources_.images2d) images2d_[entry.first];
  for (const auto& entry : resources_.image2d_arrays) {
    image2d_arrays_[entry.first];
  }
  for (const auto& entry : resources_.images3d) images3d_[entry.first];
  for (const auto& entry : resources_.image_buffers) {
    image_buffers_[entry.first];
  }

  // Every scalar in the argument set is recorded, including ones the shader does not use; those
  // stay inactive and never reach the push-constant block.
  for (const auto& [name, value] : args->int_values()) {
    ints_[name].bits = Bits(value.value);
  }
  for (const auto& [name, value] : args->uint_values()) {
    uints_[name].bits = value.value;
  }
  for (const auto& [name, value] : args->float_values()) {
    floats_[name].bits = Bits(value.value);
  }
  // Halves are widened to float and share floats_ with the float scalars, so a half and a float of
  // the same name are one entry.
  for (const auto& [name, value] : args->half_values()) {
    floats_[name].bits = Bits(static_cast<float>(value.value));
  }
  // Kinds other than int and uint go to floats_. operator[] inserts a slot name the argument maps
  // lacked, with bits 0, and marks it active at its block offset.
  for (const GlslScalarBlock::Slot& slot : shader.scalars.slots) {
    std::map<std::string, ScalarSlot>& scalars =
        slot.kind == GlslScalarBlock::Kind::kInt    ? ints_
        : slot.kind == GlslScalarBlock::Kind::kUint ? uints_
                                                    : floats_;
    scalars[slot.name].active = true;
    scalars[slot.name].offset = slot.offset;
  }
  // The block's size here is what Assemble checks against maxPushConstantsSize and what Bind
  // pushes.
  push_constants_ = shader.scalars.Bytes(*args);
  bindings_ = shader.layout;

  // The objects' own resources and scalars, by object name.
  size_t index = 0;
  // index follows the map order that AllocateObjects used, so each object is paired with its own
  // descriptor. Its fields land under "name_field", e.g. object "src" with field "width" sets
  // "src_width".
  for (const auto& [name, descriptor] : args->objects()) {
    GPUResourcesWithValue resources;
    RETURN_IF_ERROR(
        objects_[index++]->GetGPUResources(descriptor.get(), &resources));
    RETURN_IF_ERROR(SetGPUResources(name, resources));
  }
  // The uniform blocks cover whole 16-byte vectors.
  std::map<std::string, uint64_t> constant_bytes;
  // Constant-memory buffers of both objects and references are measured. Empty ones are skipped,
  // and the rest are rounded up to whole 16-byte vectors, e.g. 20 bytes becomes (20 + 15) / 16 *
  // 16 = 32.
  for (const auto* map : {&args->objects(), &args->object_refs()}) {
    for (const auto& [name, descriptor] : *map) {
      const auto* buffer = dynamic_cast<const BufferDescriptor*>(descriptor.get());
      if (buffer != nullptr && buffer->memory_type == MemoryType::CONSTANT &&
          buffer->size > 0) {
        constant_bytes[name] = (static_cast<uint64_t>(buffer->size) + 15) / 16 * 16;
      }
    }
  }
  RETURN_IF_ERROR(layout_.Assemble(
      environment->device.device, gpu_info.vulkan_info, bindings_,
      static_cast<uint32_t>(push_constants_.size()), constant_bytes));
  // The text is written out only when everything succeeded; on any earlier error *code keeps its
  // input.
  if (code != nullptr) *code = std::move(shader.text);
  return absl::OkStatus();
}

// Unknown names are NotFound and change nothing. Known names always store the bits, but only
// active slots are also copied into the live push-constant bytes, at the offset taken from the
// same scalar block that sized push_constants_.
absl::Status VulkanArguments::SetScalar(
    std::map<std::string, ScalarSlot>& scalars, const std::string& name,
    uint32_t bits, const char* kind) {
  auto it = scalars.find(name);
  if (it == scalars.end()) {
    return absl::NotFoundError(
        absl::StrCat("No ", kind, " argument with name - ", name));
  }
  it->second.bits = bits;
  if (it->second.active) {
    std::memcpy(push_constants_.data() + it->second.offset, &bits, 4);
  }
  return absl::OkStatus();
}

absl::Status VulkanArguments::SetInt(const std::string& name, int value) {
  return SetScalar(ints_, name, Bits(value), "int");
}

absl::Status VulkanArguments::SetUint(const std::string& name, uint32_t value) {
  return SetScalar(uints_, name, value, "uint");
}

absl::Status VulkanArguments::SetFloat(const std::string& name, float value) {
  return SetScalar(floats_, name, Bits(value), "float");
}

// The value is stored as float bits in floats_; "half" appears only in the error message.
absl::Status VulkanArguments::SetHalf(const std::string& name, half value) {
  return SetScalar(floats_, name, Bits(static_cast<float>(value)), "half");
}

absl::Status VulkanArguments::SetObjectRef(const std::string& name,
                                           const GPUObject& object) {
  auto it = object_refs_.find(name);
  if (it == object_refs_.end()) {
    return absl::NotFoundError(
        absl::StrCat("No object ref with name - ", name));
  }
  GPUResourcesWithValue resources;
  // The object fills its resources according to the reference's cloned descriptor, and these then
  // go through the same name-prefixing path as the owned objects.
  RETURN_IF_ERROR(object.GetGPUResources(it->second.get(), &resources));
  return SetGPUResources(name, resources);
}

absl::Status VulkanArguments::SetGPUResources(
    const std::string& name, const GPUResourcesWithValue& resources) {
  // Field names become "name_field" to match the names the shader collected in Prepare.
  const auto full = [&](const std::string& field) {
    return absl::StrCat(name, "_", field);
  };
  // Scalars are applied first, then buffers and image kinds. The first failure returns
  // immediately, so the entries applied before it keep their new values.
  for (const auto& [field, value] : resources.generic.ints) {
    RETURN_IF_ERROR(SetInt(full(field), value));
  }
  for (const auto& [field, value] : resources.generic.uints) {
    RETURN_IF_ERROR(SetUint(full(field), value));
  }
  for (const auto& [field, value] : resources.generic.floats) {
    RETURN_IF_ERROR(SetFloat(full(field), value));
  }
  for (const auto& [field, handle] : resources.buffers) {
    RETURN_IF_ERROR(SetBuffer(full(field), handle));
  }
  for (const auto& [field, handle] : resources.images2d) {
    RETURN_IF_ERROR(SetImage2D(full(field), handle));
  }
  for (const auto& [field, handle] : resources.image2d_arrays) {
    RETURN_IF_ERROR(SetImage2DArray(full(field), handle));
  }
  for (const auto& [field, handle] : resources.images3d) {
    RETURN_IF_ERROR(SetImage3D(full(field), handle));
  }
  for (const auto& [field, handle] : resources.image_buffers) {
    RETURN_IF_ERROR(SetImageBuffer(full(field), handle));
  }
  return absl::OkStatus();
}

namespace {

// Only replaces the handle of a name that Prepare inserted; a name it never collected is NotFound,
// and nothing is added.
template <typename Handle>
absl::Status SetHandle(std::map<std::string, Handle>& handles,
                       const std::string& name, Handle handle,
                       const char* kind) {
  auto it = handles.find(name);
  if (it == handles.end()) {
    return absl::NotFoundError(
        absl::StrCat("No ", kind, " argument with name - ", name));
  }
  it->second = handle;
  return absl::OkStatus();
}

}  // namespace

absl::Status VulkanArguments::SetBuffer(const std::string& name,
                                        VkBuffer handle) {
  return SetHandle(buffers_, name, handle, "buffer");
}

absl::Status VulkanArguments::SetImage2D(const std::string& name,
                                         VkImageView handle) {
  return SetHandle(images2d_, name, handle, "image2d");
}

absl::Status VulkanArguments::SetImage2DArray(const std::string& name,
                                              VkImageView handle) {
  return SetHandle(image2d_arrays_, name, handle, "image2d array");
}

absl::Status VulkanArguments::SetImage3D(const std::string& name,
                                         VkImageView handle) {
  return SetHandle(images3d_, name, handle, "image3d");
}

absl::Status VulkanArguments::SetImageBuffer(const std::string& name,
                                             VkBufferView handle) {
  return SetHandle(image_buffers_, name, handle, "image buffer");
}

absl::Status VulkanArguments::UpdateBindingsOnGPU(VkDevice device) {
  const std::vector<GlslDescriptorType>& types = bindings_.set_types();
  const std::vector<VkDescriptorSet>& sets = layout_.descriptor_sets();
  // Counts differ when Assemble stopped before allocating the sets. With no binding types both
  // counts are 0, and the call succeeds without writing anything.
  if (sets.size() != types.size()) {
    return absl::FailedPreconditionError(
        "The descriptor sets were not made: Init did not complete");
  }
  const auto unbound = [](const std::string& name) {
    return absl::FailedPreconditionError(
        absl::StrCat("Argument ", name, " has no Vulkan handle bound"));
  };
  // Every resource must have its handle before any set is written: a
  // dispatch over a set with an unwritten descriptor is undefined.
  for (size_t set = 0; set < types.size(); ++set) {
    for (const GlslBindingLayout::Binding& binding :
         bindings_.GetBindings(types[set])) {
      bool bound = false;
      switch (types[set]) {
        case GlslDescriptorType::kStorageBuffer:
        case GlslDescriptorType::kUniformBuffer: {
          auto it = buffers_.find(binding.name);
          bound = it != buffers_.end() && it->second != VK_NULL_HANDLE;
          break;
        }
        case GlslDescriptorType::kCombinedImageSampler:
        case GlslDescriptorType::kStorageImage:
          // A sampled or storage image is bound if any of the three view maps holds a non-null
          // view under its name.
          for (const auto* views : {&images2d_, &image2d_arrays_, &images3d_}) {
            auto it = views->find(binding.name);
            bound = bound ||
                    (it != views->end() && it->second != VK_NULL_HANDLE);
          }
          break;
        case GlslDescriptorType::kUniformTexelBuffer: {
          auto it = image_buffers_.find(binding.name);
          bound = it != image_buffers_.end() && it->second != VK_NULL_HANDLE;
          break;
        }
      }
      if (!bound) return unbound(binding.name);
    }
  }
  // Searches 2D, then 2D-array, then 3D views, returning the first entry found under the name.
  const auto find_view = [&](const std::string& name) -> VkImageView {
    for (const auto* views : {&images2d_, &image2d_arrays_, &images3d_}) {
      auto it = views->find(name);
      if (it != views->end()) return it->second;
    }
    return VK_NULL_HANDLE;
  };
  for (size_t set = 0; set < types.size(); ++set) {
    const GlslDescriptorType type = types[set];
    const std::vector<GlslBindingLayout::Binding> bindings =
        bindings_.GetBindings(type);
    std::vector<VkDescriptorBufferInfo> buffer_infos;
    std::vector<VkDescriptorImageInfo> image_infos;
    std::vector<VkBufferView> texel_views;
    // Reserving room for every binding means push_back never reallocates, so the &back() pointers
    // stored in each write stay valid until vkUpdateDescriptorSets reads them.
    buffer_infos.reserve(bindings.size());
    image_infos.reserve(bindings.size());
    texel_views.reserve(bindings.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (const GlslBindingLayout::Binding& binding : bindings) {
      VkWriteDescriptorSet write = {};
      write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      write.dstSet = sets[set];
      write.dstBinding = static_cast<uint32_t>(binding.binding);
      write.descriptorCount = 1;
      write.descriptorType = ToVulkan(type);
      switch (type) {
        case GlslDescriptorType::kStorageBuffer:
        case GlslDescriptorType::kUniformBuffer: {
          auto it = buffers_.find(binding.name);
          if (it == buffers_.end() || it->second == VK_NULL_HANDLE) continue;
          // The whole buffer is bound from offset 0.
          buffer_infos.push_back({it->second, 0, VK_WHOLE_SIZE});
          write.pBufferInfo = &buffer_infos.back();
          break;
        }
        case GlslDescriptorType::kCombinedImageSampler:
        case GlslDescriptorType::kStorageImage: {
          const VkImageView view = find_view(binding.name);
          if (view == VK_NULL_HANDLE) continue;
          const bool sampled =
              type == GlslDescriptorType::kCombinedImageSampler;
          // Sampled images get the layout's shared sampler and the read-only-optimal layout;
          // storage images get no sampler and the general layout.
          image_infos.push_back(
              {sampled ? layout_.sampler() : VK_NULL_HANDLE, view,
               sampled ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                       : VK_IMAGE_LAYOUT_GENERAL});
          write.pImageInfo = &image_infos.back();
          break;
        }
        case GlslDescriptorType::kUniformTexelBuffer: {
          auto it = image_buffers_.find(binding.name);
          if (it == image_buffers_.end() || it->second == VK_NULL_HANDLE) {
            continue;
          }
          texel_views.push_back(it->second);
          write.pTexelBufferView = &texel_views.back();
          break;
        }
      }
      writes.push_back(write);
    }
    // Each set is written in one vkUpdateDescriptorSets call, while its info vectors are still
    // alive.
    if (!writes.empty()) {
      vkUpdateDescriptorSets(device, static_cast<uint32_t>(writes.size()),
                             writes.data(), 0, nullptr);
    }
  }
  return absl::OkStatus();
}

// Binds every set from set 0 with the layout's pipeline layout, then pushes the whole scalar block
// at offset 0. Either step is skipped when there is nothing to record.
void VulkanArguments::Bind(VkCommandBuffer command_buffer) const {
  const std::vector<VkDescriptorSet>& sets = layout_.descriptor_sets();
  if (!sets.empty()) {
    vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                            layout_.pipeline_layout(), 0,
                            static_cast<uint32_t>(sets.size()), sets.data(), 0,
                            nullptr);
  }
  if (!push_constants_.empty()) {
    vkCmdPushConstants(command_buffer, layout_.pipeline_layout(),
                       VK_SHADER_STAGE_COMPUTE_BIT, 0,
                       static_cast<uint32_t>(push_constants_.size()),
                       push_constants_.data());
  }
}

}  // namespace pelkar
}  // namespace sorvane
