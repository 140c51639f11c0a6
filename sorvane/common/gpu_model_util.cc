/*
 * Converts a float graph into a GPU model of kernels. Every graph value first gets a tensor
 * descriptor; then each node, or a fused pattern starting at it, is turned into kernels by an
 * OpSelector, and the selection's negative ids are renumbered above the graph's largest id. Three
 * passes then fuse neighbouring kernels in place on `model->nodes`, erasing entries while they
 * scan by index, and each fusion is gated by the Vulkan device limits. The order of calls matters:
 * runtime tensors move into the model before the passes (the reorder pass looks them up there),
 * tensors nothing reads or writes are pruned, code is assembled per kernel, and placeholder shapes
 * are bound last.
 */
#include "sorvane/common/gpu_model_util.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "sorvane/common/model_transformations.h"
#include "sorvane/common/model_transformer.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/selectors/operation_selector.h"
#include "sorvane/common/selectors/special_selector.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Joins the names of fused kernels, e.g. "conv -> relu"; the joined name later becomes the kernel
// function name after sanitizing.
constexpr char kNameSeparator[] = " -> ";

// Input slots over all nodes that hold `id`; a node reading it twice counts
// twice.
int ConsumerCount(const std::vector<GpuNode>& nodes, ValueId id) {
  int count = 0;
  for (const GpuNode& node : nodes) {
    count += static_cast<int>(
        std::count(node.inputs.begin(), node.inputs.end(), id));
  }
  return count;
}

// The last node before `index` whose first output is the first input of
// node `index`; -1 when there is none.
int FindProducer(const std::vector<GpuNode>& nodes, int index) {
  const GpuNode& node = nodes[index];
  if (node.inputs.empty()) return -1;
  // Scanning downward means the nearest earlier writer wins when several nodes before `index`
  // write that value.
  for (int j = index - 1; j >= 0; --j) {
    if (!nodes[j].outputs.empty() &&
        nodes[j].outputs[0] == node.inputs[0]) {
      return j;
    }
  }
  return -1;
}

bool IsElementwise(const GpuNode& node) {
  return node.gpu_operation->elementwise_only_;
}

bool IsSimple(const GpuNode& node) {
  return node.inputs.size() == 1 && node.outputs.size() == 1;
}

// One kernel of a merge and the argument names the merge drops from it.
struct MergePart {
  const GPUOperation* op;
  std::vector<std::string> dropped;
};

// Whether the kernel merged from `parts` stays within the Vulkan device's
// push-constant and storage-buffer limits, which the back end checks when
// it builds the kernel's pipeline. Counted before linking, as an upper
// bound: every declared scalar, every scalar and buffer the remaining
// objects expose. Other interfaces, and limits left at 0, are not checked.
bool FitsDeviceLimits(const GpuInfo& gpu_info,
                      const std::vector<MergePart>& parts) {
  if (!gpu_info.IsApiVulkan()) return true;
  const VulkanInfo& limits = gpu_info.vulkan_info;
  uint64_t floats = 0, ints = 0, uints = 0, storage_buffers = 0;
  for (const MergePart& part : parts) {
    const Arguments& args = part.op->args_;
    // Halves are counted with floats because they share the same push-constant vectors below.
    floats += args.float_values().size() + args.half_values().size();
    ints += args.int_values().size();
    uints += args.uint_values().size();
    // Both owned objects and references expose GPU resources; names listed in `dropped` are
    // skipped because linking removes them from the merged kernel.
    for (const auto* objects : {&args.objects(), &args.object_refs()}) {
      for (const auto& [name, desc] : *objects) {
        if (desc == nullptr ||
            std::find(part.dropped.begin(), part.dropped.end(), name) !=
                part.dropped.end()) {
          continue;
        }
        const GPUResources resources = desc->GetGPUResources(gpu_info);
        ints += resources.ints.size();
        floats += resources.floats.size();
        for (const auto& [buffer_name, buffer] : resources.buffers) {
          // Constant-memory buffers are not storage buffers, so only the other memory types count
          // toward the per-stage descriptor limit.
          if (buffer.memory_type != MemoryType::CONSTANT) ++storage_buffers;
        }
      }
    }
  }
  // Floats and halves share 4-component vectors; each integer kind starts
  // vectors of its own.
  const auto vectors = [](uint64_t scalars) { return (scalars + 3) / 4; };
  // Each kind is padded to 16-byte vectors. Example: 5 floats, 2 ints and 0 uints give 2 + 1 + 0
  // vectors, so 48 bytes; a kind with no scalars adds nothing.
  const uint64_t push_constant_bytes =
      16 * (vectors(floats) + vectors(ints) + vectors(uints));
  if (limits.max_push_constants_size != 0 &&
      push_constant_bytes > limits.max_push_constants_size) {
    return false;
  }
  if (limits.max_per_stage_descriptor_storage_buffers != 0 &&
      storage_buffers > limits.max_per_stage_descriptor_storage_buffers) {
    return false;
  }
  return true;
}

// Every later part of a merge loses its own source and destination, and a
// fused two-input root the input the fusion feeds.
MergePart Linked(const GPUOperation& op, bool drops_second_input) {
  // The linked kernel reads the previous kernel's result in place, so its own source and
  // destination arguments vanish.
  MergePart part{&op, {"src_tensor", "dst_tensor"}};
  // An empty second-input name means the kernel has no second input to drop.
  if (drops_second_input && !op.second_input_name_.empty()) {
    part.dropped.push_back(op.second_input_name_);
  }
  return part;
}

GpuNode FusedNode(GPUOperation&& op, ValueId input, ValueId output,
                  std::string name) {
  GpuNode node;
  // The node takes ownership of a heap copy moved from `op` and always has exactly one input and
  // one output.
  node.gpu_operation = std::make_unique<GPUOperation>(std::move(op));
  node.inputs = {input};
  node.outputs = {output};
  node.name = std::move(name);
  return node;
}

// Composes chains of reorders: a reorder whose output only one reorder
// reads is folded into it.
absl::Status MergeReorderNodes(GpuModel* model) {
  std::vector<GpuNode>& nodes = model->nodes;
  // `i` only advances when nothing is merged. After an erase, `i` already names the next node, and
  // the grown consumer is reached again later.
  for (size_t i = 0; i < nodes.size();) {
    GpuNode& node = nodes[i];
    if (!IsSimple(node) || !node.gpu_operation->has_reorder_) {
      ++i;
      continue;
    }
    std::vector<size_t> consumers;
    // Every matching slot of every later node is recorded, so a node that reads the intermediate
    // twice makes the count 2 and blocks the merge.
    for (size_t j = i + 1; j < nodes.size(); ++j) {
      for (const ValueId input : nodes[j].inputs) {
        if (input == node.outputs[0]) consumers.push_back(j);
      }
    }
    auto intermediate = model->tensors.find(node.outputs[0]);
    // The intermediate must have a runtime descriptor, because its shape is what the composed
    // reorder needs.
    if (consumers.size() != 1 || intermediate == model->tensors.end()) {
      ++i;
      continue;
    }
    GpuNode& consumer = nodes[consumers[0]];
    if (!IsSimple(consumer) || !consumer.gpu_operation->has_reorder_) {
      ++i;
      continue;
    }
    // The shape is read before the erase; it comes from the tensors map, not from the node vector,
    // so the erase does not disturb it.
    const BHWDC& shape = intermediate->second.GetBHWDCShape();
    // The consumer is rewired to read the first reorder's input directly, which bypasses the
    // intermediate.
    consumer.inputs[0] = node.inputs[0];
    consumer.name = absl::StrCat(node.name, kNameSeparator, consumer.name);
    // Only b, h, w and c of the intermediate are passed; any depth extent is not forwarded.
    RETURN_IF_ERROR(consumer.gpu_operation->AddReorderOperation(
        BHWC(shape.b, shape.h, shape.w, shape.c), node.gpu_operation.get()));
    // The intermediate's descriptor stays in `tensors` until GraphToGpuModel prunes unused ids.
    nodes.erase(nodes.begin() + i);
  }
  return absl::OkStatus();
}

using SimpleFusion = absl::Status (*)(const GpuInfo&, GPUOperation&&,
                                      GPUOperation&&, GPUOperation*);

// Fuses the elementwise `simple` node, whose output input `slot` of the root
// reads, into the root; the fused node takes `simple`'s place. With `other`
// (not -1) the root's other input must be what `simple` reads, written by
// `other`. Whether it fused.
absl::StatusOr<bool> FuseSimpleIntoRoot(const GpuInfo& gpu_info, int root_index,
                                        int simple, int other, int slot,
                                        SimpleFusion fusion,
                                        std::vector<GpuNode>* nodes) {
  GpuNode& root = (*nodes)[root_index];
  GpuNode& node = (*nodes)[simple];
  // The simple node must have one input and one output, the root's slot value must be read by the
  // root alone, and any limit failure leaves both nodes untouched.
  if (!IsSimple(node) || ConsumerCount(*nodes, root.inputs[slot]) != 1 ||
      (other != -1 && ((*nodes)[other].outputs.size() != 1 ||
                       FindProducer(*nodes, simple) != other)) ||
      !FitsDeviceLimits(gpu_info, {{node.gpu_operation.get(), {}},
                                   Linked(*root.gpu_operation, true)})) {
    return false;
  }
  GPUOperation fused;
  RETURN_IF_ERROR(fusion(gpu_info, std::move(*node.gpu_operation),
                         std::move(*root.gpu_operation), &fused));
  // The merged node reads what the simple node read and writes what the root wrote, so the
  // intermediate disappears.
  GpuNode merged =
      FusedNode(std::move(fused), node.inputs[0], root.outputs[0],
                absl::StrCat(node.name, kNameSeparator, root.name));
  // `simple` comes from an index below `root_index`, so erasing the root first leaves `simple`
  // pointing at the same slot.
  nodes->erase(nodes->begin() + root_index);
  (*nodes)[simple] = std::move(merged);
  return true;
}

// Fuses elementwise kernels with the elementwise kernels that feed them.
absl::Status MergeElementwiseNodes(const GpuInfo& gpu_info, GpuModel* model) {
  std::vector<GpuNode>& nodes = model->nodes;
  // With fewer than two nodes no root has a producer to fuse.
  if (nodes.size() < 2) return absl::OkStatus();
  // `r` starts at 1 because a root needs at least one earlier node.
  for (int r = 1; r < static_cast<int>(nodes.size());) {
    GpuNode& root = nodes[r];
    if (root.inputs.empty() || root.inputs.size() > 2 ||
        root.outputs.size() != 1 || !IsElementwise(root)) {
      ++r;
      continue;
    }
    // Input slot -> index of the node that writes it as its first output.
    std::map<int, int> prev;
    // The `break` means a node whose output fills both slots is recorded only for slot 0. Lower
    // `j` values assign last, so the earliest matching writer is the one kept.
    for (int j = r - 1; j >= 0; --j) {
      if (nodes[j].outputs.empty()) continue;
      for (int k = 0; k < static_cast<int>(root.inputs.size()); ++k) {
        if (root.inputs[k] == nodes[j].outputs[0]) {
          prev[k] = j;
          break;
        }
      }
    }
    // With a single known producer, fusion happens only when the root has just one input.
    if (prev.size() == 1) {
      const int p = prev.begin()->second;
      bool fused = false;
      if (root.inputs.size() == 1 && IsElementwise(nodes[p])) {
        ASSIGN_OR_RETURN(fused,
                         FuseSimpleIntoRoot(gpu_info, r, p, -1, 0,
                                            FuseSimpleElemWithSimpleElem,
                                            &nodes));
      }
      // The fused node sits at `p`. Scanning resumes after it, so the nodes between `p` and the
      // old root are examined again as roots.
      r = fused ? p + 1 : r + 1;
      continue;
    }
    // A two-producer fusion also needs the root to declare both inputs elementwise.
    if (prev.size() != 2 || root.inputs.size() != 2 ||
        root.gpu_operation->elementwise_inputs_ != 2) {
      ++r;
      continue;
    }
    // `f` writes slot 0 and `s` writes slot 1 of the root.
    const int f = prev[0];
    const int s = prev[1];
    GpuNode& first = nodes[f];
    GpuNode& second = nodes[s];
    bool fused = false;
    if (!IsElementwise(first) && IsElementwise(second)) {
      // root(x, second(x)) with x written by `first`.
      ASSIGN_OR_RETURN(
          fused, FuseSimpleIntoRoot(gpu_info, r, s, f, 1,
                                    Fuse2InputElemWithSimpleElemAsSecondInput,
                                    &nodes));
      r = fused ? s + 1 : r + 1;
    } else if (IsElementwise(first) && !IsElementwise(second)) {
      // root(first(x), x) with x written by `second`.
      ASSIGN_OR_RETURN(
          fused, FuseSimpleIntoRoot(gpu_info, r, f, s, 0,
                                    Fuse2InputElemWithSimpleElemAsFirstInput,
                                    &nodes));
      r = fused ? f + 1 : r + 1;
    } else if (IsElementwise(first) && IsElementwise(second)) {
      // root(first(x), second(x)).
      const int producer = FindProducer(nodes, f);
      if (!IsSimple(first) || !IsSimple(second) || producer == -1 ||
          FindProducer(nodes, s) != producer ||
          ConsumerCount(nodes, root.inputs[1]) != 1 ||
          ConsumerCount(nodes, root.inputs[0]) != 1 ||
          !FitsDeviceLimits(gpu_info, {{second.gpu_operation.get(), {}},
                                       Linked(*first.gpu_operation, false),
                                       Linked(*root.gpu_operation, true)})) {
        ++r;
        continue;
      }
      GPUOperation merged;
      RETURN_IF_ERROR(Fuse2InputElemWith2SimpleElem(
          gpu_info, std::move(*first.gpu_operation),
          std::move(*second.gpu_operation), std::move(*root.gpu_operation),
          &merged));
      GpuNode node = FusedNode(
          std::move(merged), first.inputs[0], root.outputs[0],
          absl::StrCat(first.name, kNameSeparator, second.name,
                       kNameSeparator, root.name));
      // The root has the largest index and goes first; then the larger of `f` and `s` is erased,
      // which leaves the smaller index valid for the merged node.
      nodes.erase(nodes.begin() + r);
      nodes.erase(nodes.begin() + std::max(f, s));
      // Scanning resumes at the merged node itself, so it can serve as a root for a further
      // fusion.
      r = std::min(f, s);
      nodes[r] = std::move(node);
    } else {
      ++r;
    }
  }
  return absl::OkStatus();
}

// Links an elementwise kernel into the kernel that writes its first input,
// when every input it reads is ready by then.
absl::Status MergeNodes(const GpuInfo& gpu_info, GpuModel* model) {
  std::vector<GpuNode>& nodes = model->nodes;
  // Values already written at the current node's position: model inputs, constants, and the
  // outputs of node `i` and every node before it.
  absl::flat_hash_set<ValueId> ready;
  for (const auto& [id, ref] : model->input_ids_and_refs) ready.insert(id);
  for (const auto& [id, desc] : model->const_tensors) ready.insert(id);
  for (size_t i = 0; i < nodes.size();) {
    GpuNode& node = nodes[i];
    // Outputs are recorded before any check. After a merge the node's new output is added on the
    // next turn, since `i` does not move.
    ready.insert(node.outputs.begin(), node.outputs.end());
    if (node.outputs.empty()) {
      ++i;
      continue;
    }
    size_t consumer_index = 0;
    int entries = 0;
    bool first_slot = false;
    // Counts every slot of every later node that reads output 0. With exactly one such slot,
    // `first_slot` tells whether it is the consumer's slot 0.
    for (size_t j = i + 1; j < nodes.size(); ++j) {
      for (size_t k = 0; k < nodes[j].inputs.size(); ++k) {
        if (nodes[j].inputs[k] != node.outputs[0]) continue;
        ++entries;
        consumer_index = j;
        first_slot = k == 0;
      }
    }
    // Linking needs output 0 to be read once, and as the consumer's first input, which the linked
    // kernel supplies in place.
    if (entries != 1 || !first_slot) {
      ++i;
      continue;
    }
    GpuNode& consumer = nodes[consumer_index];
    // The merged kernel runs where node `i` runs, so the consumer's other inputs must already be
    // written by then.
    const bool inputs_ready =
        std::all_of(consumer.inputs.begin(), consumer.inputs.end(),
                    [&](ValueId id) { return ready.contains(id); });
    if (!IsElementwise(consumer) || consumer.outputs.size() != 1 ||
        !inputs_ready ||
        !FitsDeviceLimits(gpu_info, {{node.gpu_operation.get(), {}},
                                     Linked(*consumer.gpu_operation, false)})) {
      ++i;
      continue;
    }
    // Example: node(a)->x and consumer(x, b)->y become node(a, b)->y; the consumer's extra inputs
    // follow the node's own inputs.
    node.inputs.insert(node.inputs.end(), consumer.inputs.begin() + 1,
                       consumer.inputs.end());
    node.outputs[0] = consumer.outputs[0];
    node.name = absl::StrCat(node.name, kNameSeparator, consumer.name);
    RETURN_IF_ERROR(node.gpu_operation->AddOperation(
        gpu_info, consumer.gpu_operation.get()));
    // `i` stays put, so the grown node can absorb its next single consumer in a chain.
    nodes.erase(nodes.begin() + consumer_index);
  }
  return absl::OkStatus();
}

// Binds placeholders of the model's shapes to every kernel, so that its
// shape-dependent scalars and its grid size are set before any memory
// exists. The bindings are cleared again.
absl::Status ResolvePolymorphicArgs(GpuModel* model) {
  for (GpuNode& node : model->nodes) {
    GPUOperation* op = node.gpu_operation.get();
    // Inputs come first and outputs follow, both in one vector; the pointers handed out below
    // index into it and stay valid only during this iteration.
    std::vector<PlaceholderTensor> placeholders;
    placeholders.reserve(node.inputs.size() + node.outputs.size());
    for (const auto* ids : {&node.inputs, &node.outputs}) {
      for (const ValueId id : *ids) {
        // A constant a selection wired as an input is only in
        // const_tensors; `tensors` keeps the runtime tensors alone.
        auto it = model->tensors.find(id);
        if (it == model->tensors.end()) {
          it = model->const_tensors.find(id);
          if (it == model->const_tensors.end()) {
            return absl::InvalidArgumentError(
                absl::StrCat("Node ", node.name, " uses tensor ", id,
                             ", which has no descriptor"));
          }
        }
        placeholders.emplace_back(it->second.GetBHWDCShape(), it->second);
      }
    }
    for (size_t k = 0; k < node.inputs.size(); ++k) {
      op->SetSrc(&placeholders[k], static_cast<int>(k));
    }
    for (size_t k = 0; k < node.outputs.size(); ++k) {
      op->SetDst(&placeholders[node.inputs.size() + k], static_cast<int>(k));
    }
    absl::Status status = op->BindArguments(&op->args_);
    // The grid size is computed only when binding succeeded, since it depends on the bound shapes.
    if (status.ok()) op->grid_size_ = op->GetGridSize();
    // The back end binds the real tensors.
    op->src_tensors_.clear();
    op->dst_tensors_.clear();
    RETURN_IF_ERROR(status);
  }
  return absl::OkStatus();
}

bool IsSupportedByStorage(DataType type, TensorStorageType storage,
                          Layout layout, const GpuInfo& gpu_info,
                          const BHWC& shape) {
  // A throwaway descriptor answers only whether the device can create this storage and layout at
  // this shape.
  return TensorDescriptor(type, storage, layout)
      .CanCreateTensorWithShape(gpu_info, shape)
      .ok();
}

// The descriptor of a graph value: imposed by one of the caller's maps, or
// chosen for the wanted storage and the GPU. The shape is set by the caller.
absl::StatusOr<TensorDescriptor> ValueDescriptor(
    const GraphFloat32& graph, const Value& value,
    const CreateGpuModelInfo& create_info, const GpuInfo& gpu_info,
    const absl::flat_hash_map<ValueId, DataType>& cast_outputs) {
  const BHWC& shape = value.tensor.shape;
  DataType data_type = value.tensor.type;
  // Float values follow the model precision; other types, such as int32 or bool, keep the graph's
  // type.
  if (data_type == DataType::FLOAT16 || data_type == DataType::FLOAT32) {
    data_type = DeduceDataTypeFromPrecision(create_info.precision);
  }
  // A cast whose output is a graph output keeps its target type even when that type is a float,
  // overriding the precision.
  if (auto it = cast_outputs.find(value.id); it != cast_outputs.end()) {
    data_type = it->second;
  }
  const bool predefined = create_info.predefined.contains(value.id);
  const bool immutable =
      create_info.external_immutable_tensors.contains(value.id);
  const bool mutable_ = create_info.external_mutable_tensors.contains(value.id);
  // At most one of the three caller maps may name a value; `named` counts how many do.
  const int named = int{predefined} + int{immutable} + int{mutable_};
  if (named > 1) {
    return absl::InvalidArgumentError(
        "Tensors ids from predefined / external_immutable_tensors / "
        "external_mutable_tensors should not intersect.");
  }
  if (named == 1) {
    TensorDescriptor desc;
    if (predefined) {
      desc = create_info.predefined.at(value.id);
    } else if (immutable) {
      const GpuSpatialTensor* tensor =
          create_info.external_immutable_tensors.at(value.id);
      if (tensor == nullptr) {
        return absl::InvalidArgumentError(absl::StrCat(
            "The external immutable tensor of value ", value.id, " is null"));
      }
      desc = tensor->GetDescriptor();
    } else {
      desc = create_info.external_mutable_tensors.at(value.id);
    }
    if (!graph.IsGraphInput(value.id) && !graph.IsGraphOutput(value.id)) {
      return absl::InvalidArgumentError(
          "Currently external can be used only for graph inputs/outputs");
    }
    // Accepted anyway on WebGPU: a float32 2D-texture graph input of at most 4 channels in a
    // float16 model.
    const bool webgpu_input_exception =
        gpu_info.IsApiWebGpu() && data_type == DataType::FLOAT16 &&
        desc.GetDataType() == DataType::FLOAT32 &&
        desc.GetStorageType() == TensorStorageType::TEXTURE_2D &&
        graph.IsGraphInput(value.id) && shape.c <= 4;
    if (desc.GetDataType() != data_type && !webgpu_input_exception) {
      return absl::InvalidArgumentError(
          "Global precision and precision of predefined/external tensors "
          "must be synchronized.");
    }
    if (desc.HasAxis(Axis::DEPTH)) {
      return absl::InvalidArgumentError(
          "Currently no support of Depth dimension in predefined/external "
          "tensors.");
    }
    // A batch axis is required exactly when the batch exceeds 1. Example: shape b=1 with a BHWC
    // descriptor is refused.
    if (desc.HasAxis(Axis::BATCH) != (shape.b != 1)) {
      return absl::InvalidArgumentError("Wrong layout, batch mismatch.");
    }
    if (!desc.CanCreateTensorWithShape(gpu_info, shape).ok()) {
      return absl::UnavailableError(
          "Current device can not allocate tensor with this shape for "
          "predefined/external descriptor.");
    }
    return desc;
  }
  TensorStorageType storage = create_info.storage_type;
  // A batch of 1 uses the batchless layout.
  const Layout layout = shape.b == 1 ? Layout::HWC : Layout::BHWC;
  const bool texture = storage == TensorStorageType::TEXTURE_2D ||
                       storage == TensorStorageType::TEXTURE_3D ||
                       storage == TensorStorageType::TEXTURE_ARRAY;
  // Up to 3 channels can fit one texel, so texture storage switches to a single 2D texture when
  // the device can create it at this shape.
  if (shape.c <= 3 && texture &&
      IsSupportedByStorage(data_type, TensorStorageType::SINGLE_TEXTURE_2D,
                           layout, gpu_info, shape)) {
    storage = TensorStorageType::SINGLE_TEXTURE_2D;
  }
  TensorDescriptor desc(data_type, storage, layout);
  // The descriptor may switch to a storage type the device supports for this shape; the Metal test
  // below checks the storage chosen before this update.
  RETURN_IF_ERROR(desc.UpdateToSupportedStorageType(gpu_info, shape));
  if (gpu_info.IsApiMetal() && storage == TensorStorageType::TEXTURE_2D &&
      (!gpu_info.IsApple() || !gpu_info.apple_info.IsFamilyApple1())) {
    // On Metal, except on the Apple1 family, 2D textures are written as buffers.
    desc.set_write_only_2d_texture_as_buffer(true);
  }
  return desc;
}

// The contents of a constant node as its value's descriptor holds them.
absl::Status AddConstTensor(
    const GraphFloat32& graph, const Node& node,
    const absl::flat_hash_map<ValueId, TensorDescriptor>& descriptors,
    absl::flat_hash_map<ValueId, TensorDescriptor>* const_tensors) {
  const auto* attr = node.operation.TryGetAttributes<ConstTensorAttributes>();
  const std::vector<Value*> outputs = graph.FindOutputs(node.id);
  if (attr == nullptr || outputs.empty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Constant node ", node.id, " has no constant tensor or no output"));
  }
  const Value& value = *outputs[0];
  const BHWC& shape = attr->tensor.shape;
  // The error message below reports both shapes.
  if (shape != value.tensor.shape) {
    // Kernels would read the value's extents from a smaller constant.
    return absl::InvalidArgumentError(absl::StrCat(
        "Constant node ", node.id, " holds a tensor of shape ",
        ToString(shape.ToShape()), " for a value of shape ",
        ToString(value.tensor.shape.ToShape())));
  }
  // The copy starts from the value's descriptor, so the constant keeps that descriptor's type,
  // storage and layout.
  TensorDescriptor desc = descriptors.at(value.id);
  desc.SetBHWCShape(shape);
  const std::vector<float>& data = attr->tensor.data;
  const auto refuse = [&](size_t index, const char* type) {
    return absl::InvalidArgumentError(
        absl::StrCat("Constant node ", node.id, ": value ", data[index],
                     " at ", index, " is not ", type));
  };
  switch (desc.GetDataType()) {
    case DataType::INT32: {
      std::vector<int32_t> ints(data.size());
      for (size_t i = 0; i < data.size(); ++i) {
        // Example: 3.0 converts to 3; 2.5, NaN and 2147483648.0 are refused; -2147483648.0 is
        // accepted.
        const float v = data[i];
        // 2^31 itself is the first float past the range.
        if (!std::isfinite(v) || std::trunc(v) != v || v < -2147483648.0f ||
            v >= 2147483648.0f) {
          return refuse(i, "an int32");
        }
        ints[i] = static_cast<int32_t>(v);
      }
      RETURN_IF_ERROR(desc.UploadData(absl::MakeConstSpan(ints)));
      break;
    }
    case DataType::BOOL: {
      // A plain bool array is used because std::vector<bool> stores bits and cannot provide a
      // contiguous span of bool.
      const std::unique_ptr<bool[]> bools(new bool[data.size()]);
      for (size_t i = 0; i < data.size(); ++i) {
        // Only exact 0 and 1 are accepted; 0.5 is refused rather than rounded.
        if (data[i] != 0.0f && data[i] != 1.0f) return refuse(i, "a bool");
        bools[i] = data[i] == 1.0f;
      }
      RETURN_IF_ERROR(
          desc.UploadData(absl::Span<const bool>(bools.get(), data.size())));
      break;
    }
    default:
      // Every other type uploads the floats unchanged.
      RETURN_IF_ERROR(desc.UploadData(absl::MakeConstSpan(data)));
  }
  (*const_tensors)[value.id] = std::move(desc);
  return absl::OkStatus();
}

// Whether an add or mul input repeats along an axis the output spans.
bool IsBroadcast(const BHWC& input, const BHWC& output) {
  // Example: input 1x1x1x8 against output 1x4x4x8 repeats along h and w, so it is a broadcast;
  // 1x4x4x8 against itself is not.
  return (output.b != 1 && input.b == 1) || (output.h != 1 && input.h == 1) ||
         (output.w != 1 && input.w == 1) || (output.c != 1 && input.c == 1);
}

// Puts first the input written last: only into its producer can the
// merging link an add or mul.
void OrderAddOrMulInputs(const std::vector<Value*>& outputs,
                         std::map<ValueId, int>* tensor_usages,
                         std::vector<Value*>* inputs) {
  if (inputs->size() < 2 || outputs.empty()) return;
  const BHWC& output = outputs[0]->tensor.shape;
  for (const Value* input : *inputs) {
    // If any input broadcasts, the order is left as the graph gives it.
    if (IsBroadcast(input->tensor.shape, output)) return;
  }
  // Graph inputs rank -1. An id not yet recorded is inserted with 0 by operator[], so it ranks
  // like the output of graph node 0.
  size_t best = 0;
  int best_usage = (*tensor_usages)[(*inputs)[0]->id];
  for (size_t k = 1; k < inputs->size(); ++k) {
    const int usage = (*tensor_usages)[(*inputs)[k]->id];
    // The comparison is strict, so on a tie the earlier slot keeps its place.
    if (usage > best_usage) {
      best = k;
      best_usage = usage;
    }
  }
  // Only two slots are exchanged. Example: usages {3, 7, 5} put input 1 first, giving (b, a, c).
  std::swap((*inputs)[0], (*inputs)[best]);
}


// Whether the device launches every kernel of a selection over the shapes
// of the tensors it is wired to: graph and constant tensors by id, the
// selection's own by their negative ids. A kernel wired to an id with no
// descriptor is left to the wiring's own checks.
absl::Status CheckSelectionLaunchable(
    const GpuInfo& gpu_info,
    const absl::flat_hash_map<ValueId, TensorDescriptor>& tensors,
    const absl::flat_hash_map<ValueId, TensorDescriptor>& const_tensors,
    GPUOperationsSubgraph* subgraph) {
  const auto shape = [&](int id) -> std::optional<BHWDC> {
    if (id < 0) {
      // Selection ids -1, -2, ... map through ~id to new tensors 0, 1, ...; an index past the list
      // has no shape.
      const int k = ~id;
      if (k >= static_cast<int>(subgraph->new_tensors.size())) {
        return std::nullopt;
      }
      return subgraph->new_tensors[k].GetBHWDCShape();
    }
    // Runtime descriptors are looked up before constants.
    for (const auto* map : {&tensors, &const_tensors}) {
      auto it = map->find(static_cast<ValueId>(id));
      if (it != map->end()) return it->second.GetBHWDCShape();
    }
    return std::nullopt;
  };
  for (GPUOperationWithRefs& op : subgraph->operations) {
    if (op.operation == nullptr) continue;
    bool known = true;
    const auto shapes = [&](const std::vector<int>& ids) {
      std::vector<BHWDC> result;
      for (const int id : ids) {
        const std::optional<BHWDC> s = shape(id);
        // A single unknown id marks the whole kernel as unknown, and that kernel is then skipped
        // rather than refused.
        known = known && s.has_value();
        result.push_back(s.value_or(BHWDC()));
      }
      return result;
    };
    const std::vector<BHWDC> sources = shapes(op.input_ids);
    const std::vector<BHWDC> destinations = shapes(op.output_ids);
    if (!known) continue;
    const absl::Status status = CheckGridLaunchable(
        gpu_info, sources, destinations, op.operation.get());
    if (!status.ok()) {
      // The device's status code is kept, and the kernel's name prefixes the message.
      return absl::Status(status.code(),
                          absl::StrCat(op.name, ": ", status.message()));
    }
  }
  return absl::OkStatus();
}

// The selector of every conversion: per-node selection and the fused
// patterns, with the convolution weights shared within this one model.
class DefaultOpSelector : public OpSelector {
 public:
  // Both borrowed for the selector's life.
  DefaultOpSelector(const CreateGpuModelInfo& create_info,
                    const GpuInfo& gpu_info)
      : create_info_(create_info), gpu_info_(gpu_info) {}

  absl::StatusOr<GPUOperationsSubgraph> GPUOperationFromNode(
      const OperationDef& op_def, const std::vector<Value*>& inputs,
      const std::vector<Value*>& outputs, const Node& node) override {
    GPUOperationsSubgraph subgraph;
    // The shared-weights list is passed only when the hint asks for it; otherwise each convolution
    // gets its own weights.
    RETURN_IF_ERROR(sorvane::GPUOperationFromNode(
        gpu_info_, op_def, create_info_.hints, inputs, outputs, node,
        create_info_.hints.Check(ModelHints::kShareConvolutionWeights)
            ? &shared_conv_weights_
            : nullptr,
        &subgraph));
    return subgraph;
  }

  absl::StatusOr<GPUOperationsSubgraph> GPUSubgraphFromGraph(
      const GraphFloat32& graph, NodeId first_node_id,
      const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
      std::set<NodeId>* consumed_nodes) override {
    GPUOperationsSubgraph subgraph;
    RETURN_IF_ERROR(sorvane::GPUSubgraphFromGraph(
        create_info_.hints, gpu_info_, create_info_.precision, graph,
        first_node_id, tensor_descriptors, consumed_nodes, &subgraph));
    return subgraph;
  }

  // Only the latest entry can hold the selection's own (negative) ids.
  void UpdateIds(const absl::flat_hash_map<int, ValueId>& mapping) override {
    if (!shared_conv_weights_.empty() && !mapping.empty()) {
      shared_conv_weights_.back().RemapIds(mapping);
    }
  }

 private:
  const CreateGpuModelInfo& create_info_;
  const GpuInfo& gpu_info_;
  // Grows across every node of one conversion; UpdateIds keeps its last entry in model ids.
  std::vector<SharedWeightsConvDesc> shared_conv_weights_;
};

}  // namespace

absl::Status GraphToGpuModel(const GraphFloat32& graph,
                             const CreateGpuModelInfo& create_info,
                             const GpuInfo& gpu_info, OpSelector* op_selector,
                             GpuModel* gpu_model) {
  const std::vector<Node*> nodes = graph.nodes();
  absl::flat_hash_map<ValueId, DataType> cast_outputs;
  // Collects the CAST nodes whose only output is a graph output, so ValueDescriptor keeps their
  // type.
  for (const Node* node : nodes) {
    if (OperationTypeFromString(node->operation.type) != OperationType::CAST) {
      continue;
    }
    const std::vector<Value*> outputs = graph.FindOutputs(node->id);
    if (outputs.size() == 1 && graph.IsGraphOutput(outputs[0]->id)) {
      cast_outputs[outputs[0]->id] = outputs[0]->tensor.type;
    }
  }

  // Runtime tensors by id, moved into the model once every node is in.
  absl::flat_hash_map<ValueId, TensorDescriptor> tensor_reserve;
  ValueId max_id = 0;
  const std::vector<Value*> values = graph.values();
  for (const Value* value : values) {
    ASSIGN_OR_RETURN(TensorDescriptor desc,
                     ValueDescriptor(graph, *value, create_info, gpu_info,
                                     cast_outputs));
    // The shape is set here, since ValueDescriptor leaves it to the caller.
    desc.SetBHWCShape(value->tensor.shape);
    tensor_reserve[value->id] = std::move(desc);
    max_id = std::max(max_id, value->id);
  }
  // New tensors get ids above every graph id. Example: graph ids up to 9 make the first new tensor
  // 10; with no values it is 1.
  ValueId next_id = values.empty() ? 1 : max_id + 1;

  const auto id_and_ref = [](const Value* value) {
    // The ref is widened to 64 bits before conversion to ValueId.
    return std::make_pair(
        value->id,
        static_cast<ValueId>(static_cast<uint64_t>(value->tensor.ref)));
  };
  for (const Value* value : graph.inputs()) {
    gpu_model->input_ids_and_refs.push_back(id_and_ref(value));
  }
  for (const Value* value : graph.variable_inputs()) {
    gpu_model->variable_ids_and_refs.push_back(id_and_ref(value));
  }
  for (const Value* value : graph.outputs()) {
    gpu_model->output_ids_and_refs.push_back(id_and_ref(value));
  }

  // An ordered snapshot of the graph's descriptors only; tensors that selections add later are not
  // in it.
  const std::map<ValueId, TensorDescriptor> tensor_descriptors(
      tensor_reserve.begin(), tensor_reserve.end());
  std::set<NodeId> consumed_nodes;
  // Value id -> index of the graph node whose kernels last wrote it.
  std::map<ValueId, int> tensor_usages;
  for (const auto& [id, ref] : gpu_model->input_ids_and_refs) {
    // Graph inputs rank below any node's output in OrderAddOrMulInputs.
    tensor_usages[id] = -1;
  }

  for (int i = 0; i < static_cast<int>(nodes.size()); ++i) {
    const Node& node = *nodes[i];
    // Nodes already taken by an earlier pattern produce no kernels.
    if (consumed_nodes.count(node.id) != 0) continue;
    if (OperationTypeFromString(node.operation.type) == OperationType::CONST) {
      // Constants become constant tensors and never get a kernel.
      RETURN_IF_ERROR(AddConstTensor(graph, node, tensor_reserve,
                                     &gpu_model->const_tensors));
      continue;
    }
    // Saved so that a pattern the device cannot launch can give its nodes back.
    const std::set<NodeId> consumed_before = consumed_nodes;
    absl::StatusOr<GPUOperationsSubgraph> selected =
        op_selector->GPUSubgraphFromGraph(graph, node.id, tensor_descriptors,
                                          &consumed_nodes);
    if (selected.ok() &&
        !CheckSelectionLaunchable(gpu_info, tensor_reserve,
                                  gpu_model->const_tensors, &*selected)
             .ok()) {
      // A pattern the device cannot launch: its nodes one by one.
      consumed_nodes = consumed_before;
      // The error only routes control to the per-node path below; its message is never shown.
      selected = absl::ResourceExhaustedError("");
    }
    if (!selected.ok()) {
      // No pattern starts here: the node on its own.
      std::vector<Value*> inputs = graph.FindInputs(node.id);
      const std::vector<Value*> outputs = graph.FindOutputs(node.id);
      const OperationType type = OperationTypeFromString(node.operation.type);
      if (type == OperationType::ADD || type == OperationType::MUL) {
        // Reordering only changes the order of `inputs`, and it happens before `op_def` is built,
        // so the sources follow it.
        OrderAddOrMulInputs(outputs, &tensor_usages, &inputs);
      }
      consumed_nodes.insert(node.id);
      OperationDef op_def;
      op_def.precision = create_info.precision;
      for (const Value* input : inputs) {
        // Inputs and outputs are graph values, all of which were given a descriptor above, so `at`
        // finds them.
        op_def.src_tensors.push_back(tensor_reserve.at(input->id));
      }
      for (const Value* output : outputs) {
        op_def.dst_tensors.push_back(tensor_reserve.at(output->id));
      }
      selected =
          op_selector->GPUOperationFromNode(op_def, inputs, outputs, node);
      RETURN_IF_ERROR(selected.status());
      const absl::Status launchable = CheckSelectionLaunchable(
          gpu_info, tensor_reserve, gpu_model->const_tensors, &*selected);
      // The per-node path has no further fallback, so the error names the node and its type.
      if (!launchable.ok()) {
        return absl::Status(
            launchable.code(),
            absl::StrCat("Node ", node.id, " (", node.operation.type,
                         "): no kernel for it fits the device: ",
                         launchable.message()));
      }
    }
    GPUOperationsSubgraph& subgraph = *selected;

    const int new_tensors = static_cast<int>(subgraph.new_tensors.size());
    absl::flat_hash_map<int, ValueId> mapping;
    for (int k = 0; k < new_tensors; ++k) {
      TensorDescriptor& desc = subgraph.new_tensors[k];
      // New tensors with no data are runtime tensors; those carrying data become constants.
      if (desc.GetData().empty()) {
        tensor_reserve[next_id] = std::move(desc);
      } else {
        gpu_model->const_tensors[next_id] = std::move(desc);
      }
      // Example: with `next_id` 10 and two new tensors, -1 maps to 10 and -2 maps to 11.
      mapping[k] = next_id++;
    }
    // Lets the selector move its saved references from the selection's ids to model ids.
    op_selector->UpdateIds(mapping);

    const auto model_id = [&](int id) -> absl::StatusOr<ValueId> {
      // Non-negative ids are already graph value ids.
      if (id >= 0) return static_cast<ValueId>(id);
      const int k = ~id;
      if (k >= new_tensors) {
        return absl::InternalError(absl::StrCat(
            "Node ", node.id, " (", node.operation.type,
            "): the selection names new tensor ", k, " of ", new_tensors));
      }
      return mapping.at(k);
    };
    for (GPUOperationWithRefs& selected_op : subgraph.operations) {
      if (selected_op.operation == nullptr) {
        return absl::InternalError(
            absl::StrCat("Node ", node.id, " (", node.operation.type,
                         "): the selection left an operation without kernel"));
      }
      GpuNode gpu_node;
      gpu_node.gpu_operation = std::move(selected_op.operation);
      for (const int id : selected_op.input_ids) {
        ASSIGN_OR_RETURN(const ValueId input, model_id(id));
        gpu_node.inputs.push_back(input);
      }
      for (const int id : selected_op.output_ids) {
        ASSIGN_OR_RETURN(const ValueId output, model_id(id));
        gpu_node.outputs.push_back(output);
        // Only graph values are ranked, by the index of the graph node being converted.
        if (id >= 0) tensor_usages[output] = i;
      }
      gpu_node.name = std::move(selected_op.name);
      gpu_model->nodes.push_back(std::move(gpu_node));
    }
  }
  // `tensors` moves into the model only now, after every new runtime tensor has been added to the
  // reserve.
  gpu_model->tensors = std::move(tensor_reserve);

  // Reorder chains are folded first, then elementwise producers into their roots, then elementwise
  // consumers linked into their producers.
  RETURN_IF_ERROR(MergeReorderNodes(gpu_model));
  RETURN_IF_ERROR(MergeElementwiseNodes(gpu_info, gpu_model));
  RETURN_IF_ERROR(MergeNodes(gpu_info, gpu_model));

  // Ids still read or written by some kernel after merging; intermediates that merging bypassed
  // drop out.
  absl::flat_hash_set<ValueId> used;
  for (const GpuNode& node : gpu_model->nodes) {
    used.insert(node.inputs.begin(), node.inputs.end());
    used.insert(node.outputs.begin(), node.outputs.end());
  }
  // Model inputs and outputs keep their descriptors even when no kernel touches them.
  for (const auto* ids :
       {&gpu_model->input_ids_and_refs, &gpu_model->output_ids_and_refs}) {
    for (const auto& [id, ref] : *ids) used.insert(id);
  }
  for (auto it = gpu_model->tensors.begin(); it != gpu_model->tensors.end();) {
    if (used.contains(it->first)) {
      ++it;
    } else {
      // The post-increment moves the iterator on before erase invalidates the erased entry.
      gpu_model->tensors.erase(it++);
    }
  }

  for (GpuNode& node : gpu_model->nodes) {
    // Every fused kernel's function name derives from its joined node names.
    node.gpu_operation->kernel_function_name_ =
        SanitizeKernelFunctionName(node.name);
    RETURN_IF_ERROR(node.gpu_operation->AssembleCode(gpu_info));
  }
  // Shapes are bound only after every kernel's code is assembled.
  return ResolvePolymorphicArgs(gpu_model);
}

absl::Status GraphToGpuModel(const GraphFloat32& graph,
                             const CreateGpuModelInfo& create_info,
                             const GpuInfo& gpu_info, GpuModel* gpu_model) {
  // The default selector, and the shared weights it collects, live only for this one conversion.
  DefaultOpSelector op_selector(create_info, gpu_info);
  return GraphToGpuModel(graph, create_info, gpu_info, &op_selector,
                         gpu_model);
}

absl::Status RunGraphTransformsForGpuModel(GraphFloat32* graph) {
  ModelTransformer transformer(graph);
  // The backend transformations rewrite `graph` in place before it is converted.
  return ApplyBackendTransformations(&transformer);
}

}  // namespace sorvane
