#include "tools/model_adapters.h"

#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"

namespace orvanta::model_tools {

absl::Status AppendGatherOutput(ModelEditor& editor,
                                const std::vector<int32_t>& indices,
                                const std::string& name) {
  tflite::SubGraphT& g = editor.subgraph();
  if (g.outputs.empty()) return absl::InvalidArgumentError("No output.");
  if (indices.empty()) return absl::InvalidArgumentError("No index to gather.");
  const int source = g.outputs[0];
  if (source < 0 || source >= static_cast<int>(g.tensors.size())) {
    return absl::InvalidArgumentError("Output 0 is not a tensor.");
  }
  const tflite::TensorT& from = *g.tensors[source];
  if (from.shape.empty()) {
    return absl::InvalidArgumentError("Output 0 has no axis to gather.");
  }
  const int axis = static_cast<int>(from.shape.size()) - 1;
  for (int32_t i : indices) {
    if (i < 0 || i >= from.shape[axis]) {
      return absl::OutOfRangeError(absl::StrCat("Index ", i, " outside [0, ",
                                                from.shape[axis], ")"));
    }
  }
  std::vector<int> shape = from.shape;
  shape[axis] = static_cast<int>(indices.size());
  const tflite::TensorType type = from.type;
  std::vector<float> scale;
  std::vector<int64_t> zero_point;
  if (from.quantization != nullptr) {
    scale = from.quantization->scale;
    zero_point = from.quantization->zero_point;
  }
  const int index_tensor = editor.AddConstTensor(
      name + "/indices", tflite::TensorType_INT32,
      {static_cast<int>(indices.size())}, indices);
  const int result = editor.AddTensor(name, type, shape);
  if (!scale.empty()) editor.SetQuantization(result, scale, zero_point);
  tflite::GatherOptionsT gather;
  gather.axis = axis;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(gather));
  editor.AddOperator(tflite::BuiltinOperator_GATHER, {source, index_tensor},
                     {result}, std::move(options));
  editor.SetOutputs({result});
  return absl::OkStatus();
}

}  // namespace orvanta::model_tools
