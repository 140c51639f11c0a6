#include "tools/model_adapters.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "flatbuffers/flatbuffers.h"
#include "segmentation/segmenter_metadata_generated.h"

namespace orvanta::model_tools {
namespace {

bool IsTensor(ModelEditor& editor, int tensor) {
  return tensor >= 0 &&
         tensor < static_cast<int>(editor.subgraph().tensors.size());
}

template <typename Options>
tflite::BuiltinOptionsUnion MakeOptions(Options options) {
  tflite::BuiltinOptionsUnion u;
  u.Set(std::move(options));
  return u;
}

// Appends `op` on `inputs` with one float output of `shape`; returns it.
int AppendFloatOp(ModelEditor& editor, tflite::BuiltinOperator op,
                  std::vector<int> inputs, const std::string& name,
                  std::vector<int> shape,
                  tflite::BuiltinOptionsUnion options = {}) {
  const int result =
      editor.AddTensor(name, tflite::TensorType_FLOAT32, std::move(shape));
  editor.AddOperator(op, std::move(inputs), {result}, std::move(options));
  return result;
}

// Reduces the last axis of `source` with `op` (REDUCE_MAX or SUM), keeping
// the axis as 1.
int AppendLastAxisReduction(ModelEditor& editor, tflite::BuiltinOperator op,
                            int source, const std::string& name) {
  std::vector<int> shape = editor.subgraph().tensors[source]->shape;
  const int axis = static_cast<int>(shape.size()) - 1;
  shape[axis] = 1;
  const int axes =
      editor.AddConstTensor(name + "/axis", tflite::TensorType_INT32, {1},
                            std::vector<int32_t>{axis});
  tflite::ReducerOptionsT reducer;
  reducer.keep_dims = true;
  return AppendFloatOp(editor, op, {source, axes}, name, std::move(shape),
                       MakeOptions(std::move(reducer)));
}

// The log-sum-exp of the last axis of `source`, as max + log_sum, with the
// maximum subtracted before the exponential so that it neither overflows
// nor underflows to log 0.
struct LogSumExp {
  int max;
  int shifted;  // source - max
  int log_sum;  // log(sum(exp(shifted)))
};

LogSumExp AppendLogSumExp(ModelEditor& editor, int source,
                          const std::vector<int>& shape,
                          const std::string& name) {
  std::vector<int> one_shape = shape;
  one_shape.back() = 1;
  LogSumExp r;
  r.max = AppendLastAxisReduction(editor, tflite::BuiltinOperator_REDUCE_MAX,
                                  source, name + "_max");
  r.shifted = AppendFloatOp(editor, tflite::BuiltinOperator_SUB,
                            {source, r.max}, name + "_shifted", shape,
                            MakeOptions(tflite::SubOptionsT{}));
  const int exp =
      AppendFloatOp(editor, tflite::BuiltinOperator_EXP, {r.shifted},
                    name + "_exp", shape, MakeOptions(tflite::ExpOptionsT{}));
  const int sum = AppendLastAxisReduction(editor, tflite::BuiltinOperator_SUM,
                                          exp, name + "_exp_sum");
  r.log_sum = AppendFloatOp(editor, tflite::BuiltinOperator_LOG, {sum},
                            name + "_log_sum", std::move(one_shape));
  return r;
}

}  // namespace

absl::StatusOr<int> AppendGather(ModelEditor& editor, int source,
                                 const std::vector<int32_t>& indices,
                                 const std::string& name) {
  if (!IsTensor(editor, source)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Tensor ", source, " does not exist."));
  }
  if (indices.empty()) return absl::InvalidArgumentError("No index to gather.");
  const tflite::TensorT& from = *editor.subgraph().tensors[source];
  if (from.shape.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Tensor ", source, " has no axis to gather."));
  }
  const int axis = static_cast<int>(from.shape.size()) - 1;
  const int depth = from.shape[axis];
  for (int32_t i : indices) {
    if (i < 0 || i >= depth) {
      return absl::OutOfRangeError(
          absl::StrCat("Index ", i, " outside [0, ", depth, ")"));
    }
  }
  std::vector<int> shape = from.shape;
  const int count = static_cast<int>(indices.size());
  shape[axis] = count;
  const tflite::TensorType type = from.type;
  if (type == tflite::TensorType_FLOAT32 && shape.size() == 4) {
    // Every output channel reads one input channel with weight 1 and the
    // others with weight 0, so finite values pass unchanged.
    std::vector<float> weights(static_cast<size_t>(count) * depth, 0.0f);
    for (int o = 0; o < count; ++o) weights[o * depth + indices[o]] = 1.0f;
    const int filter =
        editor.AddConstTensor(name + "/selection", tflite::TensorType_FLOAT32,
                              {count, 1, 1, depth}, weights);
    const int bias =
        editor.AddConstTensor(name + "/zero", tflite::TensorType_FLOAT32,
                              {count}, std::vector<float>(count, 0.0f));
    tflite::Conv2DOptionsT conv;
    conv.padding = tflite::Padding_VALID;
    conv.stride_w = conv.stride_h = 1;
    return AppendFloatOp(editor, tflite::BuiltinOperator_CONV_2D,
                         {source, filter, bias}, name, std::move(shape),
                         MakeOptions(std::move(conv)));
  }
  std::vector<float> scale;
  std::vector<int64_t> zero_point;
  if (from.quantization != nullptr) {
    scale = from.quantization->scale;
    zero_point = from.quantization->zero_point;
  }
  const int index_tensor = editor.AddConstTensor(
      name + "/indices", tflite::TensorType_INT32, {count}, indices);
  const int result = editor.AddTensor(name, type, shape);
  if (!scale.empty()) editor.SetQuantization(result, scale, zero_point);
  tflite::GatherOptionsT gather;
  gather.axis = axis;
  editor.AddOperator(tflite::BuiltinOperator_GATHER, {source, index_tensor},
                     {result}, MakeOptions(std::move(gather)));
  return result;
}

absl::Status AppendGatherOutput(ModelEditor& editor,
                                const std::vector<int32_t>& indices,
                                const std::string& name) {
  tflite::SubGraphT& g = editor.subgraph();
  if (g.outputs.empty()) return absl::InvalidArgumentError("No output.");
  absl::StatusOr<int> result =
      AppendGather(editor, g.outputs[0], indices, name);
  if (!result.ok()) return result.status();
  editor.SetOutputs({*result});
  return absl::OkStatus();
}

absl::Status AdaptToPersonSegmenter(ModelEditor& editor, int class_index) {
  tflite::SubGraphT& g = editor.subgraph();
  if (g.inputs.size() != 1 || g.outputs.empty()) {
    return absl::InvalidArgumentError(
        "The model must have one input and an output.");
  }
  const int input = g.inputs[0];
  const int scores = g.outputs[0];
  if (!IsTensor(editor, input) || !IsTensor(editor, scores)) {
    return absl::InvalidArgumentError("Input or output is not a tensor.");
  }
  const tflite::TensorT& in = *g.tensors[input];
  const tflite::TensorT& out = *g.tensors[scores];
  if (in.type != tflite::TensorType_FLOAT32 ||
      out.type != tflite::TensorType_FLOAT32 || in.shape.size() != 4 ||
      out.shape.size() != 4) {
    return absl::InvalidArgumentError(
        "The model must take and give 4-dimensional float tensors.");
  }
  const int classes = out.shape[3];
  if (class_index < 0 || class_index >= classes || classes < 2) {
    return absl::OutOfRangeError(
        absl::StrCat("Class ", class_index, " outside [0, ", classes, ")"));
  }

  // Input: x in [0, 1] becomes x * 2 - 1 ahead of the existing operators.
  const std::string input_name = in.name;
  const std::vector<int> input_shape = in.shape;
  const size_t first_new_op = g.operators.size();
  const int image = editor.AddTensor(input_name + "/unit_range",
                                     tflite::TensorType_FLOAT32, input_shape);
  const int two =
      editor.AddConstTensor(input_name + "/two", tflite::TensorType_FLOAT32,
                            {1}, std::vector<float>{2.0f});
  const int minus_one = editor.AddConstTensor(input_name + "/minus_one",
                                              tflite::TensorType_FLOAT32, {1},
                                              std::vector<float>{-1.0f});
  const int doubled = AppendFloatOp(
      editor, tflite::BuiltinOperator_MUL, {image, two},
      input_name + "/doubled", input_shape, MakeOptions(tflite::MulOptionsT{}));
  editor.AddOperator(tflite::BuiltinOperator_ADD, {doubled, minus_one}, {input},
                     MakeOptions(tflite::AddOptionsT{}));
  std::rotate(g.operators.begin(), g.operators.begin() + first_new_op,
              g.operators.end());
  editor.SetInputs({image});

  // Output: log p is the class's log-softmax; log(1 - p) is the log-sum-exp
  // of the other classes' log-softmax, shifted by their maximum so that it
  // stays finite where p rounds to 1. The log-softmax is spelled out and the
  // class is masked out by a large negative addend rather than cut off, so
  // that only operators every inference road runs are used.
  const std::vector<int> scores_shape = out.shape;
  const LogSumExp scores_lse =
      AppendLogSumExp(editor, scores, scores_shape, "scores");
  const int log_softmax =
      AppendFloatOp(editor, tflite::BuiltinOperator_SUB,
                    {scores_lse.shifted, scores_lse.log_sum}, "log_softmax",
                    scores_shape, MakeOptions(tflite::SubOptionsT{}));
  absl::StatusOr<int> log_p =
      AppendGather(editor, log_softmax, {class_index}, "log_p");
  if (!log_p.ok()) return log_p.status();
  std::vector<float> mask(classes, 0.0f);
  mask[class_index] = -1e30f;
  const int others_mask = editor.AddConstTensor(
      "others_mask", tflite::TensorType_FLOAT32, {classes}, mask);
  const int log_others = AppendFloatOp(
      editor, tflite::BuiltinOperator_ADD, {log_softmax, others_mask},
      "log_others", scores_shape, MakeOptions(tflite::AddOptionsT{}));
  const LogSumExp others_lse =
      AppendLogSumExp(editor, log_others, scores_shape, "log_others");
  std::vector<int> one_shape = scores_shape;
  one_shape[3] = 1;
  const int log_q = AppendFloatOp(
      editor, tflite::BuiltinOperator_ADD, {others_lse.max, others_lse.log_sum},
      "log_q", one_shape, MakeOptions(tflite::AddOptionsT{}));
  tflite::ConcatenationOptionsT concat;
  concat.axis = 3;
  std::vector<int> pair_shape = scores_shape;
  pair_shape[3] = 2;
  const int pair = AppendFloatOp(editor, tflite::BuiltinOperator_CONCATENATION,
                                 {log_q, *log_p}, "segmentation", pair_shape,
                                 MakeOptions(std::move(concat)));
  editor.SetOutputs({pair});

  // Metadata: one output layer, index 1 (the person channel), softmax.
  research::nubrix::api::fb::SegmenterMetadataT metadata;
  metadata.number_of_layers = 2;
  metadata.output_layers.emplace_back(/*reserved=*/0, /*activation=*/3,
                                      /*layer_index=*/1);
  metadata.layer_to_set_as_alpha = -1;
  flatbuffers::FlatBufferBuilder builder;
  research::nubrix::api::fb::FinishSegmenterMetadataBuffer(
      builder,
      research::nubrix::api::fb::SegmenterMetadata::Pack(builder, &metadata));
  const int metadata_buffer = editor.AddBuffer(absl::string_view(
      reinterpret_cast<const char*>(builder.GetBufferPointer()),
      builder.GetSize()));
  editor.model().metadata_buffer = {metadata_buffer};
  return absl::OkStatus();
}

}  // namespace orvanta::model_tools
