#include "tools/stand_in_models.h"

#include <string>
#include <utility>
#include <vector>

namespace orvanta::model_tools {
namespace {

constexpr int kInputHeight = 144;
constexpr int kInputWidth = 256;
constexpr int kChannels = 3;
constexpr int kKernel = 2;

// One CONV_2D (2 x 2, stride 2, valid padding) from the input image to a
// [1, 72, 128, bias.size()] output. With `follow`, output channel o is the
// block mean of input channel o, else the weights are zero and the output
// is the bias.
ModelEditor MakeStandIn(const std::string& output_name,
                        const std::vector<float>& bias, bool follow) {
  const int out_channels = static_cast<int>(bias.size());
  std::vector<float> weights(out_channels * kKernel * kKernel * kChannels,
                             0.0f);
  if (follow) {
    for (int o = 0; o < out_channels; ++o) {
      for (int k = 0; k < kKernel * kKernel; ++k) {
        // OHWI layout: input channel o of tap k.
        weights[(o * kKernel * kKernel + k) * kChannels + o] =
            1.0f / (kKernel * kKernel);
      }
    }
  }
  ModelEditor editor;
  const int input = editor.AddTensor("image", tflite::TensorType_FLOAT32,
                                     {1, kInputHeight, kInputWidth, kChannels});
  const int filter = editor.AddConstTensor(
      "weights", tflite::TensorType_FLOAT32,
      {out_channels, kKernel, kKernel, kChannels}, weights);
  const int bias_tensor = editor.AddConstTensor(
      "bias", tflite::TensorType_FLOAT32, {out_channels},
      follow ? std::vector<float>(out_channels, 0.0f) : bias);
  const int output = editor.AddTensor(
      output_name, tflite::TensorType_FLOAT32,
      {1, kInputHeight / kKernel, kInputWidth / kKernel, out_channels});
  tflite::Conv2DOptionsT conv;
  conv.padding = tflite::Padding_VALID;
  conv.stride_w = kKernel;
  conv.stride_h = kKernel;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(conv));
  editor.AddOperator(tflite::BuiltinOperator_CONV_2D,
                     {input, filter, bias_tensor}, {output},
                     std::move(options));
  editor.SetInputs({input});
  editor.SetOutputs({output});
  return editor;
}

}  // namespace

ModelEditor MakeNormalsStandIn(StandInOutput output) {
  return MakeStandIn("normals", {0.5f, 0.5f, 1.0f},
                     output == StandInOutput::kFollowsInput);
}

ModelEditor MakeAlbedoStandIn(StandInOutput output) {
  return MakeStandIn("albedo", {1.0f}, output == StandInOutput::kFollowsInput);
}

}  // namespace orvanta::model_tools
