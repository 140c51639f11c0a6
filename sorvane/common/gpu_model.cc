/*
 * Converts a GpuModel to and from its flatbuffer table, and checks beforehand whether that table
 * can hold the model without loss. Encode writes the nodes first, then the runtime and constant
 * tensor maps in ascending id order, then the id and reference pairs, and builds every child
 * vector before the table that points to it. Decode reads the same fields back and refuses absent
 * fields and parallel vectors of unequal length. Only after every tensor is in place does it check
 * that each id a node or a model input or output names is stored. Encode itself never fails, so
 * CheckLosslessEncoding is the step that reports what would be lost.
 */
#include "sorvane/common/gpu_model.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/serialization_base.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::Vector;

// Ascending id order: hash order differs between processes, and the stored
// bytes must not.
std::vector<Offset<data::TensorDescWithId>> EncodeTensors(
    const absl::flat_hash_map<ValueId, TensorDescriptor>& tensors,
    FlatBufferBuilder* builder) {
  // The ids are collected and sorted before any descriptor is written: a map holding 7, 2 and 5 in
  // any hash order writes its entries as 2, 5, 7.
  std::vector<ValueId> ids;
  ids.reserve(tensors.size());
  for (const auto& [id, desc] : tensors) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::vector<Offset<data::TensorDescWithId>> offsets;
  offsets.reserve(ids.size());
  for (const ValueId id : ids) {
    // The descriptor is encoded before CreateTensorDescWithId starts, because a flatbuffer table
    // cannot be begun while a child object is still being built.
    const auto desc = Encode(tensors.at(id), builder);
    offsets.push_back(data::CreateTensorDescWithId(
        *builder, desc, static_cast<int32_t>(id)));
  }
  return offsets;
}

absl::Status DecodeTensors(
    const Vector<Offset<data::TensorDescWithId>>* fb_tensors, const char* name,
    absl::flat_hash_map<ValueId, TensorDescriptor>* tensors) {
  // Only a missing vector is refused; a present but empty vector adds nothing to `tensors`.
  if (fb_tensors == nullptr) return InvalidStoredField(name, "is absent");
  for (const data::TensorDescWithId* entry : *fb_tensors) {
    if (entry->desc() == nullptr) {
      return InvalidStoredField("TensorDescWithId.desc", "is absent");
    }
    TensorDescriptor desc;
    // The descriptor's own decoder runs first, so its field errors are reported before the shape
    // check below.
    RETURN_IF_ERROR(Decode(entry->desc(), &desc));
    // These get memory of their shape.
    RETURN_IF_ERROR(
        CheckTensorShape(desc.GetBHWDCShape(), "TensorDescWithId.desc.shape"));
    // A later entry of the same id wins.
    (*tensors)[static_cast<ValueId>(entry->id())] = std::move(desc);
  }
  return absl::OkStatus();
}

template <typename T>
absl::Status RequireVector(const Vector<T>* vector, const char* name) {
  if (vector == nullptr) return InvalidStoredField(name, "is absent");
  return absl::OkStatus();
}

// Appends to `out` without clearing it, pairing ids[i] with refs[i]: ids {4, 9} and refs {0, 1}
// give (4, 0) and (9, 1). Two refs for one id give "has 2 entries for 1 ids".
absl::Status DecodeIdsAndRefs(const Vector<int32_t>* ids,
                              const Vector<int64_t>* refs,
                              const char* ids_name, const char* refs_name,
                              std::vector<std::pair<ValueId, ValueId>>* out) {
  RETURN_IF_ERROR(RequireVector(ids, ids_name));
  RETURN_IF_ERROR(RequireVector(refs, refs_name));
  if (ids->size() != refs->size()) {
    return InvalidStoredField(refs_name,
                              absl::StrCat("has ", refs->size(),
                                           " entries for ", ids->size(),
                                           " ids"));
  }
  for (uint32_t i = 0; i < ids->size(); ++i) {
    out->emplace_back(static_cast<ValueId>(ids->Get(i)),
                      static_cast<ValueId>(refs->Get(i)));
  }
  return absl::OkStatus();
}

// An id counts as stored if either map holds it; the first unknown id ends the check with its
// number in the message.
absl::Status CheckIds(const std::vector<ValueId>& ids, const GpuModel& model,
                      const char* field) {
  for (const ValueId id : ids) {
    if (!model.tensors.contains(id) && !model.const_tensors.contains(id)) {
      return InvalidStoredField(field, absl::StrCat("names tensor ", id,
                                                    ", which is not stored"));
    }
  }
  return absl::OkStatus();
}

absl::Status CheckLosslessDescriptor(const TensorDescriptor& desc,
                                     const std::string& where) {
  if (!HasLayoutCode(desc.GetLayout())) {
    return absl::FailedPreconditionError(
        absl::StrCat(where, ": layout ", ToString(desc.GetLayout()),
                     " can not be stored"));
  }
  return absl::OkStatus();
}

// The tensor cast is tried first, so a tensor descriptor gets the layout check; a buffer is
// accepted as it is, and any other kind is refused.
absl::Status CheckLosslessObjects(
    const std::map<std::string, GPUObjectDescriptorPtr>& objects,
    const std::string& node) {
  for (const auto& [name, object] : objects) {
    const std::string where = absl::StrCat(node, ", argument ", name);
    if (object == nullptr) {
      return absl::FailedPreconditionError(
          absl::StrCat(where, ": a null object can not be stored"));
    }
    if (const auto* tensor =
            dynamic_cast<const TensorDescriptor*>(object.get())) {
      RETURN_IF_ERROR(CheckLosslessDescriptor(*tensor, where));
    } else if (dynamic_cast<const BufferDescriptor*>(object.get()) ==
               nullptr) {
      return absl::FailedPreconditionError(absl::StrCat(
          where, ": only buffer and tensor descriptors can be stored"));
    }
  }
  return absl::OkStatus();
}

}  // namespace

Offset<data::GpuModel> Encode(const GpuModel& model,
                              FlatBufferBuilder* builder) {
  // The pairs are split into the parallel id and reference vectors the table stores; Decode pairs
  // them again by index.
  std::vector<int32_t> input_ids, output_ids;
  std::vector<int64_t> input_refs, output_refs;
  for (const auto& [id, ref] : model.input_ids_and_refs) {
    input_ids.push_back(static_cast<int32_t>(id));
    input_refs.push_back(static_cast<int64_t>(ref));
  }
  for (const auto& [id, ref] : model.output_ids_and_refs) {
    output_ids.push_back(static_cast<int32_t>(id));
    output_refs.push_back(static_cast<int64_t>(ref));
  }
  std::vector<Offset<data::GpuNode>> nodes;
  nodes.reserve(model.nodes.size());
  for (const GpuNode& node : model.nodes) {
    // CheckLosslessEncoding names a node without operation.
    const GPUOperation empty;
    const auto op = Encode(
        node.gpu_operation != nullptr ? *node.gpu_operation : empty, builder);
    // Ids are narrowed to int32 element by element through the vector constructor.
    const std::vector<int32_t> inputs(node.inputs.begin(), node.inputs.end());
    const std::vector<int32_t> outputs(node.outputs.begin(),
                                       node.outputs.end());
    const auto fb_inputs = builder->CreateVector(inputs);
    const auto fb_outputs = builder->CreateVector(outputs);
    const auto name = builder->CreateString(node.name);
    nodes.push_back(
        data::CreateGpuNode(*builder, op, fb_inputs, fb_outputs, name));
  }
  // Each vector is finished before the next is begun, and all of them before CreateGpuModel, as
  // the builder requires.
  const auto fb_nodes = builder->CreateVector(nodes);
  const auto tensors = builder->CreateVector(EncodeTensors(model.tensors, builder));
  const auto const_tensors =
      builder->CreateVector(EncodeTensors(model.const_tensors, builder));
  std::vector<Offset<data::PairOfValueIds>> variables;
  for (const auto& [id, ref] : model.variable_ids_and_refs) {
    variables.push_back(data::CreatePairOfValueIds(
        *builder, static_cast<int32_t>(id), static_cast<int32_t>(ref)));
  }
  const auto fb_variables = builder->CreateVector(variables);
  const auto fb_input_ids = builder->CreateVector(input_ids);
  const auto fb_output_ids = builder->CreateVector(output_ids);
  const auto fb_input_refs = builder->CreateVector(input_refs);
  const auto fb_output_refs = builder->CreateVector(output_refs);
  return data::CreateGpuModel(*builder, fb_nodes, tensors, const_tensors,
                              fb_input_ids, fb_output_ids, fb_input_refs,
                              fb_output_refs, fb_variables);
}

absl::Status Decode(const data::GpuModel* fb_model, GpuModel* model) {
  // Resizing first lets each node be filled in place at its stored index; on an early return, the
  // nodes from the failing one on stay default.
  RETURN_IF_ERROR(RequireVector(fb_model->nodes(), "GpuModel.nodes"));
  model->nodes.resize(fb_model->nodes()->size());
  for (uint32_t i = 0; i < fb_model->nodes()->size(); ++i) {
    const data::GpuNode* fb_node = fb_model->nodes()->Get(i);
    if (fb_node->gpu_op() == nullptr) {
      return InvalidStoredField("GpuNode.gpu_op", "is absent");
    }
    GPUOperation op;
    RETURN_IF_ERROR(Decode(fb_node->gpu_op(), &op));
    GpuNode& node = model->nodes[i];
    // The operation is attached before the count checks below, which read its tensor names.
    node.gpu_operation = std::make_unique<GPUOperation>(std::move(op));
    RETURN_IF_ERROR(RequireVector(fb_node->input_ids(), "GpuNode.input_ids"));
    RETURN_IF_ERROR(
        RequireVector(fb_node->output_ids(), "GpuNode.output_ids"));
    if (fb_node->name() == nullptr) {
      return InvalidStoredField("GpuNode.name", "is absent");
    }
    for (const int32_t id : *fb_node->input_ids()) {
      node.inputs.push_back(static_cast<ValueId>(id));
    }
    for (const int32_t id : *fb_node->output_ids()) {
      node.outputs.push_back(static_cast<ValueId>(id));
    }
    node.name = fb_node->name()->str();
    // The back end binds the i-th id to the i-th tensor name.
    if (node.inputs.size() != node.gpu_operation->src_objects_names_.size()) {
      return InvalidStoredField(
          "GpuNode.input_ids",
          absl::StrCat("has ", node.inputs.size(), " ids for ",
                       node.gpu_operation->src_objects_names_.size(),
                       " source tensor names"));
    }
    if (node.outputs.size() != node.gpu_operation->dst_objects_names_.size()) {
      return InvalidStoredField(
          "GpuNode.output_ids",
          absl::StrCat("has ", node.outputs.size(), " ids for ",
                       node.gpu_operation->dst_objects_names_.size(),
                       " destination tensor names"));
    }
  }
  // Both tensor maps are filled before any id check, since a node may name a tensor stored after
  // it in the table.
  RETURN_IF_ERROR(
      DecodeTensors(fb_model->tensors(), "GpuModel.tensors", &model->tensors));
  RETURN_IF_ERROR(DecodeTensors(fb_model->const_tensors(),
                                "GpuModel.const_tensors",
                                &model->const_tensors));
  RETURN_IF_ERROR(DecodeIdsAndRefs(fb_model->input_ids(),
                                   fb_model->input_refs(), "GpuModel.input_ids",
                                   "GpuModel.input_refs",
                                   &model->input_ids_and_refs));
  RETURN_IF_ERROR(DecodeIdsAndRefs(
      fb_model->output_ids(), fb_model->output_refs(), "GpuModel.output_ids",
      "GpuModel.output_refs", &model->output_ids_and_refs));
  RETURN_IF_ERROR(RequireVector(fb_model->variable_ids_and_refs(),
                                "GpuModel.variable_ids_and_refs"));
  for (const data::PairOfValueIds* pair : *fb_model->variable_ids_and_refs()) {
    model->variable_ids_and_refs.emplace_back(
        static_cast<ValueId>(pair->first()),
        static_cast<ValueId>(pair->second()));
  }
  // The checks run last, when nodes, both tensor maps and the input and output pairs are all
  // decoded.
  for (const GpuNode& node : model->nodes) {
    RETURN_IF_ERROR(CheckIds(node.inputs, *model, "GpuNode.input_ids"));
    RETURN_IF_ERROR(CheckIds(node.outputs, *model, "GpuNode.output_ids"));
  }
  // Each id is wrapped in a one-element vector so that CheckIds can name it with the model's
  // field.
  for (const auto& [id, ref] : model->input_ids_and_refs) {
    RETURN_IF_ERROR(CheckIds({id}, *model, "GpuModel.input_ids"));
  }
  for (const auto& [id, ref] : model->output_ids_and_refs) {
    RETURN_IF_ERROR(CheckIds({id}, *model, "GpuModel.output_ids"));
  }
  return absl::OkStatus();
}

absl::Status CheckLosslessEncoding(const GpuModel& model) {
  for (size_t i = 0; i < model.nodes.size(); ++i) {
    const GpuNode& node = model.nodes[i];
    const std::string where = absl::StrCat("Node ", i, " (", node.name, ")");
    if (node.gpu_operation == nullptr) {
      return absl::FailedPreconditionError(
          absl::StrCat(where, " has no operation"));
    }
    const Arguments& args = node.gpu_operation->args_;
    // Only the first entry of the unsigned values is named; one is enough to refuse the model.
    if (!args.uint_values().empty()) {
      return absl::FailedPreconditionError(absl::StrCat(
          where, ", argument ", args.uint_values().begin()->first,
          ": unsigned scalars can not be stored"));
    }
    RETURN_IF_ERROR(CheckLosslessObjects(args.objects(), where));
    RETURN_IF_ERROR(CheckLosslessObjects(args.object_refs(), where));
  }
  // The first tensor that fails, in the map's iteration order, is the one reported.
  for (const auto* tensors : {&model.tensors, &model.const_tensors}) {
    for (const auto& [id, desc] : *tensors) {
      RETURN_IF_ERROR(
          CheckLosslessDescriptor(desc, absl::StrCat("Tensor ", id)));
    }
  }
  return absl::OkStatus();
}

}  // namespace sorvane
