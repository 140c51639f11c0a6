#ifndef SORVANE_TESTING_MODEL_EDITOR_MODEL_EDITOR_H_
#define SORVANE_TESTING_MODEL_EDITOR_MODEL_EDITOR_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "compat/tflite/schema/schema_generated.h"

namespace orvanta::model_tools {

// Builds a TensorFlow Lite model from code, or adapts an existing one, on the
// model's object form. Only the primary subgraph is edited.
class ModelEditor {
 public:
  // An empty model: version 3, one subgraph, the mandatory empty buffer 0.
  ModelEditor();

  // Loads model bytes. Refuses bytes that are not a valid model and models
  // holding content our schema does not describe (it would be lost on
  // re-serialization). Associated files appended to the bytes are not kept.
  static absl::StatusOr<ModelEditor> FromBytes(absl::string_view bytes);

  tflite::ModelT& model() { return model_; }
  tflite::SubGraphT& subgraph() { return *model_.subgraphs[0]; }

  int AddBuffer(absl::string_view bytes);
  template <typename T>
  int AddBuffer(const std::vector<T>& values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return AddBuffer(bytes);
  }

  // `buffer` 0 means no constant data.
  int AddTensor(const std::string& name, tflite::TensorType type,
                std::vector<int> shape, int buffer = 0);
  template <typename T>
  int AddConstTensor(const std::string& name, tflite::TensorType type,
                     std::vector<int> shape, const std::vector<T>& values) {
    return AddTensor(name, type, std::move(shape), AddBuffer(values));
  }
  void SetQuantization(int tensor, std::vector<float> scale,
                       std::vector<int64_t> zero_point,
                       int quantized_dimension = 0);

  // Appends an operator (after the existing ones); returns its index.
  int AddOperator(tflite::BuiltinOperator op, std::vector<int> inputs,
                  std::vector<int> outputs,
                  tflite::BuiltinOptionsUnion options = {}, int version = 1);
  int AddCustomOperator(const std::string& custom_code, std::vector<int> inputs,
                        std::vector<int> outputs,
                        std::vector<uint8_t> custom_options = {},
                        int version = 1);

  void SetInputs(std::vector<int> inputs) { subgraph().inputs = std::move(inputs); }
  void SetOutputs(std::vector<int> outputs) {
    subgraph().outputs = std::move(outputs);
  }

  absl::StatusOr<int> FindTensor(absl::string_view name) const;
  absl::Status RenameTensor(int tensor, std::string name);

  // Sets the buffer of the metadata entry `name`, adding the entry if needed.
  void SetMetadata(const std::string& name, absl::string_view bytes);
  // Files appended to the model as a stored zip archive, in order.
  void SetAssociatedFiles(std::vector<std::pair<std::string, std::string>> files) {
    associated_files_ = std::move(files);
  }

  // The model bytes ("TFL3"), followed by the archive of associated files.
  std::string Serialize() const;

 private:
  int OperatorCodeIndex(tflite::BuiltinOperator op, const std::string& custom,
                        int version);

  tflite::ModelT model_;
  std::vector<std::pair<std::string, std::string>> associated_files_;
};

}  // namespace orvanta::model_tools

#endif  // SORVANE_TESTING_MODEL_EDITOR_MODEL_EDITOR_H_
