/*
 * Reads a SPIR-V module's binary words to find its entry-point stage and each uniform-constant,
 * uniform or storage-buffer variable that has a Binding decoration, derives each one's descriptor
 * type, and groups the results by set and by name. VulkanComputePipelineWithReflection::Create
 * turns that reflection into a set-0 descriptor-set layout, with caller samplers made immutable,
 * and a compute pipeline. CreateTask pairs a fresh descriptor set and compute task in a
 * VulkanShaderTaskHandler. The handler queues descriptor writes and image dependencies as SetInput
 * and SetOutput are called by variable name. Only FinalizeAndDispatch applies the writes and
 * records the bind, push-constant and dispatch commands, after which the task leaves the handler.
 */
#include "segmentation/vulkan/vulkan_compute_pipeline_with_reflection.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gpu/vulkan/vulkan_status.h"
#include "util/task/status_macros.h"

namespace hobrim_vandrix {
namespace internal {
namespace {

// The parts of the SPIR-V binary format the reflection reads.
constexpr uint32_t kSpirvMagic = 0x07230203;
// The header is magic, version, generator, bound and schema, so instructions start at word 5.
constexpr size_t kHeaderWords = 5;

// Only opcodes with a case in SpirvReader::Instruction are recorded; any other instruction is
// skipped by its word count.
enum SpirvOp : uint32_t {
  kOpName = 5,
  kOpEntryPoint = 15,
  kOpTypeImage = 25,
  kOpTypeSampler = 26,
  kOpTypeSampledImage = 27,
  kOpTypeArray = 28,
  kOpTypeRuntimeArray = 29,
  kOpTypeStruct = 30,
  kOpTypePointer = 32,
  kOpVariable = 59,
  kOpDecorate = 71,
  kOpTypeAccelerationStructure = 5341,
};

enum SpirvDecoration : uint32_t {
  kBlock = 2,
  kBufferBlock = 3,
  kBinding = 33,
  kDescriptorSet = 34,
};

enum SpirvStorageClass : uint32_t {
  kUniformConstant = 0,
  kUniform = 2,
  kStorageBuffer = 12,
};

enum SpirvDim : uint32_t {
  kDimBuffer = 5,
  kDimSubpassData = 6,
};

// A type id's opcode plus the two operands DescriptorTypeOf needs; types with no useful operands
// keep zeros.
struct TypeInfo {
  uint32_t opcode = 0;
  // Image: dim and sampled; array: element type; pointer: storage class and
  // pointee; sampled image: image type.
  uint32_t operands[2] = {0, 0};
};

// One OpVariable, reordered id first: its result id, the id of its pointer type, and its storage
// class, which Collect filters on.
struct VariableInfo {
  uint32_t id;
  uint32_t pointer_type;
  uint32_t storage_class;
};

// Maps the SPIR-V execution model of the first OpEntryPoint to the stage flag that Collect puts on
// every layout binding; models past compute are rejected.
absl::StatusOr<vk::ShaderStageFlagBits> StageOf(uint32_t execution_model) {
  switch (execution_model) {
    case 0:
      return vk::ShaderStageFlagBits::eVertex;
    case 1:
      return vk::ShaderStageFlagBits::eTessellationControl;
    case 2:
      return vk::ShaderStageFlagBits::eTessellationEvaluation;
    case 3:
      return vk::ShaderStageFlagBits::eGeometry;
    case 4:
      return vk::ShaderStageFlagBits::eFragment;
    case 5:
      return vk::ShaderStageFlagBits::eCompute;
    default:
      return absl::InternalError(absl::StrCat(
          "SPIR-V reflection: unsupported execution model ", execution_model));
  }
}

// A literal string operand starting at `words`, NUL-terminated within them.
absl::StatusOr<std::string> ReadString(absl::Span<const uint32_t> words) {
  const char* chars = reinterpret_cast<const char*>(words.data());
  const size_t max = words.size() * sizeof(uint32_t);
  // strnlen stops at the first NUL or at the end of the words, and reaching the end means there is
  // no terminator. For example, "main" fills one word, so it needs a second word for its NUL; with
  // one word alone the length is 4 == max and the check fails.
  const size_t length = strnlen(chars, max);
  RET_CHECK(length < max) << "SPIR-V reflection: unterminated string";
  return std::string(chars, length);
}

class SpirvReader {
 public:
  // One pass over the instruction stream fills the lookup maps. Collect runs only after the whole
  // stream is read, so lookups by id see every name, decoration and type whatever their order.
  absl::StatusOr<SpirvReflectionData> Read(absl::Span<const char> spirv) {
    RET_CHECK(spirv.size() >= kHeaderWords * 4 && spirv.size() % 4 == 0)
        << "SPIR-V reflection: a module of " << spirv.size()
        << " bytes is not whole 32-bit words with a header";
    // Copied: embedded bytes need not be aligned for words.
    std::vector<uint32_t> words(spirv.size() / 4);
    std::memcpy(words.data(), spirv.data(), spirv.size());
    // Only the little-endian magic is accepted; a byte-swapped module fails here rather than being
    // swapped.
    RET_CHECK(words[0] == kSpirvMagic)
        << "SPIR-V reflection: not a little-endian SPIR-V module";
    for (size_t at = kHeaderWords; at < words.size();) {
      // Each instruction's first word packs its word count in the high 16 bits and its opcode in
      // the low 16. For example, 0x0004003B is an OpVariable of 4 words.
      const uint32_t word_count = words[at] >> 16;
      const uint32_t opcode = words[at] & 0xffff;
      // A zero count would loop forever and an overlong one would read past the module, so both
      // are errors.
      RET_CHECK(word_count > 0 && at + word_count <= words.size())
          << "SPIR-V reflection: malformed instruction at word " << at;
      // The operand span excludes the leading count/opcode word, so ops[0] is the first operand.
      RETURN_IF_ERROR(Instruction(
          opcode, absl::MakeConstSpan(&words[at + 1], word_count - 1)));
      at += word_count;
    }
    RET_CHECK(stage_.has_value()) << "SPIR-V reflection: no entry point";
    return Collect();
  }

 private:
  absl::Status Instruction(uint32_t opcode, absl::Span<const uint32_t> ops) {
    switch (opcode) {
      case kOpName: {
        RET_CHECK(ops.size() >= 2) << "SPIR-V reflection: short OpName";
        // ops[0] is the target id and the string takes all remaining words; a later OpName for the
        // same id overwrites the earlier one.
        ASSIGN_OR_RETURN(names_[ops[0]], ReadString(ops.subspan(1)));
        break;
      }
      case kOpEntryPoint:
        RET_CHECK(ops.size() >= 3) << "SPIR-V reflection: short OpEntryPoint";
        // Only the first entry point's stage is kept; later entry points are still length-checked.
        if (!stage_.has_value()) {
          ASSIGN_OR_RETURN(stage_, StageOf(ops[0]));
        }
        break;
      case kOpDecorate:
        RET_CHECK(ops.size() >= 2) << "SPIR-V reflection: short OpDecorate";
        // The operands are target id, decoration, then its literal. Binding and DescriptorSet
        // literals are kept per id, and other decorations are ignored.
        if (ops[1] == kBinding || ops[1] == kDescriptorSet) {
          RET_CHECK(ops.size() >= 3) << "SPIR-V reflection: short OpDecorate";
          (ops[1] == kBinding ? bindings_ : sets_)[ops[0]] = ops[2];
        } else if (ops[1] == kBlock || ops[1] == kBufferBlock) {
          // Block and BufferBlock are remembered by struct id so that DescriptorTypeOf can treat a
          // BufferBlock struct as a storage buffer.
          blocks_[ops[0]] = ops[1];
        }
        break;
      case kOpTypeImage:
        // Result, sampled type, dim, depth, arrayed, multisampled, sampled.
        RET_CHECK(ops.size() >= 7) << "SPIR-V reflection: short OpTypeImage";
        // Keeps dim (ops[2]) and the Sampled operand (ops[6]), where 2 means used without a
        // sampler, that is, a storage image.
        types_[ops[0]] = {opcode, {ops[2], ops[6]}};
        break;
      case kOpTypeSampler:
      case kOpTypeStruct:
      case kOpTypeAccelerationStructure:
        RET_CHECK(!ops.empty()) << "SPIR-V reflection: short type";
        types_[ops[0]] = {opcode, {0, 0}};
        break;
      case kOpTypeSampledImage:
      case kOpTypeArray:
      case kOpTypeRuntimeArray:
        RET_CHECK(ops.size() >= 2) << "SPIR-V reflection: short type";
        // The kept operand is the image type for a sampled image and the element type for arrays;
        // DescriptorTypeOf rejects arrays before reading it.
        types_[ops[0]] = {opcode, {ops[1], 0}};
        break;
      case kOpTypePointer:
        RET_CHECK(ops.size() >= 3) << "SPIR-V reflection: short OpTypePointer";
        // Stored as {storage class, pointee type}; DescriptorTypeOf follows operands[1].
        types_[ops[0]] = {opcode, {ops[1], ops[2]}};
        break;
      case kOpVariable:
        RET_CHECK(ops.size() >= 3) << "SPIR-V reflection: short OpVariable";
        // OpVariable's operands are result type, result id and storage class.
        variables_.push_back({ops[1], ops[0], ops[2]});
        break;
      default:
        break;
    }
    return absl::OkStatus();
  }

  const TypeInfo* FindType(uint32_t id) const {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }

  absl::StatusOr<vk::DescriptorType> DescriptorTypeOf(
      const VariableInfo& variable, const std::string& name) const {
    // Resolves variable, then pointer type, then pointee; the pointee's opcode chooses the
    // descriptor type.
    const TypeInfo* pointer = FindType(variable.pointer_type);
    RET_CHECK(pointer != nullptr && pointer->opcode == kOpTypePointer)
        << "SPIR-V reflection: variable " << name << " is not a pointer";
    const uint32_t type_id = pointer->operands[1];
    const TypeInfo* type = FindType(type_id);
    RET_CHECK(type != nullptr)
        << "SPIR-V reflection: unknown type of variable " << name;
    if (type->opcode == kOpTypeArray || type->opcode == kOpTypeRuntimeArray) {
      return absl::UnimplementedError(
          absl::StrCat("Arrays of descriptors are not supported: ", name));
    }
    switch (type->opcode) {
      case kOpTypeSampler:
        return vk::DescriptorType::eSampler;
      case kOpTypeSampledImage: {
        const TypeInfo* image = FindType(type->operands[0]);
        RET_CHECK(image != nullptr && image->opcode == kOpTypeImage)
            << "SPIR-V reflection: sampled image without image type";
        // A sampled image of buffer dim is a uniform texel buffer; any other dim is a combined
        // image sampler.
        return image->operands[0] == kDimBuffer
                   ? vk::DescriptorType::eUniformTexelBuffer
                   : vk::DescriptorType::eCombinedImageSampler;
      }
      case kOpTypeImage: {
        const uint32_t dim = type->operands[0];
        // Sampled == 2 marks an image read and written without a sampler; any other value gives
        // the sampled or uniform variant.
        const bool storage = type->operands[1] == 2;
        if (dim == kDimSubpassData) return vk::DescriptorType::eInputAttachment;
        if (dim == kDimBuffer) {
          return storage ? vk::DescriptorType::eStorageTexelBuffer
                         : vk::DescriptorType::eUniformTexelBuffer;
        }
        return storage ? vk::DescriptorType::eStorageImage
                       : vk::DescriptorType::eSampledImage;
      }
      case kOpTypeStruct: {
        auto block = blocks_.find(type_id);
        // The StorageBuffer storage class or a BufferBlock decoration makes a storage buffer; a
        // Block or undecorated struct in Uniform storage is a uniform buffer.
        if (variable.storage_class == kStorageBuffer ||
            (block != blocks_.end() && block->second == kBufferBlock)) {
          return vk::DescriptorType::eStorageBuffer;
        }
        return vk::DescriptorType::eUniformBuffer;
      }
      case kOpTypeAccelerationStructure:
        return vk::DescriptorType::eAccelerationStructureKHR;
      default:
        // Of the recorded opcodes, only a pointee that is itself a pointer reaches here, since
        // unrecorded types fail the check above.
        return absl::InternalError(absl::StrCat("SPIR-V reflection: variable ",
                                                name, " is not a descriptor"));
    }
  }

  absl::StatusOr<SpirvReflectionData> Collect() const {
    struct Found {
      uint32_t set;
      uint32_t binding;
      vk::DescriptorType type;
      std::string name;
    };
    std::vector<Found> found;
    for (const VariableInfo& variable : variables_) {
      // Only these three storage classes hold descriptors; every other variable, such as push
      // constants or workgroup memory, is skipped.
      if (variable.storage_class != kUniformConstant &&
          variable.storage_class != kUniform &&
          variable.storage_class != kStorageBuffer) {
        continue;
      }
      auto binding = bindings_.find(variable.id);
      // A variable with no Binding decoration is not reflected, even in a descriptor storage
      // class.
      if (binding == bindings_.end()) continue;
      auto set = sets_.find(variable.id);
      auto name = names_.find(variable.id);
      // A missing DescriptorSet defaults to set 0 and a missing name to the empty string; eSampler
      // is a placeholder that the next line overwrites.
      Found entry{set == sets_.end() ? 0 : set->second, binding->second,
                  vk::DescriptorType::eSampler,
                  name == names_.end() ? std::string() : name->second};
      ASSIGN_OR_RETURN(entry.type, DescriptorTypeOf(variable, entry.name));
      found.push_back(std::move(entry));
    }
    // The stable sort by (set, binding) keeps declaration order for equal pairs. The per-set
    // vectors therefore come out in binding order, and for equal names the last one in that order
    // wins in bindings_by_name.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) {
                       return std::make_pair(a.set, a.binding) <
                              std::make_pair(b.set, b.binding);
                     });
    SpirvReflectionData data;
    for (const Found& entry : found) {
      // Each binding has count 1 and the single entry-point stage; immutable samplers stay null
      // for Create to fill.
      data.bindings_by_set[entry.set].push_back(vk::DescriptorSetLayoutBinding(
          entry.binding, entry.type, 1, *stage_, nullptr));
      data.bindings_by_name[entry.name] = {entry.binding, entry.set,
                                           entry.type};
    }
    return data;
  }

  std::optional<vk::ShaderStageFlagBits> stage_;
  absl::flat_hash_map<uint32_t, std::string> names_;
  absl::flat_hash_map<uint32_t, uint32_t> bindings_;
  absl::flat_hash_map<uint32_t, uint32_t> sets_;
  absl::flat_hash_map<uint32_t, uint32_t> blocks_;
  absl::flat_hash_map<uint32_t, TypeInfo> types_;
  std::vector<VariableInfo> variables_;
};

}  // namespace

absl::StatusOr<SpirvReflectionData> GetSpirvReflectionData(
    absl::Span<const char> spirv) {
  // A fresh reader per call, so no state carries over between modules.
  return SpirvReader().Read(spirv);
}

}  // namespace internal

namespace {

using internal::ReflectionBindingData;

// The one descriptor set that Create accepts and that FinalizeAndDispatch binds as its first set.
constexpr uint32_t kOnlySet = 0;

}  // namespace

// The name map is borrowed from the pipeline by address and must outlive the handler; the task is
// moved in.
VulkanShaderTaskHandler::VulkanShaderTaskHandler(
    orvanta::VulkanService* service,
    const absl::flat_hash_map<std::string, ReflectionBindingData>*
        bindings_by_name,
    uint32_t expected_push_constants_size, orvanta::VulkanTask task,
    vk::Pipeline pipeline, vk::PipelineLayout pipeline_layout,
    vk::DescriptorSet descriptor_set)
    : service_(service),
      bindings_by_name_(bindings_by_name),
      expected_push_constants_size_(expected_push_constants_size),
      task_(std::move(task)),
      pipeline_(pipeline),
      pipeline_layout_(pipeline_layout),
      descriptor_set_(descriptor_set) {}

absl::StatusOr<const ReflectionBindingData*>
VulkanShaderTaskHandler::GetBindingData(absl::string_view name) const {
  // Returns a pointer into the pipeline's map, valid while that map is unchanged.
  auto it = bindings_by_name_->find(name);
  if (it == bindings_by_name_->end()) {
    return absl::NotFoundError(absl::StrCat("Binding not found: ", name));
  }
  return &it->second;
}

absl::Status VulkanShaderTaskHandler::AddImage(
    const ReflectionBindingData& binding_data,
    const orvanta::VulkanImage& image, vk::ImageLayout layout,
    vk::Sampler sampler) {
  // The descriptor set was allocated from the set-0 layout, so a write may only target set 0.
  if (binding_data.set != kOnlySet) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Binding ", binding_data.binding, " is not associated with set ",
        kOnlySet,
        ". This class only supports one descriptor set, which should be "
        "numbered 0."));
  }
  // A null sampler passes for any type; a non-null one fits only combined-image-sampler bindings.
  if (sampler && binding_data.descriptor_type !=
                     vk::DescriptorType::eCombinedImageSampler) {
    return absl::InvalidArgumentError(
        "Sampler can only be set for CombinedImageSampler bindings");
  }
  // emplace_back on a deque leaves earlier elements in place, so each write's pointer to its info
  // stays valid until FinalizeAndDispatch applies the writes. Writes to the same binding
  // accumulate, and the later one takes effect because writes are applied in order.
  const vk::DescriptorImageInfo& info =
      image_infos_.emplace_back(sampler, image.view(), layout);
  descriptor_writes_.push_back(
      vk::WriteDescriptorSet(descriptor_set_, binding_data.binding, 0, 1,
                             binding_data.descriptor_type, &info));
  return absl::OkStatus();
}

absl::Status VulkanShaderTaskHandler::SetInput(
    absl::string_view name, std::shared_ptr<orvanta::VulkanImage> image,
    vk::Sampler sampler) {
  if (image == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("No image for input ", name));
  }
  ASSIGN_OR_RETURN(const ReflectionBindingData* binding, GetBindingData(name));
  // Sampled and combined images are read in the shader-read-only layout; storage images need
  // General.
  vk::ImageLayout layout;
  switch (binding->descriptor_type) {
    case vk::DescriptorType::eCombinedImageSampler:
    case vk::DescriptorType::eSampledImage:
      layout = vk::ImageLayout::eShaderReadOnlyOptimal;
      break;
    case vk::DescriptorType::eStorageImage:
      layout = vk::ImageLayout::eGeneral;
      break;
    default:
      return absl::InvalidArgumentError(absl::StrCat(
          "Binding type ", static_cast<uint32_t>(binding->descriptor_type),
          " is not supported for input images."));
  }
  // AddImage dereferences image before it is moved into the dependency; if AddImage fails, no
  // dependency is declared.
  RETURN_IF_ERROR(AddImage(*binding, *image, layout, sampler));
  // The dependency records the same layout the descriptor write assumes, for reads in the compute
  // stage.
  task_->DeclareReadDependency(std::move(image), layout,
                               vk::PipelineStageFlagBits::eComputeShader,
                               vk::AccessFlagBits::eShaderRead);
  return absl::OkStatus();
}

absl::Status VulkanShaderTaskHandler::SetOutput(
    absl::string_view name, std::shared_ptr<orvanta::VulkanImage> image) {
  if (image == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("No image for output ", name));
  }
  ASSIGN_OR_RETURN(const ReflectionBindingData* binding, GetBindingData(name));
  // Only storage images can be written by a compute shader through this handler.
  if (binding->descriptor_type != vk::DescriptorType::eStorageImage) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Binding type ", static_cast<uint32_t>(binding->descriptor_type),
        " is not supported for output images."));
  }
  RETURN_IF_ERROR(
      AddImage(*binding, *image, vk::ImageLayout::eGeneral, nullptr));
  task_->DeclareWriteDependency(std::move(image), vk::ImageLayout::eGeneral,
                                vk::PipelineStageFlagBits::eComputeShader,
                                vk::AccessFlagBits::eShaderWrite);
  return absl::OkStatus();
}

absl::Status VulkanShaderTaskHandler::SetPushConstants(const void* data,
                                                       uint32_t size) {
  // A size other than the pipeline's is an internal error. The bytes are copied, so `data` need
  // not outlive the call.
  RET_CHECK(expected_push_constants_size_ == size);
  const auto* bytes = static_cast<const uint8_t*>(data);
  push_constants_.assign(bytes, bytes + size);
  return absl::OkStatus();
}

absl::StatusOr<orvanta::VulkanTask>
VulkanShaderTaskHandler::FinalizeAndDispatch(uint32_t x, uint32_t y,
                                             uint32_t z) {
  // task_ is empty after a successful finalize, so a second call fails here.
  if (!task_.has_value()) {
    return absl::FailedPreconditionError("The dispatch was already finalized");
  }
  // With push_constants_size 0 an empty buffer matches, so SetPushConstants is needed only when
  // the pipeline has push constants.
  if (push_constants_.size() != expected_push_constants_size_) {
    return absl::FailedPreconditionError(
        "Must call SetPushConstants before calling FinalizeAndDispatch");
  }
  const orvanta::VulkanContext& context = service_->GetContext();
  const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
  // Applies every queued write at once, while the image_infos_ they point at still exist.
  context.GetDevice().updateDescriptorSets(descriptor_writes_, {}, dispatch);
  const vk::CommandBuffer command_buffer = task_->GetCommandBuffer();
  // Marked one-time-submit: the buffer is recorded once for this single dispatch.
  RETURN_IF_ERROR(orvanta::StatusFromVulkan(
      command_buffer.begin(vk::CommandBufferBeginInfo().setFlags(
                               vk::CommandBufferUsageFlagBits::eOneTimeSubmit),
                           dispatch)));
  // Binds descriptor_set_ as set 0 with no dynamic offsets.
  command_buffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute,
                                    pipeline_layout_, kOnlySet, descriptor_set_,
                                    {}, dispatch);
  command_buffer.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline_,
                              dispatch);
  if (!push_constants_.empty()) {
    // Pushes every byte at offset 0 for the compute stage; skipped for pipelines without push
    // constants.
    command_buffer.pushConstants(pipeline_layout_,
                                 vk::ShaderStageFlagBits::eCompute, 0,
                                 static_cast<uint32_t>(push_constants_.size()),
                                 push_constants_.data(), dispatch);
  }
  command_buffer.dispatch(x, y, z, dispatch);
  RETURN_IF_ERROR(orvanta::StatusFromVulkan(command_buffer.end(dispatch)));
  // Moving the task out and resetting task_ marks the handler finalized; any earlier error returns
  // with task_ still set.
  orvanta::VulkanTask task = *std::move(task_);
  task_.reset();
  return task;
}

absl::Status VulkanShaderTaskHandler::FinalizeDispatchAndSubmit(uint32_t x,
                                                                uint32_t y,
                                                                uint32_t z) {
  ASSIGN_OR_RETURN(orvanta::VulkanTask task, FinalizeAndDispatch(x, y, z));
  // The task has already left the handler, so a submission error cannot be retried through this
  // handler.
  return service_->GetTaskRunner().SubmitTask(std::move(task));
}

// Members take their defaults, then the move assignment transfers other's state.
VulkanComputePipelineWithReflection::VulkanComputePipelineWithReflection(
    VulkanComputePipelineWithReflection&& other) noexcept {
  *this = std::move(other);
}

VulkanComputePipelineWithReflection&
VulkanComputePipelineWithReflection::operator=(
    VulkanComputePipelineWithReflection&& other) noexcept {
  if (this == &other) return *this;
  // Each field of other is reset to its default, so the moved-from object has no pipeline and
  // CreateTask on it fails.
  service_ = std::exchange(other.service_, nullptr);
  pipeline_ = std::move(other.pipeline_);
  other.pipeline_.reset();
  descriptor_set_layout_ =
      std::exchange(other.descriptor_set_layout_, vk::DescriptorSetLayout());
  bindings_by_name_ = std::move(other.bindings_by_name_);
  other.bindings_by_name_.clear();
  push_constants_size_ = std::exchange(other.push_constants_size_, 0);
  return *this;
}

absl::StatusOr<VulkanComputePipelineWithReflection>
VulkanComputePipelineWithReflection::Create(
    orvanta::VulkanService& service, orvanta::VulkanTaskResourcePool& pool,
    absl::string_view spirv,
    const orvanta::VulkanComputePipeline::SpecializationConstants&
        specialization_constants,
    absl::Span<const NamedSampler> samplers, uint32_t push_constants_size) {
  ASSIGN_OR_RETURN(
      internal::SpirvReflectionData reflection,
      internal::GetSpirvReflectionData(absl::MakeConstSpan(spirv)));
  // Requires exactly one set, numbered 0; a module with no bindings has zero sets and is refused
  // too.
  if (reflection.bindings_by_set.size() != 1 ||
      !reflection.bindings_by_set.contains(kOnlySet)) {
    return absl::UnimplementedError("Only one descriptor set is supported.");
  }
  std::vector<vk::DescriptorSetLayoutBinding>& layout_bindings =
      reflection.bindings_by_set[kOnlySet];
  // The layout's bindings point at these until the layout exists.
  std::vector<vk::Sampler> immutable_samplers(samplers.size());
  // For each named sampler, finds its binding and points every layout binding with that number at
  // the sampler's slot in immutable_samplers. The vector is sized up front, so those addresses
  // never move. A binding named twice keeps the later sampler.
  for (size_t i = 0; i < samplers.size(); ++i) {
    const auto& [name, sampler] = samplers[i];
    auto it = reflection.bindings_by_name.find(name);
    if (it == reflection.bindings_by_name.end()) {
      return absl::NotFoundError(
          absl::StrCat("Sampler binding not found for name ", name));
    }
    const ReflectionBindingData& data = it->second;
    if (data.descriptor_type != vk::DescriptorType::eSampler &&
        data.descriptor_type != vk::DescriptorType::eCombinedImageSampler) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Descriptor type ", static_cast<uint32_t>(data.descriptor_type),
          " does not have a sampler."));
    }
    immutable_samplers[i] = sampler;
    // Matching by binding number alone suffices because every layout binding here is in set 0.
    for (vk::DescriptorSetLayoutBinding& binding : layout_bindings) {
      if (binding.binding == data.binding) {
        binding.setImmutableSamplers(immutable_samplers[i]);
      }
    }
  }
  // The layout is built from set 0's reflected bindings, with the immutable samplers set above.
  ASSIGN_OR_RETURN(const vk::DescriptorSetLayout layout,
                   pool.CreateDescriptorSetLayout(
                       vk::DescriptorSetLayoutCreateInfo({}, layout_bindings),
                       /*max_sets=*/1));
  // The pipeline uses the same SPIR-V with the reflected layout and the push-constant size.
  ASSIGN_OR_RETURN(orvanta::VulkanComputePipeline pipeline,
                   orvanta::VulkanComputePipeline::Create(
                       service.GetContext(), service.GetPipelineCache(), layout,
                       spirv, specialization_constants, push_constants_size));
  // Only the name map is kept; the per-set bindings are dropped once the layout exists.
  return VulkanComputePipelineWithReflection(
      service, std::move(pipeline), layout,
      std::move(reflection.bindings_by_name), push_constants_size);
}

VulkanComputePipelineWithReflection::VulkanComputePipelineWithReflection(
    orvanta::VulkanService& service, orvanta::VulkanComputePipeline pipeline,
    vk::DescriptorSetLayout descriptor_set_layout,
    absl::flat_hash_map<std::string, internal::ReflectionBindingData>
        bindings_by_name,
    uint32_t push_constants_size)
    : service_(&service),
      pipeline_(std::in_place, std::move(pipeline)),
      descriptor_set_layout_(descriptor_set_layout),
      bindings_by_name_(std::move(bindings_by_name)),
      push_constants_size_(push_constants_size) {}

absl::StatusOr<VulkanShaderTaskHandler>
VulkanComputePipelineWithReflection::CreateTask(orvanta::VulkanBatch& batch,
                                                absl::SourceLocation location) {
  // A default-constructed or moved-from object has no pipeline.
  if (!pipeline_.has_value()) {
    return absl::FailedPreconditionError("The pipeline was not created");
  }
  // Each task gets its own descriptor set from the batch, so handlers of one pipeline do not
  // overwrite each other's bindings.
  ASSIGN_OR_RETURN(
      const vk::DescriptorSet descriptor_set,
      batch.resource_holder().AllocateDescriptorSet(descriptor_set_layout_));
  ASSIGN_OR_RETURN(
      orvanta::VulkanTask task,
      batch.AllocateTask(orvanta::VulkanTaskType::kCompute, location));
  // Handlers read this object's own map by address, and a move of this object empties that map.
  return VulkanShaderTaskHandler(
      service_, &bindings_by_name_, push_constants_size_, std::move(task),
      pipeline_->pipeline(), pipeline_->pipeline_layout(), descriptor_set);
}

absl::StatusOr<vk::UniqueSampler> CreateLinearClampSampler(
    const orvanta::VulkanContext& context) {
  // U and V clamp to edge while W repeats; with the nearest mip mode, maxLod 0 limits sampling to
  // level 0.
  return orvanta::StatusOrFromVulkan(context.GetDevice().createSamplerUnique(
      vk::SamplerCreateInfo(
          {}, vk::Filter::eLinear, vk::Filter::eLinear,
          vk::SamplerMipmapMode::eNearest, vk::SamplerAddressMode::eClampToEdge,
          vk::SamplerAddressMode::eClampToEdge, vk::SamplerAddressMode::eRepeat,
          /*mipLodBias=*/0.0f,
          /*anisotropyEnable=*/false, /*maxAnisotropy=*/1.0f,
          /*compareEnable=*/false, vk::CompareOp::eNever, /*minLod=*/0.0f,
          /*maxLod=*/0.0f, vk::BorderColor::eFloatTransparentBlack,
          /*unnormalizedCoordinates=*/false),
      nullptr, context.GetDispatch()));
}

absl::string_view GetEmbeddedShader(const file::memfile::EmbeddedFileSet& files,
                                    absl::string_view name) {
  const FileToc* entry = files.Find(name);
  // A missing name gives an empty view, which Create then rejects at the header check in
  // GetSpirvReflectionData.
  if (entry == nullptr) return absl::string_view();
  // Views the embedded bytes without copying them.
  return absl::string_view(entry->data, static_cast<size_t>(entry->size));
}

}  // namespace hobrim_vandrix
