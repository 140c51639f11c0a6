#include "tools/stand_in_models.h"

#include <string>
#include <utility>
#include <vector>

namespace orvanta::model_tools {
namespace {

// One CONV_2D (k x k, stride k, valid padding) from a [1, h, w, 3] input to
// a [1, h / k, w / k, C] output.
struct Geometry {
  int input_height;
  int input_width;
  int kernel;
};

constexpr int kChannels = 3;
constexpr Geometry kRelightingGeometry = {144, 256, 2};
constexpr Geometry kLightGeometry = {256, 256, 8};

// With `follow`, output channel o is `scale` times the block mean of input
// channel o, else the weights are zero and the output is the bias.
ModelEditor MakeStandIn(const Geometry& geometry, const std::string& input_name,
                        const std::string& output_name,
                        const std::vector<float>& bias, bool follow,
                        float scale = 1.0f) {
  const int out_channels = static_cast<int>(bias.size());
  const int taps = geometry.kernel * geometry.kernel;
  std::vector<float> weights(out_channels * taps * kChannels, 0.0f);
  if (follow) {
    for (int o = 0; o < out_channels; ++o) {
      for (int k = 0; k < taps; ++k) {
        // OHWI layout: input channel o of tap k.
        weights[(o * taps + k) * kChannels + o] = scale / taps;
      }
    }
  }
  ModelEditor editor;
  const int input = editor.AddTensor(
      input_name, tflite::TensorType_FLOAT32,
      {1, geometry.input_height, geometry.input_width, kChannels});
  const int filter = editor.AddConstTensor(
      "weights", tflite::TensorType_FLOAT32,
      {out_channels, geometry.kernel, geometry.kernel, kChannels}, weights);
  const int bias_tensor = editor.AddConstTensor(
      "bias", tflite::TensorType_FLOAT32, {out_channels},
      follow ? std::vector<float>(out_channels, 0.0f) : bias);
  const int output =
      editor.AddTensor(output_name, tflite::TensorType_FLOAT32,
                       {1, geometry.input_height / geometry.kernel,
                        geometry.input_width / geometry.kernel, out_channels});
  tflite::Conv2DOptionsT conv;
  conv.padding = tflite::Padding_VALID;
  conv.stride_w = geometry.kernel;
  conv.stride_h = geometry.kernel;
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
  return MakeStandIn(kRelightingGeometry, "image", "normals",
                     {0.5f, 0.5f, 1.0f},
                     output == StandInOutput::kFollowsInput);
}

ModelEditor MakeAlbedoStandIn(StandInOutput output) {
  return MakeStandIn(kRelightingGeometry, "image", "albedo", {1.0f},
                     output == StandInOutput::kFollowsInput);
}

ModelEditor MakeLightStandIn() {
  return MakeStandIn(kLightGeometry, "face", "log_radiance", {0.0f, 0.0f, 0.0f},
                     /*follow=*/true, /*scale=*/4.0f);
}

}  // namespace orvanta::model_tools
