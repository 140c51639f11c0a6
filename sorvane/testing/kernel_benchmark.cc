// GMAC/s of the GPU engine's kernels on the Vulkan device beside the
// runtime's XNNPACK delegate on the CPU, shape by shape in one run:
//   sorvane_testing_kernel_benchmark --family=fully_connected
//   sorvane_testing_kernel_benchmark --family=conv_constants [--runs=20]
//   sorvane_testing_kernel_benchmark --family=conv
//   sorvane_testing_kernel_benchmark --family=conv_ceiling (the 3x3 conv
//     shape in hand-picked blockings and storages, F32 only after the
//     first; the best is the ceiling the chosen kernel is given against)
//   sorvane_testing_kernel_benchmark --family=elementwise (GB/s)
//   sorvane_testing_kernel_benchmark --family=depthwise
//   sorvane_testing_kernel_benchmark --family=transposed
//   sorvane_testing_kernel_benchmark --family=winograd
//   sorvane_testing_kernel_benchmark --family=window (GB/s)
//   sorvane_testing_kernel_benchmark --family=movement (GB/s)
//   sorvane_testing_kernel_benchmark --family=special
//   sorvane_testing_kernel_benchmark --family=custom (ms beside the CPU
//     kernels; the xnnpack rows run them, the delegate takes none)
//   sorvane_testing_kernel_benchmark --family=fusion (GB/s, fused and not)
// Each figure is the median of --runs dispatches (or invocations) after
// three warm-ups; "cpu ms" is the process's CPU time per run, every thread's
// (a software GPU's work included), which depends little on what else the
// machine runs. The kernel road's outputs are checked against the CPU
// reference first; a row that fails is marked and the program exits 1 (a
// kernel that refuses the shape is only marked).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/schema/schema_generated.h"
#include "flatbuffers/flexbuffers.h"
#include "operations/cpu/registrations.h"
#include "sorvane/testing/depthwise_kernel_makers.h"
#include "sorvane/testing/inference_timing.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::model_tools::ModelEditor;

struct Shape {
  std::string label;
  std::string model;
  int64_t macs = 0;
  // Bytes read and written by a float32 run; when set, the last column is
  // GB/s instead of GMAC/s.
  int64_t bytes = 0;
  // Classifies the GPU by this name (a vendor branch); empty: the device's.
  std::string device_name;
  TensorStorageType storage = TensorStorageType::TEXTURE_2D;
  // Makers used instead of the registered ones (a kernel forced).
  std::map<std::string, KernelMaker> makers;
  // The pattern pass may fuse special kernels (model hint 4).
  bool special_kernels = false;
  // Values of the model's inputs by position, instead of random ones.
  std::map<int, std::vector<float>> inputs;
  // Off: every node of a fusable chain runs as its own kernel.
  bool fused_patterns = true;
  // Another form of the shape before it: the engine's F32 row only.
  bool variant = false;
};

std::vector<float> Ramp(int64_t count, float scale) {
  std::vector<float> values(count);
  for (int64_t i = 0; i < count; ++i) {
    values[i] = scale * static_cast<float>((i * 7919) % 61 - 30) / 30.0f;
  }
  return values;
}

Shape FullyConnected(int batch, int in, int out) {
  ModelEditor editor;
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, {batch, in});
  const int w = editor.AddConstTensor("w", tflite::TensorType_FLOAT32,
                                      {out, in}, Ramp(int64_t{out} * in, 0.05f));
  const int b =
      editor.AddConstTensor("b", tflite::TensorType_FLOAT32, {out}, Ramp(out, 1));
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, {batch, out});
  tflite::BuiltinOptionsUnion options;
  options.Set(tflite::FullyConnectedOptionsT());
  editor.AddOperator(tflite::BuiltinOperator_FULLY_CONNECTED, {x, w, b}, {y},
                     std::move(options));
  editor.SetInputs({x});
  editor.SetOutputs({y});
  Shape shape;
  shape.label = absl::StrCat("n=", batch, " ", in, "->", out);
  shape.model = editor.Serialize();
  shape.macs = int64_t{batch} * in * out;
  return shape;
}

// Depthwise 3x3 (SAME), RELU and a 1x1 convolution keeping the channels,
// on 1 x size x size x channels.
Shape ThinDepthwiseBlock(int size, int channels) {
  ModelEditor editor;
  const std::vector<int> dims = {1, size, size, channels};
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, dims);
  const int w = editor.AddConstTensor("w", tflite::TensorType_FLOAT32,
                                      {1, 3, 3, channels},
                                      Ramp(int64_t{9} * channels, 0.3f));
  const int b = editor.AddConstTensor("b", tflite::TensorType_FLOAT32,
                                      {channels}, Ramp(channels, 1));
  const int dw = editor.AddTensor("dw", tflite::TensorType_FLOAT32, dims);
  tflite::DepthwiseConv2DOptionsT o;
  o.padding = tflite::Padding_SAME;
  o.stride_w = o.stride_h = 1;
  o.depth_multiplier = 1;
  tflite::BuiltinOptionsUnion dw_options;
  dw_options.Set(std::move(o));
  editor.AddOperator(tflite::BuiltinOperator_DEPTHWISE_CONV_2D, {x, w, b},
                     {dw}, std::move(dw_options));
  const int act = editor.AddTensor("act", tflite::TensorType_FLOAT32, dims);
  editor.AddOperator(tflite::BuiltinOperator_RELU, {dw}, {act});
  const int w1 = editor.AddConstTensor(
      "w1", tflite::TensorType_FLOAT32, {channels, 1, 1, channels},
      Ramp(int64_t{channels} * channels, 0.2f));
  const int b1 = editor.AddConstTensor("b1", tflite::TensorType_FLOAT32,
                                       {channels}, Ramp(channels, 1));
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, dims);
  tflite::Conv2DOptionsT c;
  c.padding = tflite::Padding_VALID;
  c.stride_w = c.stride_h = 1;
  tflite::BuiltinOptionsUnion conv_options;
  conv_options.Set(std::move(c));
  editor.AddOperator(tflite::BuiltinOperator_CONV_2D, {act, w1, b1}, {y},
                     std::move(conv_options));
  editor.SetInputs({x});
  editor.SetOutputs({y});
  Shape shape;
  shape.label = absl::StrCat("dw+relu+1x1 ", size, "x", size, "x", channels);
  shape.model = editor.Serialize();
  shape.macs = int64_t{size} * size * channels * (9 + channels);
  return shape;
}

// fc(x0) + fc(x1), each [1, in] -> [1, out].
Shape FullyConnectedPairWithAdd(int in, int out) {
  ModelEditor editor;
  std::vector<int> sums;
  std::vector<int> xs;
  for (int k = 0; k < 2; ++k) {
    const int x = editor.AddTensor(absl::StrCat("x", k),
                                   tflite::TensorType_FLOAT32, {1, in});
    const int w = editor.AddConstTensor(
        absl::StrCat("w", k), tflite::TensorType_FLOAT32, {out, in},
        Ramp(int64_t{out} * in, 0.05f * (k + 1)));
    const int b = editor.AddConstTensor(absl::StrCat("b", k),
                                        tflite::TensorType_FLOAT32, {out},
                                        Ramp(out, 1));
    const int y = editor.AddTensor(absl::StrCat("y", k),
                                   tflite::TensorType_FLOAT32, {1, out});
    tflite::BuiltinOptionsUnion options;
    options.Set(tflite::FullyConnectedOptionsT());
    editor.AddOperator(tflite::BuiltinOperator_FULLY_CONNECTED, {x, w, b}, {y},
                       std::move(options));
    xs.push_back(x);
    sums.push_back(y);
  }
  const int sum = editor.AddTensor("sum", tflite::TensorType_FLOAT32, {1, out});
  editor.AddOperator(tflite::BuiltinOperator_ADD, sums, {sum});
  editor.SetInputs(xs);
  editor.SetOutputs({sum});
  Shape shape;
  shape.label = absl::StrCat("FC pair+add ", in, "->", out);
  shape.model = editor.Serialize();
  shape.macs = int64_t{2} * in * out;
  return shape;
}

// A SAME-padded convolution with a fused ReLU6, as a segmentation network's
// first layer.
Shape Convolution(int size, int in, int out, int kernel, int stride) {
  ModelEditor editor;
  const int out_size = (size + stride - 1) / stride;
  const int x =
      editor.AddTensor("x", tflite::TensorType_FLOAT32, {1, size, size, in});
  const int w = editor.AddConstTensor(
      "w", tflite::TensorType_FLOAT32, {out, kernel, kernel, in},
      Ramp(int64_t{out} * kernel * kernel * in, 0.2f));
  const int b =
      editor.AddConstTensor("b", tflite::TensorType_FLOAT32, {out}, Ramp(out, 1));
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32,
                                 {1, out_size, out_size, out});
  tflite::Conv2DOptionsT o;
  o.padding = tflite::Padding_SAME;
  o.stride_w = o.stride_h = stride;
  o.fused_activation_function = tflite::ActivationFunctionType_RELU6;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  editor.AddOperator(tflite::BuiltinOperator_CONV_2D, {x, w, b}, {y},
                     std::move(options));
  editor.SetInputs({x});
  editor.SetOutputs({y});
  Shape shape;
  shape.label = absl::StrCat(size, "x", size, "x", in, "->", out, " ", kernel,
                             "x", kernel, " s", stride);
  shape.model = editor.Serialize();
  shape.macs = int64_t{out_size} * out_size * out * kernel * kernel * in;
  return shape;
}

// One elementwise operator on 1x129x129x32 float tensors: `inputs` run-time
// inputs, or one and a constant of `constant_shape`.
Shape Elementwise(const std::string& label, tflite::BuiltinOperator op,
                  int inputs, std::vector<int> constant_shape = {}) {
  ModelEditor editor;
  const std::vector<int> shape = {1, 129, 129, 32};
  const int64_t elements = int64_t{129} * 129 * 32;
  std::vector<int> in;
  for (int i = 0; i < inputs; ++i) {
    in.push_back(editor.AddTensor(absl::StrCat("x", i),
                                  tflite::TensorType_FLOAT32, shape));
  }
  const std::vector<int> graph_inputs = in;
  if (!constant_shape.empty()) {
    int64_t n = 1;
    for (int d : constant_shape) n *= d;
    in.push_back(editor.AddConstTensor("k", tflite::TensorType_FLOAT32,
                                       constant_shape, Ramp(n, 0.5f)));
  }
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, shape);
  tflite::BuiltinOptionsUnion options;
  if (op == tflite::BuiltinOperator_ADD) options.Set(tflite::AddOptionsT());
  if (op == tflite::BuiltinOperator_MUL) options.Set(tflite::MulOptionsT());
  editor.AddOperator(op, in, {y}, std::move(options));
  editor.SetInputs(graph_inputs);
  editor.SetOutputs({y});
  Shape s;
  s.label = label;
  s.model = editor.Serialize();
  s.bytes = elements * 4 * (inputs + 1);
  return s;
}

// One data-movement operator of float tensors: `inputs` run-time inputs,
// int32 constants after them, `out` the output's shape. Bytes are those
// read and written.
Shape Movement(const std::string& label, tflite::BuiltinOperator op,
               const std::vector<std::vector<int>>& inputs,
               const std::vector<std::vector<int32_t>>& constants,
               const std::vector<int>& out,
               tflite::BuiltinOptionsUnion options = {}) {
  ModelEditor editor;
  const auto count = [](const std::vector<int>& shape) {
    int64_t n = 1;
    for (int d : shape) n *= d;
    return n;
  };
  std::vector<int> in;
  int64_t bytes = 4 * count(out);
  for (size_t i = 0; i < inputs.size(); ++i) {
    in.push_back(editor.AddTensor(absl::StrCat("x", i),
                                  tflite::TensorType_FLOAT32, inputs[i]));
    bytes += 4 * count(inputs[i]);
  }
  const std::vector<int> graph_inputs = in;
  for (const std::vector<int32_t>& c : constants) {
    std::vector<int> shape = {static_cast<int>(c.size())};
    if (op == tflite::BuiltinOperator_PAD) shape = {4, 2};
    in.push_back(editor.AddConstTensor("k", tflite::TensorType_INT32, shape, c));
  }
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, out);
  editor.AddOperator(op, in, {y}, std::move(options));
  editor.SetInputs(graph_inputs);
  editor.SetOutputs({y});
  Shape s;
  s.label = label;
  s.model = editor.Serialize();
  s.bytes = bytes;
  return s;
}

template <typename Options>
tflite::BuiltinOptionsUnion MovementOptions(Options o) {
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  return options;
}

// A SAME-padded depthwise convolution (3x3 unless `kernel` says otherwise)
// with a fused ReLU6, as in a segmentation network's inverted residual
// blocks.
Shape Depthwise(int size, int channels, int stride, int kernel = 3) {
  ModelEditor editor;
  const int out_size = (size + stride - 1) / stride;
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32,
                                 {1, size, size, channels});
  const int w = editor.AddConstTensor("w", tflite::TensorType_FLOAT32,
                                      {1, kernel, kernel, channels},
                                      Ramp(int64_t{kernel} * kernel * channels,
                                           0.3f));
  const int b = editor.AddConstTensor("b", tflite::TensorType_FLOAT32,
                                      {channels}, Ramp(channels, 1));
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32,
                                 {1, out_size, out_size, channels});
  tflite::DepthwiseConv2DOptionsT o;
  o.padding = tflite::Padding_SAME;
  o.stride_w = o.stride_h = stride;
  o.depth_multiplier = 1;
  o.fused_activation_function = tflite::ActivationFunctionType_RELU6;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  editor.AddOperator(tflite::BuiltinOperator_DEPTHWISE_CONV_2D, {x, w, b}, {y},
                     std::move(options));
  editor.SetInputs({x});
  editor.SetOutputs({y});
  Shape shape;
  shape.label = absl::StrCat("dw ", size, "x", size, "x", channels, " ", kernel,
                             "x", kernel, " s", stride);
  shape.model = editor.Serialize();
  shape.macs = int64_t{out_size} * out_size * channels * kernel * kernel;
  return shape;
}

// A SAME-padded transposed convolution to twice the size, as a decoder's
// upsampling layer.
Shape TransposedConvolution(int size, int in, int out, int kernel, int stride) {
  ModelEditor editor;
  const int out_size = size * stride;
  const int shape = editor.AddConstTensor(
      "shape", tflite::TensorType_INT32, {4},
      std::vector<int32_t>{1, out_size, out_size, out});
  const int w = editor.AddConstTensor(
      "w", tflite::TensorType_FLOAT32, {out, kernel, kernel, in},
      Ramp(int64_t{out} * kernel * kernel * in, 0.2f));
  const int x =
      editor.AddTensor("x", tflite::TensorType_FLOAT32, {1, size, size, in});
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32,
                                 {1, out_size, out_size, out});
  tflite::TransposeConvOptionsT o;
  o.padding = tflite::Padding_SAME;
  o.stride_w = o.stride_h = stride;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  editor.AddOperator(tflite::BuiltinOperator_TRANSPOSE_CONV, {shape, w, x},
                     {y}, std::move(options));
  editor.SetInputs({x});
  editor.SetOutputs({y});
  Shape s;
  s.label = absl::StrCat(size, "x", size, "x", in, "->", out, " T", kernel,
                         "x", kernel, " s", stride);
  s.model = editor.Serialize();
  s.macs = int64_t{size} * size * in * out * kernel * kernel;
  return s;
}

// Later kernels add their families here.
// One window operator from `in` to `out` (float32), with its options;
// the rate counts the bytes read and written.
Shape Window(const std::string& label, tflite::BuiltinOperator op,
             const std::vector<int>& in, const std::vector<int>& out,
             tflite::BuiltinOptionsUnion options,
             const std::vector<int32_t>& size = {}) {
  ModelEditor editor;
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, in);
  std::vector<int> inputs = {x};
  if (!size.empty()) {
    inputs.push_back(editor.AddConstTensor("size", tflite::TensorType_INT32,
                                           {2}, size));
  }
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, out);
  editor.AddOperator(op, inputs, {y}, std::move(options));
  editor.SetInputs({x});
  editor.SetOutputs({y});
  int64_t in_elements = 1, out_elements = 1;
  for (int d : in) in_elements *= d;
  for (int d : out) out_elements *= d;
  Shape s;
  s.label = label;
  s.model = editor.Serialize();
  s.bytes = (in_elements + out_elements) * 4;
  return s;
}

tflite::BuiltinOptionsUnion PoolOptions(int k, int stride, bool same) {
  tflite::Pool2DOptionsT o;
  o.padding = same ? tflite::Padding_SAME : tflite::Padding_VALID;
  o.stride_w = o.stride_h = stride;
  o.filter_width = o.filter_height = k;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  return options;
}

tflite::BuiltinOptionsUnion SoftmaxOptions() {
  tflite::SoftmaxOptionsT o;
  o.beta = 1.0f;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  return options;
}

tflite::BuiltinOptionsUnion AlignedBilinearOptions() {
  tflite::ResizeBilinearOptionsT o;
  o.align_corners = true;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  return options;
}


// Custom options as a FlexBuffers map.
std::vector<uint8_t> CustomOptions(
    const std::function<void(flexbuffers::Builder&)>& write) {
  flexbuffers::Builder fbb;
  fbb.Map([&] { write(fbb); });
  fbb.Finish();
  return fbb.GetBuffer();
}

// A 256x256 crop of a 720x1280 image by a matrix input (scaled by 2 about
// the image's middle).
Shape CustomCrop() {
  ModelEditor editor;
  const int image =
      editor.AddTensor("image", tflite::TensorType_FLOAT32, {1, 720, 1280, 3});
  const int matrix =
      editor.AddTensor("matrix", tflite::TensorType_FLOAT32, {1, 1, 4, 4});
  const int crop =
      editor.AddTensor("crop", tflite::TensorType_FLOAT32, {1, 256, 256, 3});
  editor.AddCustomOperator("TransformTensor", {image, matrix}, {crop},
                           CustomOptions([](flexbuffers::Builder& fbb) {
                             fbb.TypedVector("output_size", [&] {
                               fbb.Int(256);
                               fbb.Int(256);
                             });
                           }));
  editor.SetInputs({image, matrix});
  editor.SetOutputs({crop});
  Shape shape;
  shape.label = "TransformTensor 256^2 of 720x1280";
  shape.model = editor.Serialize();
  shape.inputs[1] = {2, 0, 0, 384, 0, 2, 0, 104, 0, 0, 1, 0, 0, 0, 0, 1};
  return shape;
}

// Distinct values in half (sixty-fourths below 16): no ties that half
// precision would make.
Shape CustomKeepIfMax() {
  ModelEditor editor;
  const std::vector<int> dims = {1, 64, 64, 32};
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, dims);
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, dims);
  editor.AddCustomOperator("KeepIfMax2D", {x}, {y},
                           CustomOptions([](flexbuffers::Builder& fbb) {
                             fbb.Int("kernel_height", 3);
                             fbb.Int("kernel_width", 3);
                           }));
  editor.SetInputs({x});
  editor.SetOutputs({y});
  Shape shape;
  shape.label = "KeepIfMax2D 3x3 1x64x64x32";
  shape.model = editor.Serialize();
  std::vector<float> heat(64 * 64 * 32);
  for (size_t i = 0; i < heat.size(); ++i) {
    heat[i] = static_cast<float>((i * 7919) % 1021) / 64.0f;
  }
  shape.inputs[0] = std::move(heat);
  return shape;
}

// Landmarks to a crop matrix, a 256x256 crop of a 720x1280 image by it and
// landmarks of the crop mapped back by it.
Shape CustomCropPipeline() {
  ModelEditor editor;
  const int landmarks =
      editor.AddTensor("landmarks", tflite::TensorType_FLOAT32, {1, 1, 1, 18});
  const int image =
      editor.AddTensor("image", tflite::TensorType_FLOAT32, {1, 720, 1280, 3});
  const int crop_landmarks =
      editor.AddTensor("crop_landmarks", tflite::TensorType_FLOAT32,
                       {1, 1, 1, 18});
  const int matrix =
      editor.AddTensor("matrix", tflite::TensorType_FLOAT32, {1, 4, 4});
  editor.AddCustomOperator(
      "Landmarks2TransformMatrix", {landmarks}, {matrix},
      CustomOptions([](flexbuffers::Builder& fbb) {
        fbb.TypedVector("input_hw", [&] {
          fbb.Int(720);
          fbb.Int(1280);
        });
        fbb.TypedVector("output_hw", [&] {
          fbb.Int(256);
          fbb.Int(256);
        });
        fbb.Int("dimensions", 3);
        fbb.Int("landmarks_range", 256);
        fbb.Double("bbox_size_multiplier", 0.5);
        fbb.Int("left_rotation_idx", 0);
        fbb.Int("right_rotation_idx", 1);
        fbb.TypedVector("subset", [&] {
          for (int i = 0; i < 6; ++i) fbb.Int(i);
        });
      }));
  const int crop =
      editor.AddTensor("crop", tflite::TensorType_FLOAT32, {1, 256, 256, 3});
  editor.AddCustomOperator("TransformTensor", {image, matrix}, {crop},
                           CustomOptions([](flexbuffers::Builder& fbb) {
                             fbb.TypedVector("output_size", [&] {
                               fbb.Int(256);
                               fbb.Int(256);
                             });
                           }));
  const int back =
      editor.AddTensor("back", tflite::TensorType_FLOAT32, {1, 1, 1, 18});
  editor.AddCustomOperator("TransformLandmarks", {crop_landmarks, matrix},
                           {back}, CustomOptions([](flexbuffers::Builder& fbb) {
                             fbb.Int("dimensions", 3);
                           }));
  editor.SetInputs({landmarks, image, crop_landmarks});
  editor.SetOutputs({crop, back});
  Shape shape;
  shape.label = "crop pipeline 256^2 of 720x1280";
  shape.model = editor.Serialize();
  shape.inputs[0] = {100, 120, 0, 160, 140, 0, 90, 80,  0,
                     170, 180, 0, 130, 60,  0, 110, 200, 0};
  // A smooth image: the crop's check then measures the kernels, not how
  // far the last bit of the matrix moves a sample across noise.
  std::vector<float> smooth(720 * 1280 * 3);
  for (size_t i = 0; i < smooth.size(); ++i) {
    const size_t pixel = i / 3;
    smooth[i] = static_cast<float>(pixel / 1280 + pixel % 1280) / 2000.0f;
  }
  shape.inputs[1] = std::move(smooth);
  return shape;
}

// A chain the pattern pass fuses, fused and unfused; bytes are those the
// fused kernel reads and writes.
std::vector<Shape> Fusion(const std::string& label,
                          const oracle::FusionChain& chain) {
  int64_t elements = 1;
  for (int d : chain.shape) elements *= d;
  int64_t bytes = elements * 4 * 2;
  if (chain.kind == oracle::FusionChain::kPointwiseBlock) {
    const std::vector<int>& s = chain.shape;
    bytes = elements * 4 +
            int64_t{s[0]} * (s[1] + 2) * (s[2] + 2) * s[3] * 4 +
            int64_t{s[0]} * s[1] * s[2] * chain.branches * 4;
  }
  Shape fused;
  fused.label = label + " fused";
  fused.model = oracle::FusionModel(chain);
  fused.bytes = bytes;
  Shape unfused = fused;
  unfused.label = label + " unfused";
  unfused.fused_patterns = false;
  return {fused, unfused};
}

std::map<std::string, std::function<std::vector<Shape>()>> Families() {
  constexpr char kAmd[] = "AMD Radeon RX 6800";
  return {
      {"custom",
       [] {
         return std::vector<Shape>{CustomCrop(), CustomKeepIfMax(),
                                   CustomCropPipeline()};
       }},
      {"fusion",
       [] {
         using Chain = oracle::FusionChain;
         std::vector<Shape> shapes;
         Chain pointwise{Chain::kPointwiseBlock, {1, 32, 32, 64}};
         pointwise.branches = 9;
         for (const auto& [label, chain] :
              std::vector<std::pair<std::string, Chain>>{
                  {"NORM 1x64x64x64",
                   {Chain::kNormalizationOfDifferences, {1, 64, 64, 64}}},
                  {"NORM 1x1x1x1024",
                   {Chain::kNormalizationOfDifferences, {1, 1, 1, 1024}}},
                  {"MISH 1x129x129x32", {Chain::kMish, {1, 129, 129, 32}}},
                  {"9 BRANCHES 1x32x32x64", pointwise}}) {
           for (Shape& s : Fusion(label, chain)) shapes.push_back(std::move(s));
         }
         return shapes;
       }},
      {"elementwise",
       [] {
         return std::vector<Shape>{
             Elementwise("ADD 2x 1x129x129x32", tflite::BuiltinOperator_ADD,
                         2),
             Elementwise("LOGISTIC 1x129x129x32",
                         tflite::BuiltinOperator_LOGISTIC, 1),
             Elementwise("HARD_SWISH 1x129x129x32",
                         tflite::BuiltinOperator_HARD_SWISH, 1),
             Elementwise("MUL per-channel 1x129x129x32",
                         tflite::BuiltinOperator_MUL, 1, {32}),
             Elementwise("PRELU 1x129x129x32", tflite::BuiltinOperator_PRELU,
                         1, {32})};
       }},
      {"fully_connected",
       [] {
         std::vector<Shape> shapes = {FullyConnected(1, 1024, 1000),
                                      FullyConnected(8, 1024, 1000)};
         // Ceilings: a 4->4 layer of the same batch costs the device one
         // dispatch and next to no work; its time, counted with the big
         // layer's multiply-adds, bounds what any kernel reaches there.
         for (const int batch : {1, 8}) {
           Shape floor = FullyConnected(batch, 4, 4);
           floor.macs = int64_t{batch} * 1024 * 1000;
           floor.label = absl::StrCat("n=", batch, " 4->4 ceiling");
           shapes.push_back(std::move(floor));
         }
         return shapes;
       }},
      {"conv_constants",
       [kAmd] {
         // A segmentation network's first layer, then the longest
         // unrolled texts AMD's budget takes at F16 (504 and 512 weight
         // vectors; F32 refuses them).
         std::vector<Shape> shapes = {Convolution(257, 3, 32, 3, 2),
                                      Convolution(65, 7, 32, 3, 1),
                                      Convolution(65, 64, 32, 1, 1)};
         for (Shape& s : shapes) {
           s.device_name = kAmd;
           s.storage = TensorStorageType::BUFFER;
           s.makers["convolution_2d"] = MakeConvConstants;
         }
         return shapes;
       }},
      {"conv",
       [] {
         // The generic convolution: a segmentation network's heaviest 1x1
         // and 3x3 layers and a Winograd-sized 3x3.
         return std::vector<Shape>{Convolution(65, 320, 256, 1, 1),
                                   Convolution(33, 256, 256, 3, 1),
                                   Convolution(64, 64, 64, 3, 1)};
       }},
      {"conv_ceiling",
       [] {
         // The conv family's 3x3 as the selector makes it, then the
         // CPU-device kernel forced to other blockings (positions x slices
         // per work item, work-group width, source slices a step) and
         // tensors between kernels in buffers.
         const Shape chosen = Convolution(33, 256, 256, 3, 1);
         std::vector<Shape> shapes = {chosen};
         struct Form {
           ConvCpuDevice::Params params;
           TensorStorageType storage;
         };
         constexpr auto kTexture = TensorStorageType::TEXTURE_2D;
         constexpr auto kBuffer = TensorStorageType::BUFFER;
         for (const Form& f : std::vector<Form>{
                  {{1, 1, 1, 8}, kTexture},  {{2, 2, 2, 8}, kTexture},
                  {{4, 2, 2, 8}, kTexture},  {{2, 4, 2, 8}, kTexture},
                  {{4, 4, 1, 8}, kTexture},  {{4, 4, 2, 8}, kTexture},
                  {{4, 4, 4, 8}, kTexture},  {{8, 2, 1, 8}, kTexture},
                  {{2, 8, 2, 8}, kTexture},  {{8, 4, 1, 8}, kTexture},
                  {{8, 4, 2, 8}, kTexture},  {{4, 8, 1, 8}, kTexture},
                  {{8, 8, 2, 8}, kTexture},  {{8, 4, 1, 16}, kTexture},
                  {{4, 4, 2, 16}, kTexture}, {{4, 4, 2, 4}, kTexture},
                  {{8, 8, 1, 8}, kBuffer},   {{4, 4, 2, 8}, kBuffer}}) {
           const ConvCpuDevice::Params& p = f.params;
           Shape s = chosen;
           s.label = absl::StrCat(p.pixels, "px ", p.slices, "sl wg",
                                  p.work_group, " l", p.loop_slices,
                                  f.storage == kBuffer ? " buffer" : "");
           s.storage = f.storage;
           s.makers["convolution_2d"] = ForcedConvCpuDeviceMaker(p);
           s.variant = true;
           shapes.push_back(std::move(s));
         }
         return shapes;
       }},
      {"depthwise",
       [] {
         // The largest stride-1 and stride-2 depthwise layers of the
         // segmentation network at 257x257: the stride-1 one on the generic
         // kernel and on the 3x3 kernel the road picks.
         Shape generic = Depthwise(129, 32, 1);
         generic.label += " generic";
         generic.makers["depthwise_convolution"] =
             ForcedDepthwiseMaker(DepthwiseKernel::kGeneric);
         Shape three = Depthwise(129, 32, 1);
         three.label += " 3x3";
         Shape strided = Depthwise(129, 96, 2);
         strided.label += " generic";
         // Ceilings: a 1x1 window on the same source and destination reads
         // one source texel and writes one output per work, fewer texel
         // accesses than any 3x3 kernel can make; its time, counted with the
         // 3x3 layer's multiply-adds, bounds what any 3x3 kernel reaches.
         std::vector<Shape> shapes = {generic, three, strided};
         for (const auto& [channels, stride] :
              {std::pair(32, 1), std::pair(96, 2)}) {
           Shape floor = Depthwise(129, channels, stride, 1);
           floor.macs *= 9;
           floor.label += " ceiling";
           shapes.push_back(std::move(floor));
         }
         return shapes;
       }},
      {"transposed",
       [] {
         // The generic kernel on the device as it is, then the 4x4 kernel
         // with a faked Intel GPU on the same shape.
         std::vector<Shape> shapes = {TransposedConvolution(32, 64, 64, 4, 2),
                                      TransposedConvolution(32, 64, 64, 3, 2),
                                      TransposedConvolution(32, 64, 64, 4, 2)};
         shapes[2].label += " 4x4 kernel, Intel";
         shapes[2].device_name = "Intel(R) UHD Graphics 630";
         shapes[2].makers["convolution_transposed"] =
             ForcedConvolutionTransposedMaker("4x4");
         return shapes;
       }},
      {"winograd",
       [] {
         // The conv family's Winograd-sized 3x3 as forward transform,
         // matrix step and backward transform: tiled, then fixed-size.
         std::vector<Shape> shapes = {Convolution(64, 64, 64, 3, 1),
                                      Convolution(64, 64, 64, 3, 1)};
         shapes[0].label += " tiled";
         shapes[0].makers["convolution_2d"] =
             WinogradConvolutionMaker(WinogradTransforms::kTiled);
         shapes[1].label += " fixed";
         shapes[1].makers["convolution_2d"] =
             WinogradConvolutionMaker(WinogradTransforms::kFixed);
         return shapes;
       }},
      {"window",
       [] {
         // The segmentation model's image pooling and final resize, a max
         // pool, and softmax over few and over many positions (GB/s).
         return std::vector<Shape>{
             Window("AVERAGE_POOL 33x33 of 33x33x160",
                    tflite::BuiltinOperator_AVERAGE_POOL_2D, {1, 33, 33, 160},
                    {1, 1, 1, 160}, PoolOptions(33, 33, false)),
             Window("RESIZE_BILINEAR 33x33x21->257",
                    tflite::BuiltinOperator_RESIZE_BILINEAR, {1, 33, 33, 21},
                    {1, 257, 257, 21}, AlignedBilinearOptions(), {257, 257}),
             Window("MAX_POOL 3x3 s2 1x129x129x32",
                    tflite::BuiltinOperator_MAX_POOL_2D, {1, 129, 129, 32},
                    {1, 65, 65, 32}, PoolOptions(3, 2, true)),
             Window("SOFTMAX 1x1x1x1001", tflite::BuiltinOperator_SOFTMAX,
                    {1, 1, 1, 1001}, {1, 1, 1, 1001}, SoftmaxOptions()),
             Window("SOFTMAX 1x257x257x21", tflite::BuiltinOperator_SOFTMAX,
                    {1, 257, 257, 21}, {1, 257, 257, 21}, SoftmaxOptions())};
       }},
      {"movement",
       [] {
         // The segmentation network's concatenation of its pooled and
         // 1x1 branches, a spatial pad, an exchange of height and width,
         // a reshape of rows and a depth-to-space.
         tflite::ConcatenationOptionsT concat;
         concat.axis = 3;
         tflite::DepthToSpaceOptionsT to_space;
         to_space.block_size = 2;
         tflite::ReshapeOptionsT reshape;
         reshape.new_shape = {1, 129, 4128};
         return std::vector<Shape>{
             Movement("CONCATENATION 2x 1x33x33x256",
                      tflite::BuiltinOperator_CONCATENATION,
                      {{1, 33, 33, 256}, {1, 33, 33, 256}}, {},
                      {1, 33, 33, 512}, MovementOptions(std::move(concat))),
             Movement("PAD 1x129x129x32 by 1", tflite::BuiltinOperator_PAD,
                      {{1, 129, 129, 32}}, {{0, 0, 1, 1, 1, 1, 0, 0}},
                      {1, 131, 131, 32},
                      MovementOptions(tflite::PadOptionsT())),
             Movement("TRANSPOSE 0213 1x129x65x32",
                      tflite::BuiltinOperator_TRANSPOSE, {{1, 129, 65, 32}},
                      {{0, 2, 1, 3}}, {1, 65, 129, 32},
                      MovementOptions(tflite::TransposeOptionsT())),
             Movement("RESHAPE 1x129x129x32 to 1x129x4128",
                      tflite::BuiltinOperator_RESHAPE, {{1, 129, 129, 32}},
                      {{1, 129, 4128}}, {1, 129, 4128},
                      MovementOptions(std::move(reshape))),
             Movement("DEPTH_TO_SPACE 1x64x64x16 block 2",
                      tflite::BuiltinOperator_DEPTH_TO_SPACE,
                      {{1, 64, 64, 16}}, {}, {1, 128, 128, 4},
                      MovementOptions(std::move(to_space)))};
       }},
      {"special",
       [] {
         // Fused and node by node on faked NVIDIA (weights in textures)
         // and AMD (in buffers).
         std::vector<Shape> shapes;
         for (const char* vendor : {"nvidia geforce", "amd radeon"}) {
           for (const bool fused : {true, false}) {
             Shape shape = ThinDepthwiseBlock(80, 16);
             shape.label = absl::StrCat(shape.label, " ", vendor,
                                        fused ? " fused" : " nodes");
             shape.device_name = vendor;
             shape.storage = TensorStorageType::BUFFER;
             shape.special_kernels = fused;
             shapes.push_back(std::move(shape));
           }
         }
         for (const char* vendor : {"nvidia geforce", "amd radeon"}) {
           for (const bool fused : {true, false}) {
             Shape shape = FullyConnectedPairWithAdd(1024, 256);
             shape.label = absl::StrCat(shape.label, " ", vendor,
                                        fused ? " fused" : " nodes");
             shape.device_name = vendor;
             shape.storage = TensorStorageType::BUFFER;
             shape.special_kernels = fused;
             shapes.push_back(std::move(shape));
           }
         }
         return shapes;
       }},
  };
}

struct CustomKernel {
  const char* name;
  int version;
  const TfLiteRegistration* registration;
};
std::vector<CustomKernel> CustomKernels() {
  namespace cpu = ::orvanta::tflite_operations;
  namespace toolkit = ::research::nubrix::tflite_operations;
  return {
      {"KeepIfMax2D", 1, toolkit::RegisterKeepIfMax2D()},
      {"TransformTensor", 1, cpu::RegisterTransformTensorBilinearV1()},
      {"TransformLandmarks", 1, cpu::RegisterTransformLandmarksV1()},
      {"Landmarks2TransformMatrix", 1,
       cpu::RegisterLandmarksToTransformMatrixV1()},
  };
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

struct RunTime {
  double median_ms = 0.0;
  // The process's CPU time per run.
  double cpu_ms = 0.0;
};

// `runs` invocations of the model on the runtime with the XNNPACK
// delegate, after the warm-ups.
absl::StatusOr<RunTime> XnnpackTime(const std::string& model,
                                    const oracle::Tensors& inputs, int threads,
                                    int runs) {
  // Zeroed room behind the options, as the oracle's XNNPACK road keeps.
  struct {
    TfLiteXNNPackDelegateOptions options;
    void* reserved[4];
  } padded = {};
  padded.options = TfLiteXNNPackDelegateOptionsDefault();
  padded.options.num_threads = threads;
  std::unique_ptr<TfLiteDelegate, void (*)(TfLiteDelegate*)> delegate(
      TfLiteXNNPackDelegateCreate(&padded.options), TfLiteXNNPackDelegateDelete);
  std::unique_ptr<TfLiteModel, void (*)(TfLiteModel*)> m(
      TfLiteModelCreate(model.data(), model.size()), TfLiteModelDelete);
  std::unique_ptr<TfLiteInterpreterOptions, void (*)(TfLiteInterpreterOptions*)>
      options(TfLiteInterpreterOptionsCreate(), TfLiteInterpreterOptionsDelete);
  if (delegate == nullptr || m == nullptr || options == nullptr) {
    return absl::InternalError("The runtime or its XNNPACK delegate failed");
  }
  TfLiteInterpreterOptionsSetNumThreads(options.get(), threads);
  TfLiteInterpreterOptionsAddDelegate(options.get(), delegate.get());
  // The project's CPU kernels of the custom operators (the delegate takes
  // none of them).
  for (const auto& [name, version, registration] : CustomKernels()) {
    TfLiteInterpreterOptionsAddCustomOp(options.get(), name, registration,
                                        version, version);
  }
  std::unique_ptr<TfLiteInterpreter, void (*)(TfLiteInterpreter*)> interpreter(
      TfLiteInterpreterCreate(m.get(), options.get()), TfLiteInterpreterDelete);
  if (interpreter == nullptr ||
      TfLiteInterpreterAllocateTensors(interpreter.get()) != kTfLiteOk) {
    return absl::InternalError("The runtime could not build the model");
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    TfLiteTensor* t =
        TfLiteInterpreterGetInputTensor(interpreter.get(), static_cast<int>(i));
    if (TfLiteTensorCopyFromBuffer(t, inputs[i].bytes.data(),
                                   inputs[i].bytes.size()) != kTfLiteOk) {
      return absl::InternalError("An input does not fit the model");
    }
  }
  std::vector<double> ms;
  double cpu_start = 0.0;
  for (int r = 0; r < kWarmUps + runs; ++r) {
    if (r == kWarmUps) cpu_start = ProcessCpuMs();
    const auto start = std::chrono::steady_clock::now();
    if (TfLiteInterpreterInvoke(interpreter.get()) != kTfLiteOk) {
      return absl::InternalError("The model failed to run");
    }
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - start;
    if (r >= kWarmUps) ms.push_back(took.count());
  }
  return RunTime{Median(ms), (ProcessCpuMs() - cpu_start) / runs};
}

std::string Gmacs(int64_t macs, double ms) {
  return ms > 0 ? absl::StrFormat("%8.2f", macs / (ms * 1e6)) : "       -";
}

// GMAC/s, or GB/s for a shape that counts bytes.
std::string Rate(const Shape& shape, double ms) {
  return Gmacs(shape.bytes > 0 ? shape.bytes : shape.macs, ms);
}

int Usage() {
  std::fprintf(stderr,
               "usage: sorvane_testing_kernel_benchmark --family=NAME "
               "[--runs=N]\nfamilies:");
  for (const auto& [name, shapes] : Families()) {
    std::fprintf(stderr, " %s", name.c_str());
  }
  std::fprintf(stderr, "\n");
  return 2;
}

int Main(int argc, char** argv) {
  std::string family;
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (absl::StartsWith(arg, "--family=")) {
      family = arg.substr(9);
    } else if (arg == "--family" && i + 1 < argc) {
      family = argv[++i];
    } else if (!(absl::StartsWith(arg, "--runs=") &&
                 absl::SimpleAtoi(arg.substr(7), &runs) && runs > 0)) {
      return Usage();
    }
  }
  const auto families = Families();
  const auto found = families.find(family);
  if (found == families.end()) return Usage();
  RegisterReexportRoad();  // the reference's custom operator kernels

  std::printf("%-32s %-8s %10s %8s %10s %8s\n", "shape", "road", "median ms",
              "cpu ms", "compile ms",
              family == "elementwise" || family == "window" ||
                      family == "movement" || family == "fusion"
                  ? "GB/s"
                  : "GMAC/s");
  bool all_passed = true;
  // The engine's F32 figure of the first shape and the best of all.
  double first_f32 = 0, best_f32 = 0;
  std::string best_label;
  for (const Shape& shape : found->second()) {
    absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(shape.model, 1);
    if (!inputs.ok()) {
      std::fprintf(stderr, "%s: %s\n", shape.label.c_str(),
                   inputs.status().ToString().c_str());
      return 1;
    }
    for (const auto& [index, values] : shape.inputs) {
      inputs->at(index).bytes.assign(
          reinterpret_cast<const char*>(values.data()),
          values.size() * sizeof(float));
    }
    for (const bool f16 : {false, true}) {
      if (f16 && shape.variant) continue;
      KernelRoadOptions options;
      options.name = f16 ? "gpu F16" : "gpu F32";
      options.precision =
          f16 ? CalculationsPrecision::F16 : CalculationsPrecision::F32;
      options.device_name = shape.device_name;
      options.storage = shape.storage;
      options.makers = shape.makers;
      options.special_kernels = shape.special_kernels;
      options.fused_patterns = shape.fused_patterns;
      options.warm_up_dispatches = kWarmUps;
      options.timed_dispatches = runs;
      KernelRoad road(options);
      const oracle::RowResult row =
          oracle::CheckModel(road, shape.label, shape.model, *inputs);
      if (row.status.code() == absl::StatusCode::kUnimplemented) {
        std::printf("%-32s %-8s refused: %s\n", shape.label.c_str(),
                    options.name.c_str(),
                    std::string(row.status.message()).c_str());
        continue;
      }
      if (!row.passed) {
        all_passed = false;
        std::printf("%-32s %-8s FAILED: %s\n", shape.label.c_str(),
                    options.name.c_str(), row.ToString().c_str());
        continue;
      }
      double median_ms = 0, cpu_ms = 0, compile_ms = 0;
      for (const KernelTiming& t : road.last_timings()) {
        median_ms += t.dispatch_median_ms;
        cpu_ms += t.dispatch_cpu_ms;
        compile_ms += t.compile_ms;
      }
      std::printf("%-32s %-8s %10.3f %8.2f %10.1f %s\n", shape.label.c_str(),
                  options.name.c_str(), median_ms, cpu_ms, compile_ms,
                  Rate(shape, median_ms).c_str());
      if (!f16 && median_ms > 0) {
        const double rate = 1.0 / median_ms;
        if (first_f32 == 0) first_f32 = rate;
        if (rate > best_f32) {
          best_f32 = rate;
          best_label = shape.label;
        }
      }
    }
    for (const int threads : {1, 4}) {
      if (shape.variant) break;
      const std::string name = absl::StrCat("xnnpack", threads);
      absl::StatusOr<RunTime> t =
          XnnpackTime(shape.model, *inputs, threads, runs);
      if (!t.ok()) {
        all_passed = false;
        std::printf("%-32s %-8s FAILED: %s\n", shape.label.c_str(),
                    name.c_str(), t.status().ToString().c_str());
        continue;
      }
      std::printf("%-32s %-8s %10.3f %8.2f %10s %s\n", shape.label.c_str(),
                  name.c_str(), t->median_ms, t->cpu_ms, "",
                  Rate(shape, t->median_ms).c_str());
    }
    std::fflush(stdout);
  }
  if (family == "conv_ceiling" && best_f32 > 0) {
    std::printf("ceiling: %s; the chosen kernel reaches %.0f %% of it\n",
                best_label.c_str(), 100.0 * first_f32 / best_f32);
  }
  return all_passed ? 0 : 1;
}

}  // namespace
}  // namespace sorvane::testing

int main(int argc, char** argv) { return sorvane::testing::Main(argc, argv); }
