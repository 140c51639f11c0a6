/*
 * Builds small TensorFlow Lite models through ModelEditor to take the place of larger networks. A
 * shared builder emits one strided CONV_2D whose weights either copy a scaled block mean of an
 * input channel into each output channel, or are zero so that the bias alone sets the output. The
 * normals, albedo and light builders only pick the geometry, names, bias and scale for it. The
 * classifier builder instead reads an existing model's single input and output tensors and
 * rebuilds them with the same name, type, shape and quantization. Between them it puts an
 * AVERAGE_POOL_2D and then a FULLY_CONNECTED operator, and it copies every metadata entry across.
 */
#include "relighting/stand_in_models.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/schema/schema_generated.h"

namespace orvanta::model_tools {
namespace {

// One CONV_2D (k x k, stride k, valid padding) from a [1, h, w, 3] input to
// a [1, h / k, w / k, C] output.
struct Geometry {
  // Rows and columns of the NHWC input; with VALID padding and a stride equal to the kernel, the
  // output has floor(height / kernel) rows, so a remainder below the kernel is dropped.
  int input_height;
  int input_width;
  // Side of the square block each output pixel averages, and also the stride, so blocks never
  // overlap.
  int kernel;
};

constexpr int kChannels = 3;
// 144 x 256 in 2 x 2 blocks gives a 72 x 128 output.
constexpr Geometry kRelightingGeometry = {144, 256, 2};
// 256 x 256 in 8 x 8 blocks gives a 32 x 32 probe.
constexpr Geometry kLightGeometry = {256, 256, 8};

// With `follow`, output channel o is `scale` times the block mean of input
// channel o, else the weights are zero and the output is the bias.
ModelEditor MakeStandIn(const Geometry& geometry, const std::string& input_name,
                        const std::string& output_name,
                        const std::vector<float>& bias, bool follow,
                        float scale = 1.0f) {
  // The bias length sets the output channel count even when `follow` replaces its values, so a
  // caller passing `follow` supplies a bias only for its length.
  const int out_channels = static_cast<int>(bias.size());
  const int taps = geometry.kernel * geometry.kernel;
  // OHWI filter of out_channels x kernel x kernel x 3 values, left at zero unless `follow` sets
  // them.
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
  // AddTensor and AddConstTensor return tensor indices that the operator and the graph inputs and
  // outputs refer to.
  const int input = editor.AddTensor(
      input_name, tflite::TensorType_FLOAT32,
      {1, geometry.input_height, geometry.input_width, kChannels});
  const int filter = editor.AddConstTensor(
      "weights", tflite::TensorType_FLOAT32,
      {out_channels, geometry.kernel, geometry.kernel, kChannels}, weights);
  // With `follow` the bias is zero so only the weighted block mean shows; otherwise the weights
  // are zero and every output pixel equals `bias`, e.g. (0.5, 0.5, 1.0) for normals.
  const int bias_tensor = editor.AddConstTensor(
      "bias", tflite::TensorType_FLOAT32, {out_channels},
      follow ? std::vector<float>(out_channels, 0.0f) : bias);
  const int output =
      editor.AddTensor(output_name, tflite::TensorType_FLOAT32,
                       {1, geometry.input_height / geometry.kernel,
                        geometry.input_width / geometry.kernel, out_channels});
  // A stride equal to the kernel with VALID padding makes the blocks tile the image without
  // padding.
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

// Three output channels: constant (0.5, 0.5, 1.0), or each channel the 2 x 2 mean of the same
// input channel.
ModelEditor MakeNormalsStandIn(StandInOutput output) {
  return MakeStandIn(kRelightingGeometry, "image", "normals",
                     {0.5f, 0.5f, 1.0f},
                     output == StandInOutput::kFollowsInput);
}

// One output channel, so following the input copies only input channel 0.
ModelEditor MakeAlbedoStandIn(StandInOutput output) {
  return MakeStandIn(kRelightingGeometry, "image", "albedo", {1.0f},
                     output == StandInOutput::kFollowsInput);
}

// Always follows the input; the bias only fixes three output channels.
ModelEditor MakeLightStandIn() {
  return MakeStandIn(kLightGeometry, "face", "log_radiance", {0.0f, 0.0f, 0.0f},
                     /*follow=*/true, /*scale=*/4.0f);
}

// Only reads `real`'s subgraph and metadata; a tensor layout other than the expected classifier
// returns InvalidArgument before anything is built.
absl::StatusOr<ModelEditor> MakeClassifierStandIn(ModelEditor& real) {
  const tflite::SubGraphT& g = real.subgraph();
  if (g.inputs.size() != 1 || g.outputs.size() != 1) {
    return absl::InvalidArgumentError(
        "The classifier must have one input and one output.");
  }
  const tflite::TensorT& in = *g.tensors[g.inputs[0]];
  const tflite::TensorT& out = *g.tensors[g.outputs[0]];
  // uint8 means quantized; the check below then needs exactly one scale on both input and output,
  // while float needs no quantization.
  const bool quantized = in.type == tflite::TensorType_UINT8;
  if ((!quantized && in.type != tflite::TensorType_FLOAT32) ||
      out.type != in.type || in.shape.size() != 4 || in.shape[0] != 1 ||
      in.shape[3] != kChannels || out.shape.size() != 2 || out.shape[0] != 1 ||
      (quantized &&
       (in.quantization == nullptr || in.quantization->scale.size() != 1 ||
        out.quantization == nullptr || out.quantization->scale.size() != 1))) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Not a [1, H, W, 3] to [1, N] classifier (uint8 quantized per tensor, "
        "or float): input ",
        in.name, ", output ", out.name, "."));
  }
  // N, the class count, from the [1, N] output.
  const int classes = out.shape[1];
  // Class k weighs the channel means by a fixed pattern in [-1, 1] with a
  // small bias, so that different colours raise different classes.
  std::vector<float> weights;
  std::vector<float> bias;
  for (int k = 0; k < classes; ++k) {
    for (int c = 0; c < kChannels; ++c) {
      // (k * 7 + c * 3) % 9 lies in 0..8, so the weight is a multiple of 0.25 from -1 to 1; e.g.
      // class 1, channel 0 gives 7 - 4 = 3, weight 0.75.
      weights.push_back(static_cast<float>((k * 7 + c * 3) % 9 - 4) / 4.0f);
    }
    // Bias from -0.25 to 0.25 in steps of 0.125; class 0 gets -0.25.
    bias.push_back(static_cast<float>(k % 5 - 2) / 8.0f);
  }

  ModelEditor editor;
  const int input = editor.AddTensor(in.name, in.type, in.shape);
  // One average over the whole image: TensorFlow Lite pools far faster than
  // it reduces with MEAN.
  const int mean = editor.AddTensor("mean", in.type, {1, 1, 1, kChannels});
  const int output = editor.AddTensor(out.name, out.type, out.shape);
  int weights_tensor;
  int bias_tensor;
  if (quantized) {
    const float input_scale = in.quantization->scale[0];
    // A missing zero point is taken as 0.
    const int64_t input_zero = in.quantization->zero_point.empty()
                                   ? 0
                                   : in.quantization->zero_point[0];
    editor.SetQuantization(input, {input_scale}, {input_zero});
    // An average of uint8 values stays within their range, so the pooled tensor reuses the input's
    // scale and zero point.
    editor.SetQuantization(mean, {input_scale}, {input_zero});
    // The output keeps the real model's quantization so that callers see the same tensor.
    editor.SetQuantization(output, out.quantization->scale,
                           out.quantization->zero_point);
    // Scale 1/64 with zero point 128 maps [-1, 1] to 64..192, e.g. 0.75 to 48 + 128 = 176, inside
    // uint8.
    constexpr float kWeightScale = 1.0f / 64;
    std::vector<uint8_t> q_weights;
    for (float w : weights) {
      q_weights.push_back(
          static_cast<uint8_t>(std::lround(w / kWeightScale) + 128));
    }
    weights_tensor = editor.AddConstTensor("weights", tflite::TensorType_UINT8,
                                           {classes, kChannels}, q_weights);
    editor.SetQuantization(weights_tensor, {kWeightScale}, {128});
    // The int32 bias uses input scale times weight scale, the scale of the fully connected
    // accumulator; e.g. an input scale of 1/128 gives 1/8192, and a bias of -0.25 becomes -2048.
    const float bias_scale = input_scale * kWeightScale;
    std::vector<int32_t> q_bias;
    for (float b : bias) {
      q_bias.push_back(static_cast<int32_t>(std::lround(b / bias_scale)));
    }
    bias_tensor = editor.AddConstTensor("bias", tflite::TensorType_INT32,
                                        {classes}, q_bias);
    editor.SetQuantization(bias_tensor, {bias_scale}, {0});
  } else {
    weights_tensor = editor.AddConstTensor(
        "weights", tflite::TensorType_FLOAT32, {classes, kChannels}, weights);
    bias_tensor = editor.AddConstTensor("bias", tflite::TensorType_FLOAT32,
                                        {classes}, bias);
  }
  tflite::Pool2DOptionsT pool;
  pool.padding = tflite::Padding_VALID;
  // The window and stride span the whole H x W image, so VALID padding yields one pooled pixel per
  // channel.
  pool.filter_height = pool.stride_h = in.shape[1];
  pool.filter_width = pool.stride_w = in.shape[2];
  tflite::BuiltinOptionsUnion pool_options;
  pool_options.Set(std::move(pool));
  editor.AddOperator(tflite::BuiltinOperator_AVERAGE_POOL_2D, {input}, {mean},
                     std::move(pool_options));
  // The fully connected layer takes the [1, 1, 1, 3] average as [1, 3].
  tflite::BuiltinOptionsUnion fc_options;
  fc_options.Set(tflite::FullyConnectedOptionsT());
  // Weights are [classes, 3], so the output is [1, classes], matching `out.shape`.
  editor.AddOperator(tflite::BuiltinOperator_FULLY_CONNECTED,
                     {mean, weights_tensor, bias_tensor}, {output},
                     std::move(fc_options));
  editor.SetInputs({input});
  editor.SetOutputs({output});
  // Copies each metadata entry by name, together with its buffer's bytes, into the new model.
  for (const std::unique_ptr<tflite::MetadataT>& entry :
       real.model().metadata) {
    // A buffer index outside the buffer list fails the whole call rather than being skipped.
    if (entry->buffer >= real.model().buffers.size()) {
      return absl::InvalidArgumentError(
          absl::StrCat("Metadata ", entry->name, " names no buffer."));
    }
    const std::vector<uint8_t>& data =
        real.model().buffers[entry->buffer]->data;
    editor.SetMetadata(
        entry->name,
        absl::string_view(reinterpret_cast<const char*>(data.data()),
                          data.size()));
  }
  return editor;
}

}  // namespace orvanta::model_tools
