/*
 * Reads TensorFlow Lite flatbuffers. VerifyAndGetModel checks the raw bytes and returns the model
 * root, and GetPrimarySubgraph takes its first subgraph. ReadSoleTensorShape picks that subgraph's
 * single input or output and hands its index to ReadNhwcShape, which bounds-checks the index and
 * reads a 4-dimensional shape. Each step returns an error status instead of a pointer or shape
 * when a check fails.
 */
#include "segmentation/tflite_flatbuffer_utils.h"

#include <cstdint>

#include "flatbuffers/flatbuffers.h"
#include "util/task/status_macros.h"

namespace research::nubrix::api {

absl::StatusOr<const tflite::Model*> VerifyAndGetModel(
    absl::Span<const char> model_data) {
  RET_CHECK(!model_data.empty()) << "Model data is empty.";
  flatbuffers::Verifier verifier(
      reinterpret_cast<const uint8_t*>(model_data.data()), model_data.size());
  // Verification comes before GetModel, so later accessors read only a buffer whose structure has
  // been checked.
  RET_CHECK(tflite::VerifyModelBuffer(verifier))
      << "Model verification failed.";
  const tflite::Model* model = tflite::GetModel(model_data.data());
  RET_CHECK(model != nullptr)
      << "Can't parse the model file as a TFLite model.";
  return model;
}

absl::StatusOr<NhwcShape> ReadNhwcShape(const tflite::SubGraph& subgraph,
                                        int32_t index, const char* role) {
  RET_CHECK(subgraph.tensors() != nullptr && index >= 0 &&
            static_cast<uint32_t>(index) < subgraph.tensors()->size())
      << "Incorrect model - " << role << " tensor index " << index
      << " is out of range.";
  const flatbuffers::Vector<int32_t>* shape =
      subgraph.tensors()->Get(index)->shape();
  RET_CHECK(shape != nullptr && shape->size() == 4)
      << "Incorrect model - " << role
      << " tensor must have 4 dimensions [batch, height, width, channels].";
  // Dimension 1 is height and dimension 2 is width. A shape [1, 256, 144, 3] gives width 144,
  // height 256 and channels 3, and the batch is dropped.
  return NhwcShape{.width = shape->Get(2),
                   .height = shape->Get(1),
                   .channels = shape->Get(3)};
}

absl::StatusOr<const tflite::SubGraph*> GetPrimarySubgraph(
    const tflite::Model& model) {
  RET_CHECK(model.subgraphs() != nullptr && model.subgraphs()->size() > 0)
      << "Incorrect model - must have at least one subgraph.";
  return model.subgraphs()->Get(0);
}

absl::StatusOr<NhwcShape> ReadSoleTensorShape(const tflite::SubGraph& subgraph,
                                              TensorRole role) {
  const bool input = role == TensorRole::kInput;
  const char* name = input ? "input" : "output";
  const flatbuffers::Vector<int32_t>* indices =
      input ? subgraph.inputs() : subgraph.outputs();
  // Exactly one index is required; zero or several fail with the role's name.
  RET_CHECK(indices != nullptr && indices->size() == 1)
      << "Model must have only one " << name << ".";
  return ReadNhwcShape(subgraph, indices->Get(0), name);
}

}  // namespace research::nubrix::api
