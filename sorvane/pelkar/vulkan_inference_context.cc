/*
 * Turns a converted model into Vulkan work and can store it to, or restore it from, a FlatBuffers
 * context. InitFromGpuModel first encodes the model if asked to. It then moves the nodes and
 * tensor descriptors into the context, allocates and binds tensor memory, compiles each operation
 * and checks the dispatch limits before storing the programs. A restore runs CheckStoredContext
 * before it makes any device object, then decodes, allocates and rebuilds pipelines from the
 * stored SPIR-V. GetTensor resolves a value id through the const, variable, intermediate,
 * shared-buffer or strong-shape maps, depending on which allocation path succeeded. Image layouts
 * are tracked on the tensors, and each recording and transfer returns them to the layout it found.
 */
#include "sorvane/pelkar/vulkan_inference_context.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_model_util.h"
#include "sorvane/common/memory_management.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/serialization_base.h"
#include "sorvane/pelkar/util.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace pelkar {
namespace {

// FlatBuffers aborts at 2 GiB; what is stored beside the tables themselves
// (constants, programs) must leave room for them.
constexpr uint64_t kMaxStoredPayloadBytes = (uint64_t{1} << 31) - (1 << 24);

// An estimate of the bytes stored beside the tables: constant tensor data, plus each node's
// program text and argument objects. Nodes without an operation add nothing.
uint64_t ModelPayloadBytes(const GpuModel& model) {
  uint64_t bytes = 0;
  for (const auto& [id, desc] : model.const_tensors) {
    bytes += desc.GetData().size();
  }
  for (const GpuNode& node : model.nodes) {
    if (node.gpu_operation == nullptr) continue;
    bytes += node.gpu_operation->code_.size();
    for (const auto& [name, object] : node.gpu_operation->args_.objects()) {
      if (object != nullptr) bytes += object->GetSizeInBytes();
    }
  }
  return bytes;
}

absl::Status CheckPayload(uint64_t bytes) {
  // The limit is 2^31 - 2^24 = 2,130,706,432 bytes. A payload of exactly that size passes; one
  // byte more is ResourceExhausted.
  if (bytes <= kMaxStoredPayloadBytes) return absl::OkStatus();
  return absl::ResourceExhaustedError(absl::StrCat(
      "Serialized model would hold ", bytes,
      " bytes of constants and programs; at most ", kMaxStoredPayloadBytes,
      " can be stored"));
}

// Zero when either side is zero. Dividing before multiplying keeps the intermediate no larger than
// the result: Lcm(64, 256) = 64 / 64 * 256 = 256.
uint64_t Lcm(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a / std::gcd(a, b) * b;
}

// Formats three extents as "(x, y, z)" for error messages.
std::string Triple(uint64_t x, uint64_t y, uint64_t z) {
  return absl::StrCat("(", x, ", ", y, ", ", z, ")");
}

// SPIR-V capabilities the device must grant before a stored program runs.
enum SpirvCapability : uint32_t {
  kFloat16 = 9,
  kInt8 = 39,
  // CheckCapability treats every value from kGroupNonUniform through kGroupNonUniformQuad as one
  // range.
  kGroupNonUniform = 61,
  kGroupNonUniformQuad = 68,
  kStorageBuffer16BitAccess = 4433,
  kUniformAndStorageBuffer16BitAccess = 4434,
  kStoragePushConstant16 = 4435,
  kStorageInputOutput16 = 4436,
};

// Decides per capability whether the device grants it. Float16 and the two 16-bit buffer-access
// capabilities follow explicit fp16 support. Int8 needs both extensions. The 16-bit push-constant
// and input/output capabilities are never granted. The group range needs a nonzero subgroup size.
// Any other value passes, because granted starts true.
absl::Status CheckCapability(uint32_t capability, const GpuInfo& gpu) {
  const VulkanInfo& vk = gpu.vulkan_info;
  const bool fp16 = vk.SupportsExplicitFp16();
  bool granted = true;
  std::string name;
  switch (capability) {
    case kFloat16:
      name = "Float16";
      granted = fp16;
      break;
    case kInt8:
      name = "Int8";
      granted = gpu.SupportsExtension("VK_KHR_shader_float16_int8") &&
                gpu.SupportsExtension("VK_KHR_8bit_storage");
      break;
    case kStorageBuffer16BitAccess:
      name = "StorageBuffer16BitAccess";
      granted = fp16;
      break;
    case kUniformAndStorageBuffer16BitAccess:
      name = "UniformAndStorageBuffer16BitAccess";
      granted = fp16;
      break;
    case kStoragePushConstant16:
      name = "StoragePushConstant16";
      granted = false;
      break;
    case kStorageInputOutput16:
      name = "StorageInputOutput16";
      granted = false;
      break;
    default:
      if (capability >= kGroupNonUniform &&
          capability <= kGroupNonUniformQuad) {
        name = absl::StrCat("GroupNonUniform (", capability, ")");
        granted = vk.subgroup_size > 0;
      }
      break;
  }
  if (granted) return absl::OkStatus();
  return absl::FailedPreconditionError(absl::StrCat(
      "Serialized program needs capability ", name,
      ", which the device does not grant"));
}

// The capabilities a module declares; InvalidArgument when its instruction
// stream is malformed.
absl::Status SpirvCapabilities(const flatbuffers::Vector<uint32_t>& words,
                               std::vector<uint32_t>* capabilities) {
  // kOpCapability is the opcode matched in the low 16 bits of an instruction's first word.
  constexpr uint32_t kMagic = 0x07230203;
  constexpr uint32_t kOpCapability = 17;
  // The five-word header is skipped; scanning starts at word 5.
  if (words.size() < 5 || words.Get(0) != kMagic) {
    return absl::InvalidArgumentError(
        "Serialized program is not a SPIR-V module");
  }
  uint32_t at = 5;
  while (at < words.size()) {
    const uint32_t word = words.Get(at);
    // Each instruction's first word carries its word count in the upper 16 bits and its opcode in
    // the lower 16.
    const uint32_t count = word >> 16;
    // A zero count would never advance `at`, and a count running past the end means a truncated
    // module. With 10 words and at = 8, a count of 3 exceeds the 2 words left and is refused.
    if (count == 0 || count > words.size() - at) {
      return absl::InvalidArgumentError(
          absl::StrCat("Serialized program has a malformed instruction at "
                       "word ",
                       at));
    }
    // count >= 2 guarantees the operand word exists. Repeated capabilities are all pushed; the
    // caller collects them into a set.
    if ((word & 0xFFFF) == kOpCapability && count >= 2) {
      capabilities->push_back(words.Get(at + 1));
    }
    at += count;
  }
  return absl::OkStatus();
}

// Empty when one dispatch may launch `count` work groups on the device;
// otherwise what exceeds its limits.
std::string WorkGroupCountExcess(const Vec3<int>& count, const VulkanInfo& vk) {
  // A zero first limit is taken as unknown limits and lets any count through.
  const uint32_t* limit = vk.max_compute_work_group_count;
  if (limit[0] == 0 || (static_cast<uint32_t>(count.x) <= limit[0] &&
                        static_cast<uint32_t>(count.y) <= limit[1] &&
                        static_cast<uint32_t>(count.z) <= limit[2])) {
    return "";
  }
  return absl::StrCat("work-group count ", Triple(count.x, count.y, count.z),
                      " exceeds the device's maxComputeWorkGroupCount ",
                      Triple(limit[0], limit[1], limit[2]));
}

// The work groups every node of a decoded model launches with its stored
// work-group size, over the model's tensor shapes, as the restore counts
// them: FailedPrecondition naming the first node the device cannot launch.
// Grids the restore refuses anyway (an extent below 1) are left to it.
absl::Status CheckStoredDispatches(const data::InferenceContext& root,
                                   const VulkanInfo& vk, GpuModel* model) {
  for (size_t i = 0; i < model->nodes.size(); ++i) {
    GpuNode& node = model->nodes[i];
    GPUOperation& op = *node.gpu_operation;
    // Inputs are placed first, then outputs, so output k sits at index inputs.size() + k.
    std::vector<PlaceholderTensor> placeholders;
    placeholders.reserve(node.inputs.size() + node.outputs.size());
    for (const auto* ids : {&node.inputs, &node.outputs}) {
      for (const ValueId id : *ids) {
        // The decoding checked that every id names a stored tensor.
        auto it = model->tensors.find(id);
        // Non-const tensors are searched first, then constants.
        if (it == model->tensors.end()) it = model->const_tensors.find(id);
        placeholders.emplace_back(it->second.GetBHWDCShape());
      }
    }
    for (size_t k = 0; k < node.inputs.size(); ++k) {
      op.SetSrc(&placeholders[k], static_cast<int>(k));
    }
    for (size_t k = 0; k < node.outputs.size(); ++k) {
      op.SetDst(&placeholders[node.inputs.size() + k], static_cast<int>(k));
    }
    // The grid follows from the placeholder shapes, exactly as the restore will compute it.
    const Vec3<int> grid = op.GetGridSize();
    // The operation holds pointers into the local placeholders; clearing them before the vector is
    // destroyed leaves no dangling pointer behind.
    op.src_tensors_.clear();
    op.dst_tensors_.clear();
    if (grid.x < 1 || grid.y < 1 || grid.z < 1) continue;
    // work_group_sizes has one entry per node, which CheckStoredContext confirmed before decoding.
    const sorvane::data::Int3* size = root.work_group_sizes()->Get(i);
    const std::string excess = WorkGroupCountExcess(
        GetWorkGroupsCount(op.grid_dimension_, grid,
                           Vec3<int>(size->x(), size->y(), size->z()),
                           op.launch_order_),
        vk);
    if (!excess.empty()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "Serialized node ", i, " (", node.name, "): ", excess));
    }
  }
  return absl::OkStatus();
}

}  // namespace

// Equal when data type, storage type, layout and all five BHWDC extents match; tensor contents are
// not compared. Strong-shape allocation reuses an object only for an equal descriptor.
bool TensorDescComparator::operator==(
    const TensorDescComparator& other) const {
  const TensorDescriptor& a = description;
  const TensorDescriptor& b = other.description;
  const BHWDC& sa = a.GetBHWDCShape();
  const BHWDC& sb = b.GetBHWDCShape();
  return a.GetDataType() == b.GetDataType() &&
         a.GetStorageType() == b.GetStorageType() &&
         a.GetLayout() == b.GetLayout() && sa.b == sb.b && sa.h == sb.h &&
         sa.w == sb.w && sa.d == sb.d && sa.c == sb.c;
}

namespace {

// What a restore reads before it makes any device object: the checks of
// CheckSerializedContext, the engine model decoded into `model`.
absl::Status CheckStoredContext(absl::Span<const uint8_t> bytes,
                                const GpuInfo* device, GpuModel* model) {
  // The verifier asserts on buffers of its maximum size or more instead of
  // refusing them.
  if (bytes.empty() || bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    return absl::DataLossError("Deserialization failed.");
  }
  // Verification bounds-checks every offset, so the field reads below stay inside `bytes`.
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!data::VerifyInferenceContextBuffer(verifier)) {
    return absl::DataLossError("Deserialization failed.");
  }
  const data::InferenceContext* root = data::GetInferenceContext(bytes.data());
  const data::DeviceSignature* signature = root->signature();
  // A missing or mismatched signature is FailedPrecondition, meaning not loadable here. Structural
  // faults below are InvalidArgument.
  if (signature == nullptr) {
    return absl::FailedPreconditionError(
        "Serialized model has no device signature.");
  }
  if (signature->format_version() != kSerializedContextVersion) {
    return absl::FailedPreconditionError(
        absl::StrCat("Unsupported serialized model version ",
                     signature->format_version()));
  }
  if (root->gpu_model() == nullptr) {
    return absl::InvalidArgumentError("Serialized context has no gpu_model");
  }
  if (root->work_group_sizes() == nullptr) {
    return absl::InvalidArgumentError(
        "Serialized context has no work_group_sizes");
  }
  if (root->fingerprints_per_node() == nullptr) {
    return absl::InvalidArgumentError(
        "Serialized context has no fingerprints_per_node");
  }
  if (root->binary_programs() == nullptr) {
    return absl::InvalidArgumentError(
        "Serialized context has no binary_programs");
  }
  // A model without a nodes vector counts as zero nodes, and then both per-node vectors must be
  // empty.
  const uint32_t node_count =
      root->gpu_model()->nodes() ? root->gpu_model()->nodes()->size() : 0;
  if (root->work_group_sizes()->size() != node_count) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Serialized context has ", root->work_group_sizes()->size(),
        " work_group_sizes for ", node_count, " nodes"));
  }
  if (root->fingerprints_per_node()->size() != node_count) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Serialized context has ", root->fingerprints_per_node()->size(),
        " fingerprints_per_node for ", node_count, " nodes"));
  }
  // Programs are indexed by fingerprint; a later entry with the same fingerprint replaces an
  // earlier one.
  std::map<uint64_t, const flatbuffers::Vector<uint32_t>*> programs;
  for (const data::VulkanProgram* program : *root->binary_programs()) {
    if (program->spirv_words() == nullptr) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Serialized program ", program->fingerprint(), " has no SPIR-V"));
    }
    programs[program->fingerprint()] = program->spirv_words();
  }
  std::set<uint32_t> capabilities;
  // The programs nodes run, each once.
  std::map<uint64_t, const flatbuffers::Vector<uint32_t>*> used;
  for (uint32_t i = 0; i < node_count; ++i) {
    const uint64_t fingerprint = root->fingerprints_per_node()->Get(i);
    auto it = programs.find(fingerprint);
    if (it == programs.end()) {
      return absl::InvalidArgumentError(
          absl::StrCat("Serialized node ", i, " names program ", fingerprint,
                       ", which is not stored"));
    }
    // Each distinct program is scanned once, however many nodes run it. `used` keeps those
    // programs for validation below.
    if (!used.insert(*it).second) continue;
    std::vector<uint32_t> declared;
    RETURN_IF_ERROR(SpirvCapabilities(*it->second, &declared));
    capabilities.insert(declared.begin(), declared.end());
  }
  // Capability and work-group checks need a device. Without one, only the structure, SPIR-V
  // validity and model decoding are checked.
  if (device != nullptr) {
    for (uint32_t capability : capabilities) {
      RETURN_IF_ERROR(CheckCapability(capability, *device));
    }
    const VulkanInfo& vk = device->vulkan_info;
    for (uint32_t i = 0; i < node_count; ++i) {
      const sorvane::data::Int3* size = root->work_group_sizes()->Get(i);
      const int64_t x = size->x(), y = size->y(), z = size->z();
      const int* max = vk.max_compute_work_group_size;
      // Every extent must lie in 1..max, and the product must fit the invocation limit. (32, 32,
      // 2) gives 2048, refused when maxComputeWorkGroupInvocations is 1024.
      if (x < 1 || y < 1 || z < 1 || x > max[0] || y > max[1] ||
          z > max[2] || x * y * z > vk.max_compute_work_group_invocations) {
        return absl::FailedPreconditionError(absl::StrCat(
            "Serialized work-group size ", Triple(x, y, z), " of node ", i,
            " does not fit the device's maxComputeWorkGroupSize ",
            Triple(max[0], max[1], max[2]),
            " and maxComputeWorkGroupInvocations ",
            vk.max_compute_work_group_invocations));
      }
    }
  }
  // As the restore validates each program before the driver sees it;
  // without a device, with block layouts relaxed as far as a device can.
  const bool scalar_block_layout =
      device == nullptr ||
      device->SupportsExtension("VK_EXT_scalar_block_layout");
  // Only programs some node runs are validated; stored programs no node names are not.
  for (const auto& [fingerprint, words] : used) {
    const absl::Status valid = ValidateSpirv(
        absl::MakeConstSpan(words->data(), words->size()), scalar_block_layout);
    if (!valid.ok()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Serialized program ", fingerprint, ": ", valid.message()));
    }
  }
  // Last, as the restore decodes it: the most work of these checks.
  RETURN_IF_ERROR(sorvane::Decode(root->gpu_model(), model));
  if (device == nullptr) return absl::OkStatus();
  return CheckStoredDispatches(*root, device->vulkan_info, model);
}

}  // namespace

// Runs every restore check without a Vulkan device object; `device` may be null to skip the
// device-specific ones. The decoded model is discarded.
absl::Status CheckSerializedContext(absl::Span<const uint8_t> bytes,
                                    const GpuInfo* device) {
  GpuModel model;
  return CheckStoredContext(bytes, device, &model);
}

VulkanInferenceContext::~VulkanInferenceContext() { ReleaseSharedMemory(); }

// The handle is nulled after freeing, so the destructor after an earlier release does nothing.
void VulkanInferenceContext::ReleaseSharedMemory() {
  if (shared_memory_ != VK_NULL_HANDLE) {
    vkFreeMemory(device_, shared_memory_, nullptr);
    shared_memory_ = VK_NULL_HANDLE;
  }
}

absl::Status VulkanInferenceContext::InitFromGraphWithTransforms(
    const CreateGpuModelInfo& create_info, GraphFloat32* graph,
    Environment* environment, std::vector<uint8_t>* serialized) {
  // The transforms rewrite `graph` in place before conversion.
  RETURN_IF_ERROR(RunGraphTransformsForGpuModel(graph));
  return InitFromGraph(create_info, *graph, environment, serialized);
}

absl::Status VulkanInferenceContext::InitFromGraph(
    const CreateGpuModelInfo& create_info, const GraphFloat32& graph,
    Environment* environment, std::vector<uint8_t>* serialized) {
  const GpuInfo& gpu_info = environment->device.gpu_info;
  GpuModel gpu_model;
  // When a selector factory is set, it chooses the operations; the selector lives only for the
  // conversion.
  if (op_selector_factory_) {
    ASSIGN_OR_RETURN(std::unique_ptr<OpSelector> selector,
                     op_selector_factory_(create_info, gpu_info));
    RETURN_IF_ERROR(GraphToGpuModel(graph, create_info, gpu_info,
                                    selector.get(), &gpu_model));
  } else {
    RETURN_IF_ERROR(
        GraphToGpuModel(graph, create_info, gpu_info, &gpu_model));
  }
  return InitFromGpuModel(create_info, &gpu_model, environment, serialized);
}

absl::Status VulkanInferenceContext::InitFromGpuModel(
    const CreateGpuModelInfo& create_info, GpuModel* gpu_model,
    Environment* environment, std::vector<uint8_t>* serialized) {
  device_ = environment->device.device;
  physical_device_ = environment->device.physical_device;
  queue_ = environment->device.queue;
  precision_ = create_info.precision;
  const GpuInfo& gpu_info = environment->device.gpu_info;
  gpu_description_ = gpu_info.vulkan_info.vendor_name;

  std::unique_ptr<flatbuffers::FlatBufferBuilder> builder;
  flatbuffers::Offset<sorvane::data::GpuModel> model_offset;
  uint64_t model_payload = 0;
  // The model is encoded before CopyFromGpuModel moves its operations and tensors out of
  // `gpu_model`, since Encode reads them from there.
  if (serialized != nullptr) {
    RETURN_IF_ERROR(CheckLosslessEncoding(*gpu_model));
    model_payload = ModelPayloadBytes(*gpu_model);
    RETURN_IF_ERROR(CheckPayload(model_payload));
    builder = std::make_unique<flatbuffers::FlatBufferBuilder>(1024);
    model_offset = sorvane::Encode(*gpu_model, builder.get());
  }
  // From here on, `gpu_model` holds no operations or tensor maps.
  CopyFromGpuModel(gpu_model);
  for (VulkanNode& node : nodes_) {
    RETURN_IF_ERROR(node.vulkan_operation.InitArgs(environment));
  }
  // Memory comes before binding, and binding before compiling, because operations are given the
  // tensors GetTensor finds after allocation.
  RETURN_IF_ERROR(AllocateMemory(gpu_info, environment));
  RETURN_IF_ERROR(BindMemoryToOperations());
  const TuningType tuning_type =
      create_info.hints.Check(ModelHints::kFastTuning) ? TuningType::kFast
                                                        : TuningType::kExhaustive;
  // CheckDispatchLimits runs after Compile and reads each operation's work-group size and count as
  // Compile leaves them.
  RETURN_IF_ERROR(Compile(environment, tuning_type));
  RETURN_IF_ERROR(CheckDispatchLimits(gpu_info));
  if (serialized != nullptr) {
    uint64_t programs = 0;
    std::set<uint64_t> seen;
    for (const VulkanNode& node : nodes_) {
      // Program bytes are counted once per fingerprint, matching Encode, which stores each program
      // once. Three nodes sharing one 100-word program add 400 bytes.
      if (seen.insert(node.vulkan_operation.fingerprint()).second) {
        programs += node.vulkan_operation.spirv().size() * sizeof(uint32_t);
      }
    }
    RETURN_IF_ERROR(CheckPayload(model_payload + programs));
    // The context table is added after the model table already in the builder; Finish closes the
    // buffer, which is then copied out whole.
    const auto root = Encode(environment, model_offset, builder.get());
    builder->Finish(root);
    serialized->assign(builder->GetBufferPointer(),
                       builder->GetBufferPointer() + builder->GetSize());
  }
  return absl::OkStatus();
}

// Moves the operations and both tensor maps out of `gpu_model`, then clears the moved-from maps so
// they are left empty. Ids are appended in the model maps' order.
void VulkanInferenceContext::CopyFromGpuModel(GpuModel* gpu_model) {
  for (const auto& [id, ref] : gpu_model->input_ids_and_refs) {
    input_ids_.push_back(id);
  }
  for (const auto& [id, ref] : gpu_model->variable_ids_and_refs) {
    variable_ids_and_refs_[id] = ref;
  }
  for (const auto& [id, ref] : gpu_model->output_ids_and_refs) {
    output_ids_.push_back(id);
  }
  nodes_.resize(gpu_model->nodes.size());
  for (size_t i = 0; i < gpu_model->nodes.size(); ++i) {
    GpuNode& node = gpu_model->nodes[i];
    nodes_[i].vulkan_operation =
        VulkanOperation(std::move(node.gpu_operation));
    nodes_[i].inputs = node.inputs;
    nodes_[i].outputs = node.outputs;
    nodes_[i].name = node.name;
  }
  tensor_descs_ = std::move(gpu_model->tensors);
  gpu_model->tensors.clear();
  const_tensor_descs_ = std::move(gpu_model->const_tensors);
  gpu_model->const_tensors.clear();
}

// Input i of a node becomes its source i, and output i its destination i. A value id without a
// tensor stops with NotFound, so this must follow AllocateMemory.
absl::Status VulkanInferenceContext::BindMemoryToOperations() {
  for (VulkanNode& node : nodes_) {
    for (size_t i = 0; i < node.inputs.size(); ++i) {
      ASSIGN_OR_RETURN(VulkanSpatialTensor * tensor, GetTensor(node.inputs[i]));
      RETURN_IF_ERROR(
          node.vulkan_operation.SetSrcTensor(tensor, static_cast<int>(i)));
    }
    for (size_t i = 0; i < node.outputs.size(); ++i) {
      ASSIGN_OR_RETURN(VulkanSpatialTensor * tensor,
                       GetTensor(node.outputs[i]));
      RETURN_IF_ERROR(
          node.vulkan_operation.SetDstTensor(tensor, static_cast<int>(i)));
    }
  }
  return absl::OkStatus();
}

absl::Status VulkanInferenceContext::Compile(Environment* environment,
                                             TuningType tuning_type) {
  for (VulkanNode& node : nodes_) {
    // Stops at the first node that fails to assemble.
    RETURN_IF_ERROR(node.vulkan_operation.Assemble(environment, tuning_type));
  }
  return absl::OkStatus();
}

absl::Status VulkanInferenceContext::CheckDispatchLimits(
    const GpuInfo& gpu_info) const {
  const VulkanInfo& vk = gpu_info.vulkan_info;
  for (const VulkanNode& node : nodes_) {
    // operation() is reached through a non-const object, hence the cast; nothing is modified.
    const GPUOperation& op =
        const_cast<VulkanOperation&>(node.vulkan_operation).operation();
    const Vec3<int>& size = op.work_group_size_;
    const int* max = vk.max_compute_work_group_size;
    // A zero first limit means no limits are known, and the size check is skipped. The invocation
    // product is taken in 64 bits: (16, 16, 8) = 2048 exceeds an invocation limit of 1024.
    if (max[0] > 0 &&
        (size.x > max[0] || size.y > max[1] || size.z > max[2] ||
         int64_t{size.x} * size.y * size.z >
             vk.max_compute_work_group_invocations)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Node ", node.name, ": work-group size ",
          Triple(size.x, size.y, size.z),
          " exceeds the device's maxComputeWorkGroupSize ",
          Triple(max[0], max[1], max[2]), " or maxComputeWorkGroupInvocations ",
          vk.max_compute_work_group_invocations));
    }
    const std::string excess =
        WorkGroupCountExcess(op.work_groups_count_, vk);
    if (!excess.empty()) {
      return absl::InvalidArgumentError(
          absl::StrCat("Node ", node.name, ": ", excess));
    }
  }
  return absl::OkStatus();
}

// Records, for each id the predicate accepts, the first and last task touching it. Graph inputs
// count at 0, node i at i, and graph outputs at nodes_.size(), one past the last node. try_emplace
// keeps the first x while y follows the latest use: written by node 2 and read by node 5 gives (2,
// 5).
void VulkanInferenceContext::GetUsages(
    const std::function<bool(ValueId)>& predicate,
    std::map<ValueId, Vec2<int>>* usages) const {
  const auto add = [&](ValueId id, int task) {
    if (!predicate(id)) return;
    auto [it, inserted] = usages->try_emplace(id, Vec2<int>(task, task));
    it->second.y = task;
  };
  for (ValueId id : input_ids_) add(id, 0);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    for (ValueId id : nodes_[i].inputs) add(id, static_cast<int>(i));
    for (ValueId id : nodes_[i].outputs) add(id, static_cast<int>(i));
  }
  for (ValueId id : output_ids_) add(id, static_cast<int>(nodes_.size()));
}

std::map<ValueId, Vec2<int>> VulkanInferenceContext::PlannedUsages(
    const std::function<bool(ValueId)>& predicate) const {
  std::map<ValueId, Vec2<int>> usages;
  GetUsages(predicate, &usages);
  // Graph inputs and outputs live over the whole recording: copies of the
  // next or previous frame may touch them while it runs.
  const Vec2<int> whole(0, static_cast<int>(nodes_.size()));
  // Only ids the predicate kept are widened; others are not added.
  for (ValueId id : input_ids_) {
    if (auto it = usages.find(id); it != usages.end()) it->second = whole;
  }
  for (ValueId id : output_ids_) {
    if (auto it = usages.find(id); it != usages.end()) it->second = whole;
  }
  return usages;
}

// The const map is searched first, then variables through their shared ref. Other ids are looked
// up in the intermediate map when the single shared allocation was made, and otherwise in the
// per-buffer index and then the strong-shape index. A variable id whose ref has no tensor ends in
// NotFound rather than falling through to the other maps.
absl::StatusOr<VulkanSpatialTensor*> VulkanInferenceContext::GetTensor(
    ValueId id) {
  if (auto it = const_tensors_.find(id); it != const_tensors_.end()) {
    return &it->second;
  }
  if (auto it = variable_ids_and_refs_.find(id);
      it != variable_ids_and_refs_.end()) {
    if (auto t = variable_tensors_.find(it->second);
        t != variable_tensors_.end()) {
      return &t->second;
    }
  } else if (use_shared_allocation_) {
    if (auto it = intermediate_tensors_.find(id);
        it != intermediate_tensors_.end()) {
      return &it->second;
    }
  } else if (auto it = shared_buffer_tensor_index_.find(id);
             it != shared_buffer_tensor_index_.end()) {
    return &shared_buffer_tensors_[it->second];
  } else if (auto it = strong_shape_tensor_index_.find(id);
             it != strong_shape_tensor_index_.end()) {
    if (auto t = strong_shape_tensors_.find(it->second);
        t != strong_shape_tensors_.end()) {
      return &t->second;
    }
  }
  return absl::NotFoundError(absl::StrCat("No tensor for value id ", id));
}

absl::Status VulkanInferenceContext::TransitionImage(
    const VulkanSpatialTensor& tensor, VkImageLayout to) {
  // Non-images and images already in `to` need no work.
  if (!tensor.IsImage() || tensor.image_layout() == to) {
    return absl::OkStatus();
  }
  OneTimeCommandBuffer commands;
  RETURN_IF_ERROR(commands.Begin(device_, queue_));
  const VkImageMemoryBarrier barrier = MakeImageBarrier(
      tensor.image(), VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                          VK_ACCESS_SHADER_WRITE_BIT,
      VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
      tensor.image_layout(), to);
  // The barrier waits on all prior commands and blocks all later ones. Tracking is updated only
  // after the submission has finished, so a failed submit leaves the recorded layout unchanged.
  vkCmdPipelineBarrier(commands.get(), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &barrier);
  RETURN_IF_ERROR(commands.SubmitAndWait(queue_));
  tensor.set_image_layout(to);
  return absl::OkStatus();
}

absl::Status VulkanInferenceContext::GetOutputTensor(ValueId id,
                                                     TensorFloat32* result) {
  ASSIGN_OR_RETURN(VulkanSpatialTensor * tensor, GetTensor(id));
  result->id = id;
  result->shape = BHWC(tensor->Batch(), tensor->Height(), tensor->Width(),
                       tensor->Channels());
  result->data.resize(result->shape.DimensionsProduct());
  TensorDescriptor descriptor;
  // The layout is captured before the read-back and restored afterwards when the image had a
  // defined one.
  const VkImageLayout layout = tensor->image_layout();
  RETURN_IF_ERROR(tensor->ToDescriptor(physical_device_, &descriptor));
  // The recording expects the image back where it left it.
  if (tensor->IsImage() && layout != VK_IMAGE_LAYOUT_UNDEFINED) {
    RETURN_IF_ERROR(TransitionImage(*tensor, layout));
  }
  const BHWDC& shape = descriptor.GetBHWDCShape();
  result->shape = BHWC(shape.b, shape.h, shape.w, shape.c);
  // The buffer is sized for all b*h*w*d*c values that DownloadData writes, replacing the earlier
  // sizing.
  result->data.assign(static_cast<size_t>(shape.b) * shape.h * shape.w *
                          shape.d * shape.c,
                      0.0f);
  const bool ints = descriptor.GetDataType() == DataType::INT32;
  // Int32 words are read as float32 bits of the same layout, then converted.
  if (ints) descriptor.SetDataType(DataType::FLOAT32);
  RETURN_IF_ERROR(descriptor.DownloadData(absl::MakeSpan(result->data)));
  if (ints) {
    for (float& value : result->data) {
      int32_t word;
      std::memcpy(&word, &value, sizeof(word));
      // The int32 bit pattern, first read as a float, is recovered and then converted by value: a
      // stored 5 becomes 5.0f.
      value = static_cast<float>(word);
    }
  }
  // Cut back to the BHWC element count: for 1x2x2x3 with depth 1, that is 12 floats.
  result->data.resize(result->shape.DimensionsProduct());
  return absl::OkStatus();
}

absl::Status VulkanInferenceContext::SetInputTensor(
    ValueId id, const TensorFloat32& tensor) {
  ASSIGN_OR_RETURN(VulkanSpatialTensor * gpu, GetTensor(id));
  const BHWDC& shape = gpu->GetDescriptor().GetBHWDCShape();
  // Only depth-1 tensors are accepted, with the exact BHWC shape and one float per element.
  if (shape.d != 1 || tensor.shape != BHWC(shape.b, shape.h, shape.w, shape.c) ||
      static_cast<int64_t>(tensor.data.size()) !=
          tensor.shape.DimensionsProduct()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Input ", id, " needs a tensor of shape ",
        Triple(shape.b, shape.h, shape.w), "x", shape.c));
  }
  TensorDescriptor descriptor;
  gpu->GetDescriptor().CopyWithoutData(&descriptor);
  if (descriptor.GetDataType() == DataType::INT32) {
    // Indices arrive as floats, exact below 2^24.
    std::vector<int32_t> ints(tensor.data.begin(), tensor.data.end());
    RETURN_IF_ERROR(descriptor.UploadData(absl::MakeConstSpan(ints)));
  } else {
    RETURN_IF_ERROR(descriptor.UploadData(absl::MakeConstSpan(tensor.data)));
  }
  const std::vector<uint8_t>& bytes = descriptor.GetData();
  // Taken before the write so the image can be returned to the layout the recording expects.
  const VkImageLayout layout = gpu->image_layout();
  RETURN_IF_ERROR(gpu->WriteData(physical_device_, bytes));
  if (!gpu->IsImage() || layout == VK_IMAGE_LAYOUT_UNDEFINED) {
    return absl::OkStatus();
  }
  return TransitionImage(*gpu, layout);
}

// Distinct non-const tensors in order of first use. Several ids can resolve to one tensor (shared
// variable refs, reused strong shapes), so duplicates are dropped by pointer. Ids without a tensor
// are skipped silently.
std::vector<VulkanSpatialTensor*> VulkanInferenceContext::NodeTensors() {
  std::vector<VulkanSpatialTensor*> tensors;
  std::set<VulkanSpatialTensor*> seen;
  const auto add = [&](ValueId id) {
    if (const_tensors_.count(id)) return;
    absl::StatusOr<VulkanSpatialTensor*> tensor = GetTensor(id);
    if (tensor.ok() && seen.insert(*tensor).second) tensors.push_back(*tensor);
  };
  for (ValueId id : input_ids_) add(id);
  for (const VulkanNode& node : nodes_) {
    for (ValueId id : node.inputs) add(id);
    for (ValueId id : node.outputs) add(id);
  }
  for (ValueId id : output_ids_) add(id);
  return tensors;
}

absl::Status VulkanInferenceContext::SettleImageLayouts(
    Environment* environment) {
  std::vector<VkImageMemoryBarrier> barriers;
  std::vector<VulkanSpatialTensor*> moved;
  for (VulkanSpatialTensor* tensor : NodeTensors()) {
    // Only images not yet in GENERAL are moved, from their tracked layout.
    if (!tensor->IsImage() || tensor->image_layout() == VK_IMAGE_LAYOUT_GENERAL) {
      continue;
    }
    // Nothing earlier in this submission writes these images, so no source access is given.
    barriers.push_back(MakeImageBarrier(
        tensor->image(), 0, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
        tensor->image_layout(), VK_IMAGE_LAYOUT_GENERAL));
    moved.push_back(tensor);
  }
  if (barriers.empty()) return absl::OkStatus();
  OneTimeCommandBuffer commands;
  RETURN_IF_ERROR(commands.Begin(device_, environment->device.queue));
  vkCmdPipelineBarrier(commands.get(), VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0,
                       nullptr, static_cast<uint32_t>(barriers.size()),
                       barriers.data());
  RETURN_IF_ERROR(commands.SubmitAndWait(environment->device.queue));
  // Tracking changes only after the barriers have run.
  for (VulkanSpatialTensor* tensor : moved) {
    tensor->set_image_layout(VK_IMAGE_LAYOUT_GENERAL);
  }
  return absl::OkStatus();
}

absl::Status VulkanInferenceContext::AddToCommandBuffer(
    VkCommandBuffer command_buffer, VkQueryPool timestamps) {
  // A snapshot of each image's tracked layout at the start of recording.
  std::vector<std::pair<VulkanSpatialTensor*, VkImageLayout>> layouts;
  for (VulkanSpatialTensor* tensor : NodeTensors()) {
    if (tensor->IsImage()) layouts.emplace_back(tensor, tensor->image_layout());
  }
  if (timestamps != VK_NULL_HANDLE) {
    // Slot 0 precedes the first node and slot i + 1 follows node i, so the query pool needs
    // nodes_.size() + 1 entries.
    vkCmdWriteTimestamp(command_buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                        timestamps, 0);
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const absl::Status status =
        nodes_[i].vulkan_operation.AddToCommandBuffer(command_buffer);
    if (!status.ok()) {
      // The recording is abandoned, so tracking is put back to match what the GPU will actually
      // see.
      for (auto& [tensor, layout] : layouts) tensor->set_image_layout(layout);
      return status;
    }
    if (timestamps != VK_NULL_HANDLE) {
      vkCmdWriteTimestamp(command_buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                          timestamps, static_cast<uint32_t>(i + 1));
    }
  }
  std::vector<VkImageMemoryBarrier> barriers;
  for (auto& [tensor, layout] : layouts) {
    if (tensor->image_layout() == layout) continue;
    // Each image that ended elsewhere is returned to its starting layout, so a resubmitted buffer
    // starts where the tracking says, and later copies find the layout they expect.
    barriers.push_back(MakeImageBarrier(
        tensor->image(), VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
        VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
            VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
        tensor->image_layout(), layout));
    tensor->set_image_layout(layout);
  }
  if (!barriers.empty()) {
    vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
                             VK_PIPELINE_STAGE_TRANSFER_BIT,
                         0, 0, nullptr, 0, nullptr,
                         static_cast<uint32_t>(barriers.size()),
                         barriers.data());
  }
  return absl::OkStatus();
}

absl::StatusOr<TensorMemoryType> VulkanInferenceContext::GetTensorMemoryType(
    const GpuInfo& /*gpu_info*/, ValueId id) const {
  // Const and variable ids are classified before the descriptor lookup, so they need no entry in
  // tensor_descs_.
  if (const_tensors_.count(id)) return TensorMemoryType::kConst;
  if (variable_ids_and_refs_.count(id)) return TensorMemoryType::kVariable;
  auto it = tensor_descs_.find(id);
  if (it == tensor_descs_.end()) {
    return absl::InvalidArgumentError(
        absl::StrCat("No tensor descriptor for value id ", id));
  }
  const TensorStorageType storage = it->second.GetStorageType();
  // BUFFER and IMAGE_BUFFER tensors can share raw buffers. Every other storage type is
  // kStrongShape, reused only between equal descriptors.
  if (storage == TensorStorageType::BUFFER ||
      storage == TensorStorageType::IMAGE_BUFFER) {
    return TensorMemoryType::kBuffer;
  }
  return TensorMemoryType::kStrongShape;
}

absl::Status VulkanInferenceContext::AllocateMemory(const GpuInfo& gpu_info,
                                                    Environment* environment) {
  RETURN_IF_ERROR(AllocateMemoryForConstTensors(environment));
  RETURN_IF_ERROR(AllocateMemoryForVariableTensors(environment));
  // The single shared allocation is tried first. When it fails, whatever it made is dropped, and
  // two plans take over: shared buffers for buffer tensors and descriptor-matched reuse for the
  // rest. GetTensor follows use_shared_allocation_ to know which maps to search.
  if (!AllocateMemoryForIntermediateTensors(gpu_info, environment).ok()) {
    use_shared_allocation_ = false;
    // What the attempt made is not used: released now.
    intermediate_tensors_.clear();
    ReleaseSharedMemory();
    shared_memory_size_ = 0;
    std::fputs("AllocateMemoryForIntermediateTensors failed\n", stdout);
    std::fflush(stdout);
    RETURN_IF_ERROR(AllocateMemoryForBuffers(gpu_info, environment));
    RETURN_IF_ERROR(AllocateMemoryForStrongShapes(gpu_info, environment));
  }
  // Every allocation path ends by moving the images into GENERAL.
  return SettleImageLayouts(environment);
}

absl::Status VulkanInferenceContext::AllocateMemoryForConstTensors(
    Environment* environment) {
  for (auto& [id, descriptor] : const_tensor_descs_) {
    // Each constant gets its own tensor created from its descriptor.
    RETURN_IF_ERROR(
        const_tensors_[id].CreateFromDescriptor(descriptor, environment));
  }
  return absl::OkStatus();
}

absl::Status VulkanInferenceContext::AllocateMemoryForVariableTensors(
    Environment* environment) {
  for (const auto& [id, ref] : variable_ids_and_refs_) {
    // Ids sharing a ref share one tensor, made from the descriptor of the first id met in map
    // order.
    if (variable_tensors_.count(ref)) continue;
    auto it = tensor_descs_.find(id);
    if (it == tensor_descs_.end()) {
      return absl::InvalidArgumentError(
          absl::StrCat("No tensor descriptor for state value id ", id));
    }
    VulkanSpatialTensor& tensor = variable_tensors_[ref];
    RETURN_IF_ERROR(CreateTensor(it->second, environment, &tensor));
    // A state (an LSTM's) is read before anything writes it: it starts at
    // zeros, as on the CPU, not at whatever the new memory held.
    const std::vector<uint8_t> zeros(
        tensor.GetDescriptor().GetMemorySizeInBytes(), 0);
    RETURN_IF_ERROR(tensor.WriteData(physical_device_, zeros));
  }
  return absl::OkStatus();
}

absl::Status VulkanInferenceContext::AllocateMemoryForIntermediateTensors(
    const GpuInfo& /*gpu_info*/, Environment* environment) {
  const GpuInfo& env_info = environment->device.gpu_info;
  // Constants and variables have their own memory; every other id the graph touches is planned
  // here.
  const auto planned = [&](ValueId id) {
    return !const_tensors_.count(id) && !variable_ids_and_refs_.count(id);
  };
  std::set<ValueId> ids;
  for (ValueId id : input_ids_) {
    if (planned(id)) ids.insert(id);
  }
  for (ValueId id : output_ids_) {
    if (planned(id)) ids.insert(id);
  }
  for (const VulkanNode& node : nodes_) {
    for (ValueId id : node.inputs) {
      if (planned(id)) ids.insert(id);
    }
    for (ValueId id : node.outputs) {
      if (planned(id)) ids.insert(id);
    }
  }
  std::map<ValueId, MemoryRequest> requests;
  // The common alignment is the LCM of every tensor's requirement, so an offset that is a multiple
  // of it suits each tensor. 64 and 256 give 256.
  uint64_t alignment = 1;
  // Only memory types every tensor accepts survive the AND.
  uint32_t memory_type_bits = ~0u;
  for (ValueId id : ids) {
    auto desc = tensor_descs_.find(id);
    if (desc == tensor_descs_.end()) {
      return absl::InvalidArgumentError(
          absl::StrCat("No tensor descriptor for value id ", id));
    }
    MemoryRequest& request = requests[id];
    // Creates the tensor without memory and fills `request` with its requirements and the pointers
    // that receive its memory and offset.
    RETURN_IF_ERROR(CreateTensorSharedMemory(environment, env_info,
                                             desc->second,
                                             &intermediate_tensors_[id],
                                             &request));
    // Alignment 0 means any offset will do.
    alignment = Lcm(alignment, std::max<uint64_t>(
                                   request.requirements.alignment, 1));
    memory_type_bits &= request.requirements.memoryTypeBits;
  }
  if (ids.empty()) return absl::OkStatus();
  // No memory type suits all tensors at once.
  if (memory_type_bits == 0) {
    return absl::UnimplementedError("No solution for this case.");
  }
  VkPhysicalDeviceMemoryProperties properties = {};
  vkGetPhysicalDeviceMemoryProperties(physical_device_, &properties);
  uint32_t memory_type = properties.memoryTypeCount;
  // The first device-local type in the common set is chosen; memory_type stays equal to
  // memoryTypeCount when none fits.
  for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
    if ((memory_type_bits & (1u << i)) &&
        (properties.memoryTypes[i].propertyFlags &
         VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
      memory_type = i;
      break;
    }
  }
  if (memory_type == properties.memoryTypeCount) {
    return absl::UnimplementedError("No solution for this case.");
  }
  const std::map<ValueId, Vec2<int>> usages = PlannedUsages(planned);
  std::vector<TensorUsageRecord<uint64_t>> records;
  std::map<ValueId, size_t> record_of;
  for (const auto& [id, usage] : usages) {
    const uint64_t size = requests[id].requirements.size;
    // Sizes are rounded up to the common alignment so each prefix-sum offset stays aligned: with
    // an alignment of 256, 1000 bytes becomes 1024.
    const uint64_t rounded = (size + alignment - 1) / alignment * alignment;
    record_of[id] = records.size();
    records.emplace_back(rounded, usage.x, usage.y);
  }
  ObjectsAssignment<uint64_t> assignment;
  // Ids whose lifetimes do not overlap may share an object. Objects are laid end to end, and each
  // tensor lands at its object's offset.
  RETURN_IF_ERROR(AssignObjectsToTensors(records, MemoryStrategy::GREEDY_BEST,
                                         &assignment));
  std::vector<uint64_t> offsets(assignment.object_sizes.size(), 0);
  uint64_t total = 0;
  for (size_t j = 0; j < assignment.object_sizes.size(); ++j) {
    offsets[j] = total;
    total += assignment.object_sizes[j];
  }
  // A device refuses allocations above maxMemoryAllocationSize or its heap.
  VkPhysicalDeviceMaintenance3Properties maintenance = {};
  maintenance.sType =
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
  VkPhysicalDeviceProperties2 properties2 = {};
  properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  properties2.pNext = &maintenance;
  // The query is made only when the entry point was loaded. Otherwise maxMemoryAllocationSize
  // stays 0 and its check below is skipped.
  if (vkGetPhysicalDeviceProperties2 != nullptr) {
    vkGetPhysicalDeviceProperties2(physical_device_, &properties2);
  }
  const uint64_t heap_size =
      properties.memoryHeaps[properties.memoryTypes[memory_type].heapIndex]
          .size;
  // A zero total is refused as well, which sends AllocateMemory to the fallback.
  if (total == 0 || total > shared_allocation_limit_ || total > heap_size ||
      (maintenance.maxMemoryAllocationSize > 0 &&
       total > maintenance.maxMemoryAllocationSize)) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "A single allocation of ", total, " bytes is not possible"));
  }
  VkMemoryAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate_info.allocationSize = total;
  allocate_info.memoryTypeIndex = memory_type;
  RETURN_IF_ERROR(VkResultToStatus(
      vkAllocateMemory(device_, &allocate_info, nullptr, &shared_memory_)));
  shared_memory_size_ += total;
  // Writing through the request's pointers places every tensor in the one allocation before
  // FinalizeSharedMemoryAllocation.
  for (auto& [id, request] : requests) {
    auto record = record_of.find(id);
    if (record == record_of.end()) continue;
    *request.memory = shared_memory_;
    *request.offset = offsets[assignment.object_ids[record->second]];
  }
  for (auto& [id, tensor] : intermediate_tensors_) {
    RETURN_IF_ERROR(tensor.FinalizeSharedMemoryAllocation());
  }
  return absl::OkStatus();
}

absl::Status VulkanInferenceContext::AllocateMemoryForBuffers(
    const GpuInfo& gpu_info, Environment* environment) {
  // Only BUFFER and IMAGE_BUFFER tensors take part; an id whose type lookup fails is left out.
  const std::map<ValueId, Vec2<int>> usages =
      PlannedUsages([&](ValueId id) {
        absl::StatusOr<TensorMemoryType> type =
            GetTensorMemoryType(gpu_info, id);
        return type.ok() && *type == TensorMemoryType::kBuffer;
      });
  std::vector<TensorUsageRecord<uint64_t>> records;
  for (const auto& [id, usage] : usages) {
    const TensorDescriptor& desc = tensor_descs_.at(id);
    shared_buffer_tensor_index_[id] = static_cast<int>(records.size());
    records.emplace_back(desc.GetMemorySizeInBytes(), usage.x, usage.y);
  }
  ObjectsAssignment<uint64_t> assignment;
  // Tensors with disjoint lifetimes share one buffer, sized to the largest of them.
  RETURN_IF_ERROR(AssignObjectsToTensors(records, MemoryStrategy::GREEDY_BEST,
                                         &assignment));
  shared_buffers_.resize(assignment.object_sizes.size());
  for (size_t j = 0; j < assignment.object_sizes.size(); ++j) {
    RETURN_IF_ERROR(CreateReadWriteBuffer(
        std::max<uint64_t>(assignment.object_sizes[j], 1), environment,
        &shared_buffers_[j]));
  }
  shared_buffer_tensors_.resize(records.size());
  std::vector<bool> created(records.size(), false);
  // A tensor is created the first time its id is met, as a view over its assigned buffer's memory;
  // later meetings do nothing.
  const auto place = [&](ValueId id) -> absl::Status {
    auto it = shared_buffer_tensor_index_.find(id);
    if (it == shared_buffer_tensor_index_.end() || created[it->second]) {
      return absl::OkStatus();
    }
    const int r = it->second;
    RETURN_IF_ERROR(CreateTensorShared(
        shared_buffers_[assignment.object_ids[r]].memory(), environment,
        tensor_descs_.at(id), &shared_buffer_tensors_[r]));
    created[r] = true;
    return absl::OkStatus();
  };
  for (ValueId id : input_ids_) RETURN_IF_ERROR(place(id));
  for (const VulkanNode& node : nodes_) {
    for (ValueId id : node.inputs) RETURN_IF_ERROR(place(id));
    for (ValueId id : node.outputs) RETURN_IF_ERROR(place(id));
  }
  for (ValueId id : output_ids_) RETURN_IF_ERROR(place(id));
  return absl::OkStatus();
}

absl::Status VulkanInferenceContext::AllocateMemoryForStrongShapes(
    const GpuInfo& gpu_info, Environment* environment) {
  const std::map<ValueId, Vec2<int>> usages =
      PlannedUsages([&](ValueId id) {
        absl::StatusOr<TensorMemoryType> type =
            GetTensorMemoryType(gpu_info, id);
        return type.ok() && *type == TensorMemoryType::kStrongShape;
      });
  // Each object remembers the descriptor it was made for and the last task that uses it.
  struct Object {
    TensorDescComparator comparator;
    int last_use;
  };
  std::vector<Object> objects;
  for (const auto& [id, usage] : usages) {
    TensorDescComparator comparator{tensor_descs_.at(id)};
    uint32_t chosen = static_cast<uint32_t>(objects.size());
    // First fit: an object whose last use ends strictly before this tensor's first use and whose
    // descriptor is equal. Ids are visited in id order, not time order. A (0, 2) and B (3, 4) with
    // equal descriptors share object 0; C (2, 5) does not, since 2 is not below 2.
    for (uint32_t j = 0; j < objects.size(); ++j) {
      if (objects[j].last_use < usage.x && objects[j].comparator == comparator) {
        chosen = j;
        break;
      }
    }
    // chosen still equal to objects.size() means no object fits, so a new one is made.
    if (chosen == objects.size()) {
      objects.push_back({std::move(comparator), usage.y});
    } else {
      objects[chosen].last_use = usage.y;
    }
    strong_shape_tensor_index_[id] = chosen;
  }
  const auto place = [&](ValueId id) -> absl::Status {
    auto it = strong_shape_tensor_index_.find(id);
    // One tensor per object, made from the descriptor of the first id met; every other id mapped
    // to the object has an equal descriptor.
    if (it == strong_shape_tensor_index_.end() ||
        strong_shape_tensors_.count(it->second)) {
      return absl::OkStatus();
    }
    return CreateTensor(tensor_descs_.at(id), environment,
                        &strong_shape_tensors_[it->second]);
  };
  for (ValueId id : input_ids_) RETURN_IF_ERROR(place(id));
  for (const VulkanNode& node : nodes_) {
    for (ValueId id : node.inputs) RETURN_IF_ERROR(place(id));
    for (ValueId id : node.outputs) RETURN_IF_ERROR(place(id));
  }
  for (ValueId id : output_ids_) RETURN_IF_ERROR(place(id));
  return absl::OkStatus();
}

flatbuffers::Offset<data::InferenceContext> VulkanInferenceContext::Encode(
    Environment* /*environment*/,
    flatbuffers::Offset<sorvane::data::GpuModel> model,
    flatbuffers::FlatBufferBuilder* builder) const {
  std::vector<flatbuffers::Offset<sorvane::data::Int3>> sizes;
  std::vector<uint64_t> fingerprints;
  std::map<uint64_t, const std::vector<uint32_t>*> programs;
  // Work-group sizes and fingerprints are kept in node order. Programs are kept once per
  // fingerprint, and emplace keeps the first.
  for (const VulkanNode& node : nodes_) {
    VulkanOperation& op = const_cast<VulkanOperation&>(node.vulkan_operation);
    sizes.push_back(sorvane::Encode(op.operation().work_group_size_, builder));
    fingerprints.push_back(op.fingerprint());
    programs.emplace(op.fingerprint(), &op.spirv());
  }
  // Vectors, strings and program tables are finished before the builders of the tables that refer
  // to them are started, as FlatBuffers requires.
  const auto sizes_offset = builder->CreateVector(sizes);
  const auto fingerprints_offset = builder->CreateVector(fingerprints);
  std::vector<flatbuffers::Offset<data::VulkanProgram>> program_offsets;
  for (const auto& [fingerprint, words] : programs) {
    const auto words_offset = builder->CreateVector(*words);
    data::VulkanProgramBuilder program(*builder);
    program.add_fingerprint(fingerprint);
    program.add_spirv_words(words_offset);
    program_offsets.push_back(program.Finish());
  }
  const auto programs_offset = builder->CreateVector(program_offsets);
  const auto description = builder->CreateString(gpu_description_);
  // The signature carries the format version CheckStoredContext compares, the GPU description and
  // the precision.
  data::DeviceSignatureBuilder signature(*builder);
  signature.add_format_version(kSerializedContextVersion);
  signature.add_gpu_description(description);
  signature.add_precision(static_cast<int32_t>(precision_));
  const auto signature_offset = signature.Finish();
  data::InferenceContextBuilder root(*builder);
  root.add_gpu_model(model);
  root.add_work_group_sizes(sizes_offset);
  root.add_binary_programs(programs_offset);
  root.add_fingerprints_per_node(fingerprints_offset);
  root.add_signature(signature_offset);
  return root.Finish();
}

absl::Status VulkanInferenceContext::Decode(
    Environment* environment, const data::InferenceContext* root) {
  GpuModel gpu_model;
  // Decodes the model here and then shares the restore path's remaining steps.
  RETURN_IF_ERROR(sorvane::Decode(root->gpu_model(), &gpu_model));
  return DecodeWithModel(environment, root, &gpu_model);
}

absl::Status VulkanInferenceContext::DecodeWithModel(
    Environment* environment, const data::InferenceContext* root,
    GpuModel* gpu_model) {
  CopyFromGpuModel(gpu_model);
  // The precision and description are taken from the signature only when it is present.
  if (root->signature() != nullptr) {
    precision_ = static_cast<CalculationsPrecision>(
        root->signature()->precision());
    if (root->signature()->gpu_description() != nullptr) {
      gpu_description_ = root->signature()->gpu_description()->str();
    }
  }
  {
    OneTimeCommandBuffer commands;
    RETURN_IF_ERROR(commands.Begin(device_, environment->device.queue));
    // Releases its transfer buffers and memories itself, after the wait.
    StagingBuffer staging(device_, commands.get());
    // Every node's arguments are initialised through one staging buffer and one submission, waited
    // on before the scope ends.
    for (VulkanNode& node : nodes_) {
      RETURN_IF_ERROR(
          node.vulkan_operation.InitArgsDeserialized(environment, &staging));
    }
    RETURN_IF_ERROR(commands.SubmitAndWait(environment->device.queue));
  }
  std::map<uint64_t, std::vector<uint32_t>> programs;
  for (const data::VulkanProgram* program : *root->binary_programs()) {
    programs[program->fingerprint()] = std::vector<uint32_t>(
        program->spirv_words()->begin(), program->spirv_words()->end());
  }
  // CheckStoredContext has already refused unknown fingerprints on the restore path. Through
  // Decode, such a node gets an empty program.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const uint64_t fingerprint = root->fingerprints_per_node()->Get(i);
    auto it = programs.find(fingerprint);
    nodes_[i].vulkan_operation.set_spirv(
        it == programs.end() ? std::vector<uint32_t>() : it->second);
    const sorvane::data::Int3* size = root->work_group_sizes()->Get(i);
    // The stored work-group size replaces the one a compile would choose.
    RETURN_IF_ERROR(nodes_[i].vulkan_operation.SetWorkGroupSize(
        Vec3<int>(size->x(), size->y(), size->z())));
  }
  return absl::OkStatus();
}

absl::Status VulkanInferenceContext::RestoreDeserialized(
    absl::Span<const uint8_t> bytes, Environment* environment,
    CreateGpuModelInfo* /*create_info*/) {
  // The check decodes the engine model; it is taken from there.
  GpuModel gpu_model;
  // Every check runs, and the model is decoded, before any device object is made.
  RETURN_IF_ERROR(CheckStoredContext(bytes, &environment->device.gpu_info,
                                     &gpu_model));
  device_ = environment->device.device;
  physical_device_ = environment->device.physical_device;
  queue_ = environment->device.queue;
  // The buffer has passed verification in the check, so the root is read directly.
  const data::InferenceContext* root = data::GetInferenceContext(bytes.data());
  RETURN_IF_ERROR(DecodeWithModel(environment, root, &gpu_model));
  const GpuInfo& gpu_info = environment->device.gpu_info;
  RETURN_IF_ERROR(AllocateMemory(gpu_info, environment));
  RETURN_IF_ERROR(BindMemoryToOperations());
  // Nodes of one program and work-group size are common in a stored
  // context; the driver compiles each pipeline anew, and slowly on a CPU.
  VulkanOperation::PipelineShare pipelines;
  // Nodes with the same program and work-group size reuse one pipeline through `pipelines`.
  for (VulkanNode& node : nodes_) {
    RETURN_IF_ERROR(
        node.vulkan_operation.RestoreDeserialized(environment, &pipelines));
  }
  // Counts are checked again against the live device after the pipelines are built.
  return CheckDispatchLimits(gpu_info);
}

}  // namespace pelkar
}  // namespace sorvane
