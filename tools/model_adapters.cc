/*
 * Rewrites a TFLite model held in a ModelEditor into three forms: a model that gathers chosen
 * channels of its output, a person segmenter or person mask built on a segmentation network, and a
 * face detector whose heads are decoded into pixel boxes and face logits. Every rewrite appends
 * tensors and operators through small helpers (AppendFloatOp, reductions, pointwise convolutions,
 * reshapes, concatenations) and then re-points the subgraph's inputs or outputs. Output shapes are
 * worked out by hand in each helper and are not inferred. New operators go at the end of the
 * operator list, with one exception: PrependUnitRangeInput rotates its two operators to the front.
 * After rewiring, the face detector drops dead operators and clears shape signatures. The
 * segmenter and the face detector also attach packed metadata as a model buffer.
 */
#include "tools/model_adapters.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/tflite/schema/schema_generated.h"
#include "detection/ssd/face_detector_metadata_generated.h"
#include "flatbuffers/flatbuffers.h"
#include "segmentation/segmenter_metadata_generated.h"

namespace orvanta::model_tools {
namespace {

// Checks the index against the subgraph's tensor count, so -1 and indices past the end are both
// rejected.
bool IsTensor(ModelEditor& editor, int tensor) {
  return tensor >= 0 &&
         tensor < static_cast<int>(editor.subgraph().tensors.size());
}

// Wraps an object-API options table in the union; Set picks the union's type tag from the options
// type.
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
  // The caller must pass the shape the operator really produces, because nothing here checks it.
  // An empty options union leaves the operator without options, as LOG does in AppendLogSumExp.
  const int result =
      editor.AddTensor(name, tflite::TensorType_FLOAT32, std::move(shape));
  editor.AddOperator(op, std::move(inputs), {result}, std::move(options));
  return result;
}

// Reduces the last axis of `source` with `op` (REDUCE_MAX or SUM), keeping
// the axis as 1.
int AppendLastAxisReduction(ModelEditor& editor, tflite::BuiltinOperator op,
                            int source, const std::string& name) {
  // The source shape is copied and its last axis set to 1. For example, [1, 4, 6, 3] becomes [1,
  // 4, 6, 1], with the axis constant {3}.
  std::vector<int> shape = editor.subgraph().tensors[source]->shape;
  const int axis = static_cast<int>(shape.size()) - 1;
  shape[axis] = 1;
  const int axes =
      editor.AddConstTensor(name + "/axis", tflite::TensorType_INT32, {1},
                            std::vector<int32_t>{axis});
  tflite::ReducerOptionsT reducer;
  // keep_dims keeps the rank, so the result broadcasts back against the source in the SUB that
  // follows.
  reducer.keep_dims = true;
  return AppendFloatOp(editor, op, {source, axes}, name, std::move(shape),
                       MakeOptions(std::move(reducer)));
}

// The log-sum-exp of the last axis of `source`, as max + log_sum, with the
// maximum subtracted before the exponential so that it neither overflows
// nor underflows to log 0.
struct LogSumExp {
  // Each field holds a tensor index. max and log_sum have the last axis reduced to 1, while
  // shifted keeps the source's shape.
  int max;
  int shifted;  // source - max
  int log_sum;  // log(sum(exp(shifted)))
};

// Appends REDUCE_MAX, SUB, EXP, SUM and LOG, in that order; `shape` must be the shape of `source`.
// For scores (2, 0): max is 2, shifted is (0, -2), exp is (1, 0.135), the sum is 1.135 and log_sum
// is 0.127, so the log-sum-exp is 2.127. Because the largest exponential is exactly 1, the sum is
// at least 1 and its log stays finite.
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

// Validates the source and the indices, then picks how to gather on the last axis. A 4-dimensional
// float source gets a 1x1 convolution; any other source gets a GATHER. The new tensor's index is
// returned, and the outputs are left untouched.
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
  // Every index must lie in [0, depth). Duplicate indices are accepted and each one yields its own
  // output channel.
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
    // Row o of the [count][depth] weights selects channel indices[o]. With depth 3 and indices {2,
    // 0}, the weights are [0, 0, 1, 1, 0, 0], laid out as a {2, 1, 1, 3} filter.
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
  // A gather moves values without changing them, so the result takes the source's scale and zero
  // point. Quantization is set only when the source has scales.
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

// Gathers from output 0 and passes only the gathered tensor to SetOutputs. The operators that
// produced the other outputs stay in the graph.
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

namespace {

// Checks that the model has one 4-dimensional float input and a
// 4-dimensional float output 0 of at least two classes, `class_index`
// among them; returns the number of classes.
absl::StatusOr<int> CheckSegmentationModel(ModelEditor& editor,
                                           int class_index) {
  tflite::SubGraphT& g = editor.subgraph();
  // Exactly one input is required, but any number of outputs is allowed; only output 0 is checked.
  if (g.inputs.size() != 1 || g.outputs.empty()) {
    return absl::InvalidArgumentError(
        "The model must have one input and an output.");
  }
  if (!IsTensor(editor, g.inputs[0]) || !IsTensor(editor, g.outputs[0])) {
    return absl::InvalidArgumentError("Input or output is not a tensor.");
  }
  const tflite::TensorT& in = *g.tensors[g.inputs[0]];
  const tflite::TensorT& out = *g.tensors[g.outputs[0]];
  if (in.type != tflite::TensorType_FLOAT32 ||
      out.type != tflite::TensorType_FLOAT32 || in.shape.size() != 4 ||
      out.shape.size() != 4) {
    return absl::InvalidArgumentError(
        "The model must take and give 4-dimensional float tensors.");
  }
  // The class count is read from axis 3, the channel axis of an NHWC tensor.
  const int classes = out.shape[3];
  // At least two classes are required, because AdaptToPersonSegmenter needs another class to sum
  // over. A one-class output with class 0 fails with "Class 0 outside [0, 1)".
  if (class_index < 0 || class_index >= classes || classes < 2) {
    return absl::OutOfRangeError(
        absl::StrCat("Class ", class_index, " outside [0, ", classes, ")"));
  }
  return classes;
}

// Input: x in [0, 1] becomes x * 2 - 1 ahead of the existing operators.
void PrependUnitRangeInput(ModelEditor& editor) {
  // The caller must have checked that an input exists. A new tensor becomes the graph's input, and
  // the old input tensor turns into the output of the appended ADD. The operators that read the
  // old input are therefore left as they are. For example, x = 0, 0.5 and 1 map to -1, 0 and 1.
  tflite::SubGraphT& g = editor.subgraph();
  const int input = g.inputs[0];
  const std::string input_name = g.tensors[input]->name;
  const std::vector<int> input_shape = g.tensors[input]->shape;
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
  // Writing the result into the old input's index means none of the existing consumers needs
  // rewiring.
  editor.AddOperator(tflite::BuiltinOperator_ADD, {doubled, minus_one}, {input},
                     MakeOptions(tflite::AddOptionsT{}));
  // Moves the MUL and the ADD, in that order, ahead of the operators that were already there. With
  // 10 old operators, operators 10 and 11 become 0 and 1.
  std::rotate(g.operators.begin(), g.operators.begin() + first_new_op,
              g.operators.end());
  editor.SetInputs({image});
}

}  // namespace

absl::Status AdaptToPersonSegmenter(ModelEditor& editor, int class_index) {
  absl::StatusOr<int> classes = CheckSegmentationModel(editor, class_index);
  if (!classes.ok()) return classes.status();
  tflite::SubGraphT& g = editor.subgraph();
  // The index stays valid after PrependUnitRangeInput, which only adds tensors and reorders
  // operators.
  const int scores = g.outputs[0];
  PrependUnitRangeInput(editor);

  // Output: log p is the class's log-softmax; log(1 - p) is the log-sum-exp
  // of the other classes' log-softmax, shifted by their maximum so that it
  // stays finite where p rounds to 1. The log-softmax is spelled out and the
  // class is masked out by a large negative addend rather than cut off, so
  // that only operators every inference road runs are used.
  const std::vector<int> scores_shape = g.tensors[scores]->shape;
  const LogSumExp scores_lse =
      AppendLogSumExp(editor, scores, scores_shape, "scores");
  // shifted minus log_sum is scores minus their log-sum-exp, which is the log-softmax over the
  // classes.
  const int log_softmax =
      AppendFloatOp(editor, tflite::BuiltinOperator_SUB,
                    {scores_lse.shifted, scores_lse.log_sum}, "log_softmax",
                    scores_shape, MakeOptions(tflite::SubOptionsT{}));
  // log_softmax is a 4-dimensional float tensor, so the gather becomes a 1x1 convolution with one
  // output channel.
  absl::StatusOr<int> log_p =
      AppendGather(editor, log_softmax, {class_index}, "log_p");
  if (!log_p.ok()) return log_p.status();
  // With 3 classes and class 1, the mask is (0, -1e30, 0). The masked entry's exponential becomes
  // 0 after the max shift, because the max comes from another class; the two-class minimum makes
  // sure such a class exists.
  std::vector<float> mask(*classes, 0.0f);
  mask[class_index] = -1e30f;
  const int others_mask = editor.AddConstTensor(
      "others_mask", tflite::TensorType_FLOAT32, {*classes}, mask);
  const int log_others = AppendFloatOp(
      editor, tflite::BuiltinOperator_ADD, {log_softmax, others_mask},
      "log_others", scores_shape, MakeOptions(tflite::AddOptionsT{}));
  // max plus log_sum here is the log of the other classes' summed probabilities. For log-softmax
  // values (-0.1, -3, -4) and class 0: the max is -3 and the sum is 1 + 0.368 = 1.368, so log_q =
  // -3 + 0.313 = -2.687.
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
  // Channel 0 holds log(1 - p) and channel 1 holds log p, which is the channel the metadata's
  // layer_index 1 names.
  const int pair = AppendFloatOp(editor, tflite::BuiltinOperator_CONCATENATION,
                                 {log_q, *log_p}, "segmentation", pair_shape,
                                 MakeOptions(std::move(concat)));
  editor.SetOutputs({pair});

  // Metadata: one output layer, index 1 (the person channel), softmax.
  research::nubrix::api::fb::SegmenterMetadataT metadata;
  // The metadata is filled as an object-API table, then packed and finished into a standalone
  // flatbuffer.
  metadata.number_of_layers = 2;
  metadata.output_layers.emplace_back(/*reserved=*/0, /*activation=*/3,
                                      /*layer_index=*/1);
  metadata.layer_to_set_as_alpha = -1;
  flatbuffers::FlatBufferBuilder builder;
  research::nubrix::api::fb::FinishSegmenterMetadataBuffer(
      builder,
      research::nubrix::api::fb::SegmenterMetadata::Pack(builder, &metadata));
  // The packed bytes are added as a model buffer, and its index is recorded on the next line.
  const int metadata_buffer = editor.AddBuffer(absl::string_view(
      reinterpret_cast<const char*>(builder.GetBufferPointer()),
      builder.GetSize()));
  // Assignment replaces any metadata buffer list the model already had with this single entry.
  editor.model().metadata_buffer = {metadata_buffer};
  return absl::OkStatus();
}

// Uses the same checks and the same input rewrite as the segmenter. The output is the class's
// softmax probability in [0, 1], one channel wide, and it replaces every other output.
absl::Status AdaptToPersonMask(ModelEditor& editor, int class_index) {
  absl::StatusOr<int> classes = CheckSegmentationModel(editor, class_index);
  if (!classes.ok()) return classes.status();
  const int scores = editor.subgraph().outputs[0];
  PrependUnitRangeInput(editor);
  tflite::SoftmaxOptionsT softmax;
  // A beta of 1 makes this the plain softmax of the scores.
  softmax.beta = 1.0f;
  const int probabilities =
      AppendFloatOp(editor, tflite::BuiltinOperator_SOFTMAX, {scores},
                    "probabilities", editor.subgraph().tensors[scores]->shape,
                    MakeOptions(std::move(softmax)));
  absl::StatusOr<int> mask =
      AppendGather(editor, probabilities, {class_index}, "segmentation");
  if (!mask.ok()) return mask.status();
  editor.SetOutputs({*mask});
  return absl::OkStatus();
}

}  // namespace orvanta::model_tools

namespace orvanta::model_tools {
namespace {

// One prior layer of the slim face detector and the anchor stride that
// covers the same grid.
struct PriorLayer {
  // This is the grid of one head. Row and column counts times stride give the area the anchors
  // cover; for example, 30 x 8 = 240 and 40 x 8 = 320 for the first layer.
  int rows;
  int cols;
  int stride;
  // There is one anchor per entry, so the per-cell anchor counts are 3, 2, 2 and 3. That makes
  // 3600 + 600 + 160 + 60 = 4420 anchors in all.
  std::vector<float> min_sizes;  // pixels
};

const std::vector<PriorLayer>& FaceDetectorLayers() {
  // The table is built on the first call and never destroyed, so no static destructor runs.
  static const auto* layers = new std::vector<PriorLayer>{
      {30, 40, 8, {10, 16, 24}},
      {15, 20, 16, {32, 48}},
      {8, 10, 32, {64, 96}},
      {4, 5, 64, {128, 192, 256}},
  };
  return *layers;
}

// The only input size accepted, as [1, 240, 320, 3]; the box decoding and the prior sizes are
// scaled by these.
constexpr int kFaceInputWidth = 320;
constexpr int kFaceInputHeight = 240;

// The operator that writes `tensor`, or -1.
int Producer(const tflite::SubGraphT& g, int tensor) {
  // A linear scan that returns the first operator listing `tensor` among its outputs.
  for (size_t i = 0; i < g.operators.size(); ++i) {
    for (int out : g.operators[i]->outputs) {
      if (out == tensor) return static_cast<int>(i);
    }
  }
  return -1;
}

tflite::BuiltinOperator OpCode(ModelEditor& editor, int op) {
  // Takes the larger of the two opcode fields, so the code is found whichever of them the model's
  // writer filled.
  const tflite::OperatorCodeT& code =
      *editor.model()
           .operator_codes[editor.subgraph().operators[op]->opcode_index];
  return static_cast<tflite::BuiltinOperator>(
      std::max<int>(code.builtin_code, code.deprecated_builtin_code));
}

// The head tensors behind `output`: CONCATENATION (after an optional
// `last`) of RESHAPEs of them, in concatenation order.
absl::StatusOr<std::vector<int>> HeadTensors(ModelEditor& editor, int output,
                                             tflite::BuiltinOperator last) {
  const tflite::SubGraphT& g = editor.subgraph();
  // Walks backwards through the graph, following only each operator's first input past `last`. The
  // path is output ← optional `last` ← CONCATENATION ← RESHAPE ← head. Passing CONCATENATION as
  // `last` skips the extra step, as for the box output.
  int op = Producer(g, output);
  if (last != tflite::BuiltinOperator_CONCATENATION) {
    if (op < 0 || OpCode(editor, op) != last ||
        g.operators[op]->inputs.empty()) {
      return absl::InvalidArgumentError("Unexpected face detector outputs.");
    }
    op = Producer(g, g.operators[op]->inputs[0]);
  }
  if (op < 0 || OpCode(editor, op) != tflite::BuiltinOperator_CONCATENATION) {
    return absl::InvalidArgumentError("Unexpected face detector outputs.");
  }
  std::vector<int> heads;
  for (int input : g.operators[op]->inputs) {
    const int reshape = Producer(g, input);
    if (reshape < 0 ||
        OpCode(editor, reshape) != tflite::BuiltinOperator_RESHAPE ||
        g.operators[reshape]->inputs.empty() ||
        !IsTensor(editor, g.operators[reshape]->inputs[0])) {
      return absl::InvalidArgumentError("Unexpected face detector outputs.");
    }
    // Heads come out in concatenation order, which the caller matches to FaceDetectorLayers by
    // index.
    heads.push_back(g.operators[reshape]->inputs[0]);
  }
  return heads;
}

absl::Status CheckHead(ModelEditor& editor, int tensor, const PriorLayer& l,
                       int values) {
  const tflite::TensorT& t = *editor.subgraph().tensors[tensor];
  // For the first layer, a box head must be [1, 30, 40, 12] and a score head [1, 30, 40, 6].
  const std::vector<int> expected = {
      1, l.rows, l.cols, static_cast<int>(l.min_sizes.size()) * values};
  if (t.type != tflite::TensorType_FLOAT32 || t.shape != expected) {
    return absl::InvalidArgumentError(
        absl::StrCat("Face detector head \"", t.name,
                     "\" does not have the expected shape."));
  }
  return absl::OkStatus();
}

// A 1x1 convolution; `weights` is [out][in], row-major.
int AppendPointwiseConv(ModelEditor& editor, int source,
                        const std::vector<float>& weights,
                        const std::vector<float>& bias,
                        const std::string& name) {
  // `bias` sets the output width, and `weights` must hold out * in values. These values form a
  // {out, 1, 1, in} filter, which is TFLite's output-first CONV_2D layout.
  std::vector<int> shape = editor.subgraph().tensors[source]->shape;
  const int in = shape[3];
  const int out = static_cast<int>(bias.size());
  shape[3] = out;
  const int filter = editor.AddConstTensor(
      name + "/weights", tflite::TensorType_FLOAT32, {out, 1, 1, in}, weights);
  const int b = editor.AddConstTensor(name + "/bias",
                                      tflite::TensorType_FLOAT32, {out}, bias);
  tflite::Conv2DOptionsT conv;
  conv.padding = tflite::Padding_VALID;
  conv.stride_w = 1;
  conv.stride_h = 1;
  conv.dilation_w_factor = 1;
  conv.dilation_h_factor = 1;
  return AppendFloatOp(editor, tflite::BuiltinOperator_CONV_2D,
                       {source, filter, b}, name, std::move(shape),
                       MakeOptions(std::move(conv)));
}

// A RESHAPE to the constant `shape`.
int AppendReshape(ModelEditor& editor, int source, std::vector<int> shape,
                  const std::string& name) {
  // The target shape goes in twice: as a constant int32 second input and as the new_shape option.
  const int shape_tensor =
      editor.AddConstTensor(name + "/shape", tflite::TensorType_INT32,
                            {static_cast<int>(shape.size())},
                            std::vector<int32_t>(shape.begin(), shape.end()));
  tflite::ReshapeOptionsT reshape;
  reshape.new_shape = shape;
  return AppendFloatOp(editor, tflite::BuiltinOperator_RESHAPE,
                       {source, shape_tensor}, name, std::move(shape),
                       MakeOptions(std::move(reshape)));
}

int AppendConcatenation(ModelEditor& editor, std::vector<int> sources, int axis,
                        const std::string& name) {
  // The other axes are taken from the first source, and the concatenated axis is summed. For the
  // final boxes, that gives 3600 + 600 + 160 + 60 = 4420 rows.
  std::vector<int> shape = editor.subgraph().tensors[sources[0]]->shape;
  shape[axis] = 0;
  for (int s : sources)
    shape[axis] += editor.subgraph().tensors[s]->shape[axis];
  tflite::ConcatenationOptionsT concat;
  concat.axis = axis;
  return AppendFloatOp(editor, tflite::BuiltinOperator_CONCATENATION,
                       std::move(sources), name, std::move(shape),
                       MakeOptions(std::move(concat)));
}

// Boxes of one layer, [1, rows * cols * anchors, 4], from its regression
// head [1, rows, cols, 4 * anchors] holding (x, y, log w, log h) per anchor.
int AppendLayerBoxes(ModelEditor& editor, int head, const PriorLayer& l,
                     const std::string& name) {
  // Head channels 4a to 4a + 3 belong to anchor a. Both convolutions write 2 * anchors channels,
  // in pairs 2a and 2a + 1.
  const int anchors = static_cast<int>(l.min_sizes.size());
  const int in = 4 * anchors;
  const float w_in = kFaceInputWidth;
  const float h_in = kFaceInputHeight;
  std::vector<float> xy_weights(2 * anchors * in, 0.0f);
  std::vector<float> wh_weights(2 * anchors * in, 0.0f);
  std::vector<float> wh_bias(2 * anchors);
  for (int a = 0; a < anchors; ++a) {
    // Prior sizes are clamped to the input. For 256 pixels, pw = 0.8 and ph = min(1, 256 / 240) =
    // 1, so the height prior is 240 pixels.
    const float pw = std::min(1.0f, l.min_sizes[a] / w_in);
    const float ph = std::min(1.0f, l.min_sizes[a] / h_in);
    // centre = reg * 0.1 * prior size + prior centre, in input pixels.
    xy_weights[(2 * a) * in + 4 * a] = 0.1f * pw * w_in;
    xy_weights[(2 * a + 1) * in + 4 * a + 1] = 0.1f * ph * h_in;
    // size = exp(reg * 0.2) * prior size = exp(reg * 0.2 + log prior size).
    wh_weights[(2 * a) * in + 4 * a + 2] = 0.2f;
    wh_weights[(2 * a + 1) * in + 4 * a + 3] = 0.2f;
    wh_bias[2 * a] = std::log(pw * w_in);
    wh_bias[2 * a + 1] = std::log(ph * h_in);
  }
  // Prior centre minus anchor centre, per cell and anchor.
  std::vector<float> offsets;
  // Offsets are laid out by row, then column, then anchor, then (x, y), which is the NHWC order of
  // the [1, rows, cols, 2 * anchors] sum. Adding them leaves the box centre minus the stride-grid
  // anchor centre. On layer 2, row 0 gives 0.0625 * 240 - 16 = -1.
  for (int r = 0; r < l.rows; ++r) {
    for (int c = 0; c < l.cols; ++c) {
      const float px = std::min(1.0f, (c + 0.5f) / l.cols);
      const float py = std::min(1.0f, (r + 0.5f) / l.rows);
      for (int a = 0; a < anchors; ++a) {
        offsets.push_back(px * w_in - (c + 0.5f) * l.stride);
        offsets.push_back(py * h_in - (r + 0.5f) * l.stride);
      }
    }
  }
  // The xy convolution gets a zero bias; all the constant terms arrive through the offset tensor
  // instead.
  const int xy_scaled = AppendPointwiseConv(
      editor, head, xy_weights, std::vector<float>(2 * anchors, 0.0f),
      name + "/xy_scaled");
  const int offset_tensor =
      editor.AddConstTensor(name + "/xy_offsets", tflite::TensorType_FLOAT32,
                            {1, l.rows, l.cols, 2 * anchors}, offsets);
  const int xy = AppendFloatOp(editor, tflite::BuiltinOperator_ADD,
                               {xy_scaled, offset_tensor}, name + "/xy",
                               {1, l.rows, l.cols, 2 * anchors},
                               MakeOptions(tflite::AddOptionsT{}));
  // The bias adds the log prior size, so EXP yields the width and height in input pixels.
  const int log_wh =
      AppendPointwiseConv(editor, head, wh_weights, wh_bias, name + "/log_wh");
  const int wh = AppendFloatOp(editor, tflite::BuiltinOperator_EXP, {log_wh},
                               name + "/wh", {1, l.rows, l.cols, 2 * anchors},
                               MakeOptions(tflite::ExpOptionsT{}));
  const int rows = l.rows * l.cols * anchors;
  // Each anchor's pair of channels becomes one row, ordered by cell and then by anchor. The same
  // order holds for the score rows.
  const int xy_rows =
      AppendReshape(editor, xy, {1, rows, 2}, name + "/xy_rows");
  const int wh_rows =
      AppendReshape(editor, wh, {1, rows, 2}, name + "/wh_rows");
  // Concatenating on axis 2 makes each row (x, y, w, h).
  return AppendConcatenation(editor, {xy_rows, wh_rows}, 2, name);
}

// Scores of one layer, [1, rows * cols * anchors, 1]: face minus background
// logit, from its classification head [1, rows, cols, 2 * anchors].
int AppendLayerScores(ModelEditor& editor, int head, const PriorLayer& l,
                      const std::string& name) {
  const int anchors = static_cast<int>(l.min_sizes.size());
  const int in = 2 * anchors;
  std::vector<float> weights(anchors * in, 0.0f);
  // Head channels 2a and 2a + 1 are anchor a's background and face logits. The weights -1 and 1
  // give their difference, whose sigmoid equals the two-class softmax's face probability.
  for (int a = 0; a < anchors; ++a) {
    weights[a * in + 2 * a] = -1.0f;
    weights[a * in + 2 * a + 1] = 1.0f;
  }
  const int logits =
      AppendPointwiseConv(editor, head, weights,
                          std::vector<float>(anchors, 0.0f), name + "/logit");
  // One score per anchor row; for the first layer the result is [1, 3600, 1].
  return AppendReshape(editor, logits, {1, l.rows * l.cols * anchors, 1}, name);
}

// Drops the operators whose results no output needs.
void RemoveDeadOperators(tflite::SubGraphT& g) {
  // A single backward sweep works only if every operator comes after the producers of its inputs.
  // Only operators are dropped; tensors and buffers stay in place.
  std::vector<bool> needed_tensor(g.tensors.size(), false);
  for (int out : g.outputs) needed_tensor[out] = true;
  std::vector<bool> keep(g.operators.size(), false);
  for (int i = static_cast<int>(g.operators.size()) - 1; i >= 0; --i) {
    for (int out : g.operators[i]->outputs) {
      // An operator is kept if any of its outputs is needed; a kept operator then marks all of its
      // inputs as needed, skipping -1.
      if (out >= 0 && needed_tensor[out]) keep[i] = true;
    }
    if (!keep[i]) continue;
    for (int in : g.operators[i]->inputs) {
      if (in >= 0) needed_tensor[in] = true;
    }
  }
  std::vector<std::unique_ptr<tflite::OperatorT>> kept;
  for (size_t i = 0; i < g.operators.size(); ++i) {
    // The kept operators keep their relative order.
    if (keep[i]) kept.push_back(std::move(g.operators[i]));
  }
  g.operators = std::move(kept);
}

}  // namespace

// Checks the input and the two outputs, traces the box and score heads, and appends decoding for
// each layer. It then makes the concatenated boxes and scores the only outputs, drops the
// operators that fed the old outputs, and attaches metadata.
absl::Status AdaptToFaceDetector(ModelEditor& editor) {
  tflite::SubGraphT& g = editor.subgraph();
  if (g.inputs.size() != 1 || g.outputs.size() != 2 ||
      !IsTensor(editor, g.inputs[0]) || !IsTensor(editor, g.outputs[0]) ||
      !IsTensor(editor, g.outputs[1])) {
    return absl::InvalidArgumentError(
        "The face detector must have one input and two outputs.");
  }
  const tflite::TensorT& input = *g.tensors[g.inputs[0]];
  if (input.type != tflite::TensorType_FLOAT32 ||
      input.shape !=
          std::vector<int>{1, kFaceInputHeight, kFaceInputWidth, 3}) {
    return absl::InvalidArgumentError(
        "The face detector must take a float [1, 240, 320, 3] input.");
  }
  absl::StatusOr<std::vector<int>> box_heads =
      HeadTensors(editor, g.outputs[0], tflite::BuiltinOperator_CONCATENATION);
  if (!box_heads.ok()) return box_heads.status();
  absl::StatusOr<std::vector<int>> score_heads =
      HeadTensors(editor, g.outputs[1], tflite::BuiltinOperator_SOFTMAX);
  if (!score_heads.ok()) return score_heads.status();
  const std::vector<PriorLayer>& layers = FaceDetectorLayers();
  if (box_heads->size() != layers.size() ||
      score_heads->size() != layers.size()) {
    return absl::InvalidArgumentError(
        "The face detector must have four prior layers.");
  }
  std::vector<int> boxes;
  std::vector<int> scores;
  for (size_t i = 0; i < layers.size(); ++i) {
    // Every layer has a different grid, so a head list in the wrong order fails this shape check.
    if (auto s = CheckHead(editor, (*box_heads)[i], layers[i], 4); !s.ok()) {
      return s;
    }
    if (auto s = CheckHead(editor, (*score_heads)[i], layers[i], 2); !s.ok()) {
      return s;
    }
    boxes.push_back(AppendLayerBoxes(editor, (*box_heads)[i], layers[i],
                                     absl::StrCat("boxes_", i)));
    scores.push_back(AppendLayerScores(editor, (*score_heads)[i], layers[i],
                                       absl::StrCat("scores_", i)));
  }
  // The outputs become boxes [1, 4420, 4] and scores [1, 4420, 1].
  editor.SetOutputs({AppendConcatenation(editor, boxes, 1, "boxes"),
                     AppendConcatenation(editor, scores, 1, "scores")});
  // The old softmax, concatenations and reshapes no longer feed any output, so they are removed
  // here.
  RemoveDeadOperators(editor.subgraph());
  // The batch is fixed at 1: a shape signature with a run-time batch would
  // make the GPU engine refuse the tensors.
  for (const auto& tensor : editor.subgraph().tensors) {
    tensor->shape_signature.clear();
  }

  namespace fb = research::nubrix::api::fb;
  fb::FaceDetectorMetadataT metadata;
  metadata.num_keypoints = 0;
  metadata.score_threshold = 0.6f;
  metadata.nms_iou_threshold = 0.3f;
  metadata.input_spec = std::make_unique<fb::FlaxonFaceInputSpecT>();
  // (x - 127) / 128 for x in [0, 255].
  metadata.input_spec->range_min = -127.0f / 128.0f;
  metadata.input_spec->range_max = 1.0f;
  metadata.output_spec = std::make_unique<fb::FlaxonFaceOutputSpecT>();
  metadata.output_spec->v1_spec =
      std::make_unique<fb::FlaxonFaceOutputSpecV1T>();
  // Strides and anchor counts go in layer order: strides 8, 16, 32 and 64, with 3, 2, 2 and 3
  // anchors.
  for (const PriorLayer& l : layers) {
    metadata.output_spec->v1_spec->strides.push_back(l.stride);
    metadata.output_spec->v1_spec->num_anchors.push_back(
        static_cast<int>(l.min_sizes.size()));
  }
  flatbuffers::FlatBufferBuilder builder;
  fb::FinishFaceDetectorMetadataBuffer(
      builder, fb::FaceDetectorMetadata::Pack(builder, &metadata));
  const int metadata_buffer = editor.AddBuffer(absl::string_view(
      reinterpret_cast<const char*>(builder.GetBufferPointer()),
      builder.GetSize()));
  // Assignment replaces any earlier metadata buffer list with this single buffer.
  editor.model().metadata_buffer = {metadata_buffer};
  return absl::OkStatus();
}

}  // namespace orvanta::model_tools
