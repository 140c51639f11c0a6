/*
 * Builds and runs a converted model on the GLES compute back end. InitFromGraph transforms the
 * graph, converts it with runtime tensors in BUFFER storage, checks the descriptors, uploads
 * constants and makes one GlNode per node. It then calls PlanIntermediates to place the remaining
 * BUFFER values in one shared buffer by lifetime, makes own tensors for everything else, and binds
 * and compiles each operation. GetTensor searches external, constant, planned and own tensors in
 * that order, so a bound caller buffer shadows the context's own; BindExternalBuffer and Rebind
 * rely on that order to repoint node arguments.
 */
#include "sorvane/gl/inference_context.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/gpu_model_util.h"
#include "sorvane/common/memory_management.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {
namespace {

// Keeps the status code and prefixes the message with the node's name, so "bad" from node conv_3
// becomes "Node conv_3: bad".
absl::Status NodeError(const GlNode &node, const absl::Status &status) {
  return absl::Status(status.code(), absl::StrCat("Node ", node.name, ": ",
                                                  status.message()));
}

// a + b, refused instead of wrapping.
absl::Status CheckedAdd(uint64_t a, uint64_t b, uint64_t *sum) {
  // Tests for overflow without computing a + b; max - a cannot underflow. For example, a = max - 2
  // and b = 3 gives 3 > 2, so the sum is refused.
  if (b > std::numeric_limits<uint64_t>::max() - a) {
    return absl::ResourceExhaustedError(
        "The planned buffer's size overflows 64 bits");
  }
  *sum = a + b;
  return absl::OkStatus();
}

}  // namespace

absl::Status GlInferenceContext::InitFromGraph(
    const CreateGpuModelInfo &create_info, GraphFloat32 *graph,
    const GpuInfo &gpu_info) {
  // A non-empty nodes_ means an earlier build reached node creation, so building into the same
  // maps again is refused.
  if (!nodes_.empty()) {
    return absl::FailedPreconditionError("The context is already built");
  }
  auto start = std::chrono::steady_clock::now();
  // Returns the milliseconds since the previous lap and restarts the clock, so each build_times_
  // field measures one phase rather than a running total.
  const auto lap = [&start] {
    const auto now = std::chrono::steady_clock::now();
    const double ms =
        std::chrono::duration<double, std::milli>(now - start).count();
    start = now;
    return ms;
  };
  // The transforms run before the ids are read, so input_ids_ and output_ids_ name the values of
  // the transformed graph.
  RETURN_IF_ERROR(RunGraphTransformsForGpuModel(graph));
  for (const Value *value : graph->inputs()) input_ids_.push_back(value->id);
  for (const Value *value : graph->outputs()) output_ids_.push_back(value->id);
  CreateGpuModelInfo info = create_info;
  // Runtime tensors are forced to BUFFER whatever the caller asked for; values a kernel places in
  // other storages later stay out of the plan.
  info.storage_type = TensorStorageType::BUFFER;
  GpuModel model;
  RETURN_IF_ERROR(GraphToGpuModel(*graph, info, gpu_info, &model));
  if (!model.variable_ids_and_refs.empty()) {
    return absl::UnimplementedError(
        "State values are not supported on the GL back end");
  }
  build_times_.convert_ms = lap();
  // Only values that appear in the converted model get a descriptor, which is what the following
  // input and output checks test.
  for (auto &[id, desc] : model.tensors) tensor_descs_[id] = std::move(desc);
  for (ValueId id : input_ids_) {
    if (!tensor_descs_.count(id)) {
      return absl::InvalidArgumentError(
          absl::StrCat("Graph input ", id, " is read by no node"));
    }
  }
  for (ValueId id : output_ids_) {
    if (!tensor_descs_.count(id)) {
      return absl::InvalidArgumentError(
          absl::StrCat("Graph output ", id, " is written by no node"));
    }
  }
  // Every extent must be positive before any size is computed or any memory is made, so byte
  // counts and rounding never see a zero or negative dimension.
  for (auto &[id, desc] : tensor_descs_) {
    const BHWDC &s = desc.GetBHWDCShape();
    if (s.b <= 0 || s.h <= 0 || s.w <= 0 || s.d <= 0 || s.c <= 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Value ", id, " has a non-positive extent (", s.b, ", ", s.h, ", ",
          s.w, ", ", s.d, ", ", s.c, ")"));
    }
  }
  // Constants exist before binding so GetTensor finds them; the model's copies are then dropped.
  for (auto &[id, desc] : model.const_tensors) {
    RETURN_IF_ERROR(const_tensors_[id].CreateFromDescriptor(desc));
  }
  model.const_tensors.clear();
  // Reserving keeps nodes_ from reallocating while nodes are appended.
  nodes_.reserve(model.nodes.size());
  for (GpuNode &gpu_node : model.nodes) {
    GlNode &node = nodes_.emplace_back(std::move(gpu_node.gpu_operation));
    node.inputs = gpu_node.inputs;
    node.outputs = gpu_node.outputs;
    node.name = gpu_node.name;
    const absl::Status status = node.operation.Init(gpu_info);
    if (!status.ok()) return NodeError(node, status);
  }
  // Planning reads the nodes' inputs and outputs for lifetimes, so it must follow node creation;
  // it must also precede the own set, which excludes planned ids.
  RETURN_IF_ERROR(PlanIntermediates(gpu_info));
  // Own tensors cover the graph inputs and outputs plus every id a node uses that is neither
  // constant nor planned, such as values in non-BUFFER storage.
  std::set<ValueId> own(input_ids_.begin(), input_ids_.end());
  own.insert(output_ids_.begin(), output_ids_.end());
  for (const GlNode &node : nodes_) {
    for (const auto *ids : {&node.inputs, &node.outputs}) {
      for (ValueId id : *ids) {
        if (!const_tensors_.count(id) && !planned_.count(id)) own.insert(id);
      }
    }
  }
  for (ValueId id : own) {
    auto desc = tensor_descs_.find(id);
    if (desc == tensor_descs_.end()) {
      return absl::InvalidArgumentError(
          absl::StrCat("No tensor descriptor for value id ", id));
    }
    RETURN_IF_ERROR(own_tensors_[id].CreateFromDescriptor(desc->second));
  }
  build_times_.plan_ms = lap();
  // Every source and destination is bound before Compile. The counter grows only for operations
  // that report a compiled program afterwards.
  ProgramCache *cache = GetProgramCacheForCurrentContext();
  for (GlNode &node : nodes_) {
    for (size_t i = 0; i < node.inputs.size(); ++i) {
      ASSIGN_OR_RETURN(GlSpatialTensor * tensor, GetTensor(node.inputs[i]));
      const absl::Status status =
          node.operation.SetSrcTensor(tensor, static_cast<int>(i));
      if (!status.ok()) return NodeError(node, status);
    }
    for (size_t i = 0; i < node.outputs.size(); ++i) {
      ASSIGN_OR_RETURN(GlSpatialTensor * tensor, GetTensor(node.outputs[i]));
      const absl::Status status =
          node.operation.SetDstTensor(tensor, static_cast<int>(i));
      if (!status.ok()) return NodeError(node, status);
    }
    const absl::Status status = node.operation.Compile(cache);
    if (!status.ok()) return NodeError(node, status);
    if (node.operation.compiled_program()) ++compiled_programs_;
  }
  build_times_.compile_ms = lap();
  return absl::OkStatus();
}

absl::Status GlInferenceContext::PlanIntermediates(const GpuInfo &gpu_info) {
  const std::set<ValueId> io = [&] {
    std::set<ValueId> ids(input_ids_.begin(), input_ids_.end());
    ids.insert(output_ids_.begin(), output_ids_.end());
    return ids;
  }();
  // Graph inputs and outputs stay outside: callers read and write them
  // between runs. Other storages than BUFFER cannot be a range of it.
  const auto plannable = [&](ValueId id) {
    if (io.count(id) || const_tensors_.count(id)) return false;
    auto desc = tensor_descs_.find(id);
    return desc != tensor_descs_.end() &&
           desc->second.GetStorageType() == TensorStorageType::BUFFER;
  };
  // try_emplace keeps the first node that touched an id, while last_node is overwritten on every
  // touch. A value written by node 2 and read by nodes 5 and 7 gets first 2 and last 7.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const int task = static_cast<int>(i);
    for (const auto *ids : {&nodes_[i].inputs, &nodes_[i].outputs}) {
      for (ValueId id : *ids) {
        if (!plannable(id)) continue;
        auto [it, inserted] =
            planned_.try_emplace(id, PlannedRange{0, 0, task, task});
        it->second.last_node = task;
      }
    }
  }
  // With nothing plannable, no shared buffer is made and shared_buffer_bytes() stays 0.
  if (planned_.empty()) return absl::OkStatus();
  // The alignment is never below 4 bytes, so a reported 0 becomes 4.
  const uint64_t alignment =
      std::max<uint64_t>(gpu_info.opengl_info.ssbo_offset_alignment, 4);
  // A non-positive reported limit is treated as no limit.
  const uint64_t max_block =
      gpu_info.opengl_info.max_ssbo_size > 0
          ? static_cast<uint64_t>(gpu_info.opengl_info.max_ssbo_size)
          : std::numeric_limits<uint64_t>::max();
  std::vector<TensorUsageRecord<uint64_t>> records;
  std::vector<ValueId> record_ids;
  naive_bytes_ = 0;
  // planned_ is ordered by id; record_ids[r] names records[r], and the assignment indexes records
  // in the same order.
  for (auto &[id, range] : planned_) {
    range.bytes = tensor_descs_.at(id).GetMemorySizeInBytes();
    if (range.bytes > max_block) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Value ", id, " needs a storage block of ", range.bytes,
          " bytes; GL_MAX_SHADER_STORAGE_BLOCK_SIZE is ", max_block));
    }
    uint64_t rounded = 0;
    // Rounds up to the alignment: 100 bytes at alignment 64 gives 163 / 64 * 64 = 128. Because
    // every record size is a multiple of the alignment, the object sizes and their prefix-sum
    // offsets are too.
    RETURN_IF_ERROR(CheckedAdd(range.bytes, alignment - 1, &rounded));
    rounded = rounded / alignment * alignment;
    // naive_bytes_ is what one buffer per value would take, for comparison with the shared total.
    RETURN_IF_ERROR(CheckedAdd(naive_bytes_, rounded, &naive_bytes_));
    records.emplace_back(rounded, range.first_node, range.last_node);
    record_ids.push_back(id);
  }
  ObjectsAssignment<uint64_t> assignment;
  // GREEDY_BEST lets records whose node ranges do not intersect share an object; object_ids[r] is
  // the object chosen for record r.
  RETURN_IF_ERROR(AssignObjectsToTensors(records, MemoryStrategy::GREEDY_BEST,
                                         &assignment));
  // Objects are laid end to end. Sizes 256, 128 and 512 give offsets 0, 256 and 384 and a total of
  // 896.
  std::vector<uint64_t> offsets(assignment.object_sizes.size(), 0);
  uint64_t total = 0;
  for (size_t j = 0; j < assignment.object_sizes.size(); ++j) {
    offsets[j] = total;
    RETURN_IF_ERROR(CheckedAdd(total, assignment.object_sizes[j], &total));
  }
  // A GL buffer size is a signed GLsizeiptr, so totals beyond its maximum are refused before
  // creation.
  if (total > static_cast<uint64_t>(std::numeric_limits<GLsizeiptr>::max())) {
    return absl::ResourceExhaustedError(
        absl::StrCat("A planned buffer of ", total, " bytes is not possible"));
  }
  // The buffer is created without initial data.
  RETURN_IF_ERROR(CreateBuffer(GL_SHADER_STORAGE_BUFFER, GL_STREAM_COPY,
                               static_cast<size_t>(total), nullptr,
                               &shared_buffer_));
  for (size_t r = 0; r < records.size(); ++r) {
    const ValueId id = record_ids[r];
    PlannedRange &range = planned_[id];
    // The view spans the value's exact bytes, not its rounded size, starting at its object's
    // offset.
    range.offset = offsets[assignment.object_ids[r]];
    GlBuffer view;
    RETURN_IF_ERROR(shared_buffer_.MakeView(range.offset, range.bytes, &view));
    RETURN_IF_ERROR(
        planned_tensors_[id].CreateOnBuffer(tensor_descs_.at(id), view));
  }
  return absl::OkStatus();
}

// Stops at the first failing node; dispatches issued before it are not undone.
absl::Status GlInferenceContext::Run() {
  for (GlNode &node : nodes_) {
    const absl::Status status = node.operation.Dispatch();
    if (!status.ok()) return NodeError(node, status);
  }
  return absl::OkStatus();
}

const TensorDescriptor *GlInferenceContext::descriptor(ValueId id) const {
  auto it = tensor_descs_.find(id);
  return it == tensor_descs_.end() ? nullptr : &it->second;
}

// The search order matters: an external binding must win over the own tensor with the same id.
absl::StatusOr<GlSpatialTensor *> GlInferenceContext::GetTensor(ValueId id) {
  for (auto *tensors :
       {&external_tensors_, &const_tensors_, &planned_tensors_, &own_tensors_}) {
    if (auto it = tensors->find(id); it != tensors->end()) return &it->second;
  }
  return absl::NotFoundError(absl::StrCat("No tensor for value id ", id));
}

absl::Status GlInferenceContext::SetInputTensor(ValueId id,
                                                const TensorFloat32 &tensor) {
  ASSIGN_OR_RETURN(GlSpatialTensor * gpu, GetTensor(id));
  const BHWDC &shape = gpu->GetDescriptor().GetBHWDCShape();
  // The value must have depth 1, its BHWC shape must equal the tensor's, and the data length must
  // match. A 1x4x4x3 value refuses a 1x4x4x4 tensor or 47 floats.
  if (shape.d != 1 ||
      tensor.shape != BHWC(shape.b, shape.h, shape.w, shape.c) ||
      static_cast<int64_t>(tensor.data.size()) !=
          tensor.shape.DimensionsProduct()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Input ", id, " needs a tensor of shape (", shape.b, ", ",
                     shape.h, ", ", shape.w, ", ", shape.c, ")"));
  }
  // The descriptor converts the BHWC floats into its own host layout; those bytes are written to
  // whatever buffer GetTensor resolved, including a caller's bound buffer.
  TensorDescriptor descriptor;
  gpu->GetDescriptor().CopyWithoutData(&descriptor);
  RETURN_IF_ERROR(descriptor.UploadData(absl::MakeConstSpan(tensor.data)));
  GlBuffer buffer = gpu->buffer().MakeRef();
  return buffer.Write(absl::MakeConstSpan(descriptor.GetData()));
}

absl::Status GlInferenceContext::GetOutputTensor(ValueId id,
                                                 TensorFloat32 *result) {
  ASSIGN_OR_RETURN(GlSpatialTensor * gpu, GetTensor(id));
  TensorDescriptor descriptor;
  RETURN_IF_ERROR(gpu->ToDescriptor(&descriptor));
  const BHWDC &shape = descriptor.GetBHWDCShape();
  result->id = id;
  result->shape = BHWC(shape.b, shape.h, shape.w, shape.c);
  // Casting to size_t first makes the whole product size_t.
  result->data.assign(static_cast<size_t>(shape.b) * shape.h * shape.w *
                          shape.d * shape.c,
                      0.0f);
  return descriptor.DownloadData(absl::MakeSpan(result->data));
}

absl::Status GlInferenceContext::BindExternalBuffer(ValueId id,
                                                    const GlBuffer &buffer) {
  // Only graph inputs or outputs that have an own tensor can be bound.
  if (!own_tensors_.count(id) ||
      (std::find(input_ids_.begin(), input_ids_.end(), id) ==
           input_ids_.end() &&
       std::find(output_ids_.begin(), output_ids_.end(), id) ==
           output_ids_.end())) {
    return absl::InvalidArgumentError(
        absl::StrCat("Value ", id, " is not a graph input or output"));
  }
  if (!buffer.is_valid()) {
    // An empty buffer unbinds the value. If nothing was bound there is nothing to repoint;
    // otherwise Rebind points the nodes back at the own tensor.
    if (external_tensors_.erase(id) == 0) return absl::OkStatus();
    return Rebind(id);
  }
  GlSpatialTensor tensor;
  RETURN_IF_ERROR(tensor.CreateOnBuffer(tensor_descs_.at(id), buffer));
  external_tensors_[id] = std::move(tensor);
  return Rebind(id);
}

// Called after external_tensors_ changes, so GetTensor returns the new winner; every argument slot
// holding id is repointed without recompiling.
absl::Status GlInferenceContext::Rebind(ValueId id) {
  ASSIGN_OR_RETURN(GlSpatialTensor * tensor, GetTensor(id));
  for (GlNode &node : nodes_) {
    for (size_t i = 0; i < node.inputs.size(); ++i) {
      if (node.inputs[i] != id) continue;
      RETURN_IF_ERROR(node.operation.SetSrcTensor(tensor, static_cast<int>(i)));
    }
    for (size_t i = 0; i < node.outputs.size(); ++i) {
      if (node.outputs[i] != id) continue;
      RETURN_IF_ERROR(node.operation.SetDstTensor(tensor, static_cast<int>(i)));
    }
  }
  return absl::OkStatus();
}

}  // namespace gl
}  // namespace sorvane
