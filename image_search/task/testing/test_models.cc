/*
 * Builds a serialized test classifier model in memory from a ClassifierModelSpec. The graph is an
 * image input, a per-channel MEAN over height and width, a FULLY_CONNECTED layer, and a RESHAPE
 * only when an output shape is given. Quantized specs use uint8 tensors with fixed scales, with
 * weights and biases rounded to those scales. Metadata JSON, if present, is converted and attached
 * before the associated files are added and the model is serialized.
 */
#include "image_search/task/testing/test_models.h"

#include <cmath>
#include <cstdint>

#include "compat/log/check.h"
#include "compat/tflite/schema/schema_generated.h"
#include "image_search/task/metadata/metadata_json.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace tflite::task::testing {

using ::orvanta::model_tools::ModelEditor;

std::string BuildClassifierModel(const ClassifierModelSpec& spec) {
  // The class count comes from the bias length; the weights are padded or cut to n x 3 to match.
  const int n = static_cast<int>(spec.bias.size());
  ModelEditor m;
  const tflite::TensorType type =
      spec.quantized ? tflite::TensorType_UINT8 : tflite::TensorType_FLOAT32;
  const int input =
      m.AddTensor("image", type, {1, spec.height, spec.width, 3});
  if (!spec.input_signature.empty()) {
    // shape_signature lets a test declare dynamic dimensions such as -1 while the stored shape
    // stays fixed.
    m.subgraph().tensors[input]->shape_signature = spec.input_signature;
  }
  const int axes = m.AddConstTensor("axes", tflite::TensorType_INT32, {2},
                                    std::vector<int32_t>{1, 2});
  const int mean = m.AddTensor("mean", type, {1, 3});
  constexpr float kInputScale = 1.0f / 128;
  constexpr float kWeightScale = 1.0f / 64;
  int weights, bias;
  std::vector<float> w = spec.weights;
  // Missing weights are filled with zeros, so an empty weight list gives scores equal to the
  // biases.
  w.resize(static_cast<size_t>(n) * 3, 0.0f);
  if (spec.quantized) {
    m.SetQuantization(input, {kInputScale}, {128});
    m.SetQuantization(mean, {kInputScale}, {128});
    std::vector<uint8_t> qw;
    // Weights are stored as round(v * 64) + 128: weight 0.5 becomes 160, and weight -0.25 becomes
    // 112.
    for (float v : w) qw.push_back(static_cast<uint8_t>(std::lround(v / kWeightScale) + 128));
    weights = m.AddConstTensor("weights", tflite::TensorType_UINT8, {n, 3}, qw);
    m.SetQuantization(weights, {kWeightScale}, {128});
    std::vector<int32_t> qb;
    for (float v : spec.bias) {
      // Bias uses the product scale 1/8192 with zero point 0, so a bias of 0.25 is stored as 2048.
      qb.push_back(static_cast<int32_t>(std::lround(v / (kInputScale * kWeightScale))));
    }
    bias = m.AddConstTensor("bias", tflite::TensorType_INT32, {n}, qb);
    m.SetQuantization(bias, {kInputScale * kWeightScale}, {0});
  } else {
    weights = m.AddConstTensor("weights", tflite::TensorType_FLOAT32, {n, 3}, w);
    bias = m.AddConstTensor("bias", tflite::TensorType_FLOAT32, {n}, spec.bias);
  }
  const bool reshape = !spec.output_shape.empty();
  // With a reshape, the fully connected result gets the internal name "scores" and the requested
  // output name moves to the reshaped tensor.
  const int scores = m.AddTensor(reshape ? "scores" : spec.output_name, type, {1, n});
  if (spec.quantized) {
    m.SetQuantization(scores, {spec.output_scale}, {spec.output_zero_point});
  }
  m.AddOperator(tflite::BuiltinOperator_MEAN, {input, axes}, {mean});
  tflite::BuiltinOptionsUnion fc_options;
  fc_options.Set(tflite::FullyConnectedOptionsT());
  m.AddOperator(tflite::BuiltinOperator_FULLY_CONNECTED,
                {mean, weights, bias}, {scores}, std::move(fc_options));
  int output = scores;
  if (reshape) {
    output = m.AddTensor(spec.output_name, type, spec.output_shape);
    if (spec.quantized) {
      m.SetQuantization(output, {spec.output_scale}, {spec.output_zero_point});
    }
    const int shape = m.AddConstTensor(
        "shape", tflite::TensorType_INT32,
        {static_cast<int>(spec.output_shape.size())}, spec.output_shape);
    tflite::BuiltinOptionsUnion reshape_options;
    tflite::ReshapeOptionsT r;
    r.new_shape = spec.output_shape;
    reshape_options.Set(r);
    m.AddOperator(tflite::BuiltinOperator_RESHAPE, {scores, shape}, {output},
                  std::move(reshape_options));
  }
  m.SetInputs({input});
  m.SetOutputs({output});
  if (!spec.metadata_json.empty()) {
    auto metadata = ::orvanta::model_tools::MetadataFromJson(spec.metadata_json);
    // Invalid metadata JSON aborts the test binary instead of producing a model.
    CHECK_OK(metadata.status());
    m.SetMetadata("TFLITE_METADATA", *metadata);
  }
  m.SetAssociatedFiles(spec.associated_files);
  return m.Serialize();
}

}  // namespace tflite::task::testing
