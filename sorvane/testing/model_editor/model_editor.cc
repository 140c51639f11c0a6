/*
 * Edits a model in the TFLite schema as an unpacked object tree. FromBytes verifies the bytes,
 * refuses content outside the known schema fields by inspecting vtables, then unpacks. The Add
 * methods append buffers, tensors, operator codes and operators and return each new index;
 * operator codes are reused when code, custom string and version match. Serialize packs the tree
 * back, appending any associated files as a stored zip. A default editor holds version 3, one
 * empty subgraph and one empty buffer.
 */
#include "sorvane/testing/model_editor/model_editor.h"

#include <algorithm>
#include <memory>

#include "absl/strings/str_cat.h"
#include "compat/tflite/schema/schema_generated.h"
#include "flatbuffers/flatbuffers.h"
#include "sorvane/testing/model_editor/zip_writer.h"

namespace orvanta::model_tools {
namespace {

// True when `table` has a field in a vtable slot at or beyond `known_fields`:
// content of a newer format than our schema, which unpacking would drop.
// Generated tables derive privately from flatbuffers::Table.
template <typename T>
const flatbuffers::Table* AsTable(const T* t) {
  // The cast reaches flatbuffers::Table's vtable accessors, which the private base hides.
  return reinterpret_cast<const flatbuffers::Table*>(t);
}

template <typename T>
bool HasUnknownFields(const T* t, int known_fields) {
  if (t == nullptr) return false;
  const flatbuffers::Table* table = AsTable(t);
  const uint8_t* vtable = table->GetVTable();
  // The first voffset_t of a vtable is its size in bytes, including two header entries. For
  // example, a 20-byte vtable gives (20-4)/2 = 8 slots.
  const int slots = (flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable) -
                     2 * sizeof(flatbuffers::voffset_t)) /
                    sizeof(flatbuffers::voffset_t);
  // The vtable offset of slot n is 4+2n. CheckField is true only when that slot holds a nonzero
  // offset, meaning the field is present.
  for (int slot = known_fields; slot < slots; ++slot) {
    const auto field = static_cast<flatbuffers::voffset_t>(
        2 * sizeof(flatbuffers::voffset_t) + slot * sizeof(flatbuffers::voffset_t));
    if (table->CheckField(field)) return true;
  }
  return false;
}

template <typename T>
bool HasField(const T* t, int slot) {
  // Unlike HasUnknownFields, this has no null check, so `t` must be non-null.
  return AsTable(t)->CheckField(static_cast<flatbuffers::voffset_t>(
      2 * sizeof(flatbuffers::voffset_t) +
      slot * sizeof(flatbuffers::voffset_t)));
}

absl::Status CheckKnownContent(const tflite::Model& model) {
  auto unknown = [](absl::string_view what) {
    return absl::InvalidArgumentError(absl::StrCat(
        "The model holds ", what,
        " that this tool cannot carry over; refusing to edit it."));
  };
  // Each count is the number of leading slots accepted for that table type: model 8, operator code
  // 4, buffer 1, subgraph 5, tensor 8, quantization 7, operator 9.
  if (HasUnknownFields(&model, 8)) return unknown("model fields");
  if (model.operator_codes() != nullptr) {
    for (const auto* code : *model.operator_codes()) {
      if (HasUnknownFields(code, 4)) return unknown("operator code fields");
    }
  }
  if (model.buffers() != nullptr) {
    for (const auto* buffer : *model.buffers()) {
      if (HasUnknownFields(buffer, 1)) return unknown("buffer fields");
    }
  }
  if (model.subgraphs() == nullptr) return absl::OkStatus();
  for (const auto* subgraph : *model.subgraphs()) {
    if (HasUnknownFields(subgraph, 5)) return unknown("subgraph fields");
    if (subgraph->tensors() != nullptr) {
      for (const auto* tensor : *subgraph->tensors()) {
        // Slot 6 of a tensor is refused even though it lies within the accepted range.
        if (HasUnknownFields(tensor, 8) || HasField(tensor, 6)) {
          return unknown("sparse or newer tensor fields");
        }
        // A null quantization passes, because HasUnknownFields returns false for null.
        if (HasUnknownFields(tensor->quantization(), 7)) {
          return unknown("quantization fields");
        }
      }
    }
    if (subgraph->operators() != nullptr) {
      for (const auto* op : *subgraph->operators()) {
        if (HasUnknownFields(op, 9)) return unknown("operator fields");
        // A nonzero options type with an empty enum name is outside the known union, so unpacking
        // could not keep its table.
        if (op->builtin_options_type() != tflite::BuiltinOptions_NONE &&
            tflite::EnumNameBuiltinOptions(op->builtin_options_type())[0] ==
                '\0') {
          return unknown(absl::StrCat("builtin options of type ",
                                      op->builtin_options_type()));
        }
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace

ModelEditor::ModelEditor() {
  model_.version = 3;
  model_.subgraphs.push_back(std::make_unique<tflite::SubGraphT>());
  model_.buffers.push_back(std::make_unique<tflite::BufferT>());
}

absl::StatusOr<ModelEditor> ModelEditor::FromBytes(absl::string_view bytes) {
  flatbuffers::Verifier verifier(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The size check comes before the identifier read, and verification comes before GetModel, so no
  // accessor reads past the bytes.
  if (bytes.size() < 8 || !tflite::ModelBufferHasIdentifier(bytes.data()) ||
      !tflite::VerifyModelBuffer(verifier)) {
    return absl::InvalidArgumentError("The model is not a valid Flatbuffer buffer");
  }
  const tflite::Model* model = tflite::GetModel(bytes.data());
  // Runs before UnPackTo, because unpacking would silently drop unknown fields.
  if (auto status = CheckKnownContent(*model); !status.ok()) return status;
  ModelEditor editor;
  model->UnPackTo(&editor.model_);
  if (editor.model_.subgraphs.empty()) {
    return absl::InvalidArgumentError("The model has no subgraph.");
  }
  // Keeps at least one buffer, as in a new editor.
  if (editor.model_.buffers.empty()) {
    editor.model_.buffers.push_back(std::make_unique<tflite::BufferT>());
  }
  return editor;
}

int ModelEditor::AddBuffer(absl::string_view bytes) {
  auto buffer = std::make_unique<tflite::BufferT>();
  buffer->data.assign(bytes.begin(), bytes.end());
  model_.buffers.push_back(std::move(buffer));
  // Buffers are only appended, so returned indices stay valid.
  return static_cast<int>(model_.buffers.size()) - 1;
}

int ModelEditor::AddTensor(const std::string& name, tflite::TensorType type,
                           std::vector<int> shape, int buffer) {
  auto tensor = std::make_unique<tflite::TensorT>();
  tensor->name = name;
  tensor->type = type;
  tensor->shape = std::move(shape);
  // The buffer index is stored without a range check.
  tensor->buffer = static_cast<uint32_t>(buffer);
  subgraph().tensors.push_back(std::move(tensor));
  return static_cast<int>(subgraph().tensors.size()) - 1;
}

void ModelEditor::SetQuantization(int tensor, std::vector<float> scale,
                                  std::vector<int64_t> zero_point,
                                  int quantized_dimension) {
  auto q = std::make_unique<tflite::QuantizationParametersT>();
  q->scale = std::move(scale);
  q->zero_point = std::move(zero_point);
  q->quantized_dimension = quantized_dimension;
  // at() throws for a bad tensor index; any previous quantization is replaced.
  subgraph().tensors.at(tensor)->quantization = std::move(q);
}

int ModelEditor::OperatorCodeIndex(tflite::BuiltinOperator op,
                                   const std::string& custom, int version) {
  auto code_of = [](const tflite::OperatorCodeT& c) {
    // A code read from a file may hold its value in either field; the max takes whichever is set.
    // For example, a second ADD at version 1 reuses the first entry, while version 2 adds a new
    // one.
    return std::max<int>(c.builtin_code, c.deprecated_builtin_code);
  };
  for (size_t i = 0; i < model_.operator_codes.size(); ++i) {
    const tflite::OperatorCodeT& c = *model_.operator_codes[i];
    if (code_of(c) == op && c.custom_code == custom && c.version == version) {
      return static_cast<int>(i);
    }
  }
  auto code = std::make_unique<tflite::OperatorCodeT>();
  code->builtin_code = op;
  // Readers older than the extended field read this one.
  code->deprecated_builtin_code = static_cast<int8_t>(
      std::min<int>(op, tflite::BuiltinOperator_PLACEHOLDER_FOR_GREATER_OP_CODES));
  code->custom_code = custom;
  code->version = version;
  model_.operator_codes.push_back(std::move(code));
  return static_cast<int>(model_.operator_codes.size()) - 1;
}

int ModelEditor::AddOperator(tflite::BuiltinOperator op, std::vector<int> inputs,
                             std::vector<int> outputs,
                             tflite::BuiltinOptionsUnion options, int version) {
  auto o = std::make_unique<tflite::OperatorT>();
  // Builtin operators share codes under an empty custom string.
  o->opcode_index = static_cast<uint32_t>(OperatorCodeIndex(op, "", version));
  o->inputs = std::move(inputs);
  o->outputs = std::move(outputs);
  o->builtin_options = std::move(options);
  subgraph().operators.push_back(std::move(o));
  return static_cast<int>(subgraph().operators.size()) - 1;
}

int ModelEditor::AddCustomOperator(const std::string& custom_code,
                                   std::vector<int> inputs,
                                   std::vector<int> outputs,
                                   std::vector<uint8_t> custom_options,
                                   int version) {
  auto o = std::make_unique<tflite::OperatorT>();
  o->opcode_index = static_cast<uint32_t>(
      OperatorCodeIndex(tflite::BuiltinOperator_CUSTOM, custom_code, version));
  o->inputs = std::move(inputs);
  o->outputs = std::move(outputs);
  o->custom_options = std::move(custom_options);
  // Always marked as FlexBuffers, whatever bytes were passed.
  o->custom_options_format = tflite::CustomOptionsFormat_FLEXBUFFERS;
  subgraph().operators.push_back(std::move(o));
  return static_cast<int>(subgraph().operators.size()) - 1;
}

absl::StatusOr<int> ModelEditor::FindTensor(absl::string_view name) const {
  // Searches subgraph 0 directly; with duplicate names, the first match wins.
  const auto& tensors = model_.subgraphs[0]->tensors;
  for (size_t i = 0; i < tensors.size(); ++i) {
    if (tensors[i]->name == name) return static_cast<int>(i);
  }
  return absl::NotFoundError(absl::StrCat("No tensor named ", name));
}

absl::Status ModelEditor::RenameTensor(int tensor, std::string name) {
  // Checks the range and returns a status, where SetQuantization relies on at().
  if (tensor < 0 || tensor >= static_cast<int>(subgraph().tensors.size())) {
    return absl::OutOfRangeError(absl::StrCat("No tensor ", tensor));
  }
  subgraph().tensors[tensor]->name = std::move(name);
  return absl::OkStatus();
}

void ModelEditor::SetMetadata(const std::string& name, absl::string_view bytes) {
  for (const auto& entry : model_.metadata) {
    // The first entry with this name and a valid buffer is overwritten in place; an entry with a
    // bad buffer index falls through to a new entry under the same name.
    if (entry->name == name && entry->buffer < model_.buffers.size()) {
      model_.buffers[entry->buffer]->data.assign(bytes.begin(), bytes.end());
      return;
    }
  }
  auto entry = std::make_unique<tflite::MetadataT>();
  entry->name = name;
  entry->buffer = static_cast<uint32_t>(AddBuffer(bytes));
  model_.metadata.push_back(std::move(entry));
}

std::string ModelEditor::Serialize() const {
  flatbuffers::FlatBufferBuilder builder;
  // FinishModelBuffer writes the model's file identifier, which FromBytes checks on reading.
  tflite::FinishModelBuffer(builder, tflite::Model::Pack(builder, &model_));
  std::string bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                    builder.GetSize());
  // The zip follows the flatbuffer bytes, and is added only when files exist.
  if (!associated_files_.empty()) AppendStoredZip(associated_files_, &bytes);
  return bytes;
}

}  // namespace orvanta::model_tools
