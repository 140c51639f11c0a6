/*
 * Turns the tensors of a TfLite node into graph values and edges. ReadNonConstantTensor is the
 * shared path. It range-checks a tensor index, rejects read-only constant tensors and makes one
 * Value per tensor, cached in tensor_to_value. When a conversion map is given, 8-bit
 * affine-quantized tensors are swapped for a new float32 twin whose value carries the quantization
 * parameters. ObjectReader methods index the current node's input and output lists, go through
 * that path and add consumer, producer or in-place update edges. The internal helpers densify
 * sparse float data and count elements under a limit.
 */
#include "sorvane/common/object_reader.h"

#include "compat/tflite/delegate_utils.h"
#include "util/task/status_macros.h"

namespace sorvane {

absl::Status ObjectReader::ReadNonConstantTensor(
    TfLiteContext* context, absl::flat_hash_map<int, Value*>* tensor_to_value,
    absl::flat_hash_map<int, int>* quant_conversion_map, GraphFloat32* graph,
    uint32_t tensor_idx, Value** value) {
  // tensor_idx is unsigned, so a negative index passed in arrives as a huge number and fails here
  // too.
  if (tensor_idx >= context->tensors_size) {
    return absl::OutOfRangeError(
        absl::StrCat("ReadNonConstTensor: input tensor index: ", tensor_idx));
  }
  // A hit skips straight to the lookup at the end. Quantized tensors are never keys, only their
  // float twins are, so they always come through here.
  if (!tensor_to_value->contains(tensor_idx)) {
    const TfLiteTensor& tensor = context->tensors[tensor_idx];
    // Read-only mapped tensors hold constant data and are reported as an error rather than made
    // into values.
    if (tensor.allocation_type == kTfLiteMmapRo) {
      return absl::InvalidArgumentError(absl::StrCat(
          "ReadNonConstantTensor: value is a constant tensor: ", tensor_idx));
    }
    if (quant_conversion_map != nullptr &&
        (tensor.type == kTfLiteInt8 || tensor.type == kTfLiteUInt8) &&
        tensor.quantization.type == kTfLiteAffineQuantization) {
      // The map holds both directions. A hit redirects to the twin's index, which is where the
      // value was stored when the twin was made.
      auto it = quant_conversion_map->find(tensor_idx);
      if (it != quant_conversion_map->end()) {
        tensor_idx = it->second;
      } else {
        TfLiteTensor* fp_tensor = nullptr;
        int fp_tensor_index = -1;
        // Creates the float32 twin, whose index comes back in fp_tensor_index. If this fails,
        // neither map has been changed.
        if (tflite::CreateNewTensorWithDifferentType(
                context, tensor_idx, kTfLiteFloat32, &fp_tensor,
                &fp_tensor_index) != kTfLiteOk) {
          return absl::InternalError("Could not add new tensor to graph");
        }
        (*quant_conversion_map)[fp_tensor_index] = tensor_idx;
        (*quant_conversion_map)[tensor_idx] = fp_tensor_index;
        // The tensor table may have moved.
        const TfLiteTensor& quantized = context->tensors[tensor_idx];
        Value* v = graph->NewValue();
        RETURN_IF_ERROR(ConvertTfLiteTensorToTensorRef(
            context->tensors[fp_tensor_index], &v->tensor));
        v->tensor.ref = fp_tensor_index;
        // Shape and type come from the float twin. The variable flag and quantization parameters
        // come from the original quantized tensor.
        v->tensor.is_variable_input = quantized.is_variable;
        v->quant_params.emplace();
        RETURN_IF_ERROR(PopulateQuantParams(quantized, &*v->quant_params));
        (*tensor_to_value)[fp_tensor_index] = v;
        // Switched so that the lookup at the end returns the twin's value.
        tensor_idx = fp_tensor_index;
      }
    } else {
      Value* v = graph->NewValue();
      RETURN_IF_ERROR(ConvertTfLiteTensorToTensorRef(tensor, &v->tensor));
      v->tensor.ref = tensor_idx;
      v->tensor.is_variable_input = tensor.is_variable;
      (*tensor_to_value)[tensor_idx] = v;
    }
  }
  // value may be null when the caller only needs the value to exist.
  if (value != nullptr) *value = (*tensor_to_value)[tensor_idx];
  return absl::OkStatus();
}

absl::Status ObjectReader::ReadValue(uint32_t idx, Value** value) {
  if (idx >= static_cast<uint32_t>(node_->inputs->size)) {
    return absl::OutOfRangeError(
        absl::StrCat("ReadValue: input tensor index: ", idx));
  }
  // A negative entry marks an optional input that was left out.
  const int tensor_idx = node_->inputs->data[idx];
  if (tensor_idx < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ReadValue: input ", idx, " is an absent optional tensor"));
  }
  return ReadValueByTensorIdx(tensor_idx, value);
}

absl::Status ObjectReader::ReadValueByTensorIdx(uint32_t tensor_idx,
                                                Value** value) {
  return ReadNonConstantTensor(context_, tensor_to_value_,
                               quant_conversion_map_, graph_, tensor_idx,
                               value);
}

int ObjectReader::GetNumberOfRuntimeInputs() const {
  return GetNumberOfRuntimeInputsForNode(context_, node_);
}

absl::Status ObjectReader::GetTensorId(uint32_t input_id,
                                       int* tensor_id) const {
  if (input_id >= static_cast<uint32_t>(node_->inputs->size)) {
    return absl::OutOfRangeError(
        absl::StrCat("Input tensor index: ", input_id));
  }
  *tensor_id = node_->inputs->data[input_id];
  // *tensor_id is already written, so the caller still sees the bad id when this check fails.
  if (*tensor_id < 0 ||
      static_cast<size_t>(*tensor_id) >= context_->tensors_size) {
    return absl::OutOfRangeError(absl::StrCat("Tensor index: ", *tensor_id));
  }
  return absl::OkStatus();
}

absl::Status ObjectReader::AddInput(const Node* node, uint32_t idx) {
  Value* input;
  RETURN_IF_ERROR(ReadValue(idx, &input));
  // ReadValue makes the value on first use. Here the node is added as one of its consumers.
  return graph_->AddConsumer(node->id, input->id);
}

absl::Status ObjectReader::AddOutput(const Node* node, int id) {
  if (id < 0 || node_->outputs->size <= id) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Data id ", id, " must be less than tflite node outputs size ",
        node_->outputs->size));
  }
  // There is no sign check here: ReadValueByTensorIdx takes uint32_t, so -1 becomes 4294967295 and
  // fails its range check.
  const int output_tensor_idx = node_->outputs->data[id];
  Value* value;
  RETURN_IF_ERROR(ReadValueByTensorIdx(output_tensor_idx, &value));
  RETURN_IF_ERROR(graph_->SetProducer(node->id, value->id));
  return absl::OkStatus();
}

absl::Status ObjectReader::AddOutputs(const Node* node) {
  for (int i = 0; i < node_->outputs->size; ++i) {
    // This stops at the first failure, and outputs already attached stay attached.
    RETURN_IF_ERROR(AddOutput(node, i));
  }
  return absl::OkStatus();
}

absl::Status ObjectReader::AddUpdate(const Node* node, uint32_t idx) {
  if (node_->inputs->size <= static_cast<int>(idx)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Data id ", idx, " must be less than tflite node inputs size ",
        node_->inputs->size));
  }
  const int update_tensor_idx = node_->inputs->data[idx];
  // Only tensors flagged variable in TfLite may be updated in place. This is checked before any
  // value is made.
  if (update_tensor_idx < 0 ||
      static_cast<size_t>(update_tensor_idx) >= context_->tensors_size ||
      !context_->tensors[update_tensor_idx].is_variable) {
    return absl::InvalidArgumentError(
        "The tensor must be a variable tensor to update it in place");
  }
  Value* value;
  RETURN_IF_ERROR(ReadValueByTensorIdx(update_tensor_idx, &value));
  // ReadNonConstantTensor copies is_variable into this flag when it makes the value, so the cached
  // value must carry it.
  if (!value->tensor.is_variable_input) {
    return absl::InternalError(
        "Variable input tensor is not marked as variable");
  }
  // A separate value for the new content keeps the graph acyclic.
  Value* updated = graph_->NewValue();
  // The tensor description and quantization parameters are copied, so only the producer differs
  // from the old value.
  updated->tensor = value->tensor;
  updated->quant_params = value->quant_params;
  RETURN_IF_ERROR(graph_->SetProducer(node->id, updated->id));
  // For a quantized tensor the cache key is its float twin's index, where ReadNonConstantTensor
  // stored it. Re-pointing that key makes later reads of the tensor return the updated value.
  int key = update_tensor_idx;
  if (quant_conversion_map_ != nullptr) {
    auto it = quant_conversion_map_->find(update_tensor_idx);
    if (it != quant_conversion_map_->end()) key = it->second;
  }
  (*tensor_to_value_)[key] = updated;
  return absl::OkStatus();
}

TfLiteTensor* ObjectReader::GetInputTensor(int index) const {
  // Returns null for an index outside the node's inputs, for an absent optional input (negative
  // id), or for an id past the tensor table.
  if (index < 0 || index >= node_->inputs->size) return nullptr;
  const int tensor = node_->inputs->data[index];
  if (tensor < 0 || static_cast<size_t>(tensor) >= context_->tensors_size) {
    return nullptr;
  }
  return &context_->tensors[tensor];
}

TfLiteTensor* ObjectReader::GetOutputTensor(int index) const {
  // Same rules as GetInputTensor, applied to the node's outputs.
  if (index < 0 || index >= node_->outputs->size) return nullptr;
  const int tensor = node_->outputs->data[index];
  if (tensor < 0 || static_cast<size_t>(tensor) >= context_->tensors_size) {
    return nullptr;
  }
  return &context_->tensors[tensor];
}

absl::Status ObjectReader::VerifyInputsConstsOutputs(const TfLiteNode* node,
                                                     int runtime_inputs,
                                                     int const_inputs,
                                                     int outputs) const {
  return CheckInputsConstsOutputs(context_, node, runtime_inputs, const_inputs,
                                  outputs);
}

namespace object_reader_internal {

absl::Status ReadFloatData(const TfLiteTensor& tensor,
                           std::vector<float>* out) {
  // tensor.sparsity is dereferenced below, so the tensor must carry sparsity metadata.
  const std::vector<int> dims(tensor.dims->data,
                              tensor.dims->data + tensor.dims->size);
  if (tensor.data.raw == nullptr) {
    return absl::InvalidArgumentError("Sparse tensor without data");
  }
  if (tensor.type == kTfLiteFloat32) {
    // The stored element count comes from the byte size: 48 bytes hold 12 floats.
    return tflite::DensifySparseTensor<float>(
        *tensor.sparsity, dims, tensor.data.f, tensor.bytes / sizeof(float),
        out);
  }
  if (tensor.type == kTfLiteFloat16) {
    std::vector<uint16_t> dense;
    // Half values are densified as raw 16-bit patterns, then converted to float one element at a
    // time.
    RETURN_IF_ERROR(tflite::DensifySparseTensor<uint16_t>(
        *tensor.sparsity, dims,
        reinterpret_cast<const uint16_t*>(tensor.data.raw),
        tensor.bytes / sizeof(uint16_t), &dense));
    out->resize(dense.size());
    for (size_t i = 0; i < dense.size(); ++i) {
      (*out)[i] = half::BitsToFloat(dense[i]);
    }
    return absl::OkStatus();
  }
  // Every other type, 8-bit ones included, is refused.
  return absl::InvalidArgumentError("Unexpected data type in sparse tensor");
}

absl::Status CheckedElementCount(const TfLiteTensor& tensor, int tensor_id,
                                 int64_t* count) {
  // n starts at 1, so a rank-0 tensor, including one with null dims, counts one element.
  int64_t n = 1;
  const int rank = tensor.dims == nullptr ? 0 : tensor.dims->size;
  for (int i = 0; i < rank; ++i) {
    const int64_t d = tensor.dims->data[i];
    if (d < 0) return absl::InvalidArgumentError("Negative dimension.");
    // n * d > limit, without overflowing.
    if (d != 0 && n > kMaxConstantElements / d) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Constant tensor ", tensor_id, " declares more than ",
          kMaxConstantElements, " elements"));
    }
    // After a zero dimension, n stays 0 and no later dimension can exceed the limit.
    n *= d;
  }
  *count = n;
  return absl::OkStatus();
}

}  // namespace object_reader_internal
}  // namespace sorvane
