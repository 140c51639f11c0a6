/*
 * Runs a model through TFLiteGPURunner for the oracle and builds the two small models the tests
 * use. Run checks the engine contract, creates one GL context on first use and keeps it, then
 * makes a new runner inside that context for each call. It uploads each float32 input to a
 * read-only SSBO, sizes an output SSBO from each GPU output count, invokes, and reads results back
 * under the model's declared output shapes. Any mismatch in count, type or size between the GPU
 * graph and the model is returned as Unimplemented. ConvAddModel and DoubleModel serialize models
 * built with ModelEditor.
 */
#include "util/tflite/tflite_gpu_runner_test_util.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/gpu/gl/gl_buffer.h"
#include "compat/tflite/model.h"
#include "compat/tflite/schema/schema_generated.h"
#include "gpu/gl_context.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "util/task/status_macros.h"
#include "util/tflite/tflite_gpu_runner.h"

namespace tflite::gpu::testing {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::model_tools::ModelEditor;

TfliteGpuRunnerRoad::TfliteGpuRunnerRoad(bool opencl) : opencl_(opencl) {}

TfliteGpuRunnerRoad::~TfliteGpuRunnerRoad() = default;

absl::StatusOr<oracle::Tensors> TfliteGpuRunnerRoad::Run(
    absl::string_view model, const oracle::Tensors& inputs) {
  RETURN_IF_ERROR(oracle::CheckEngineContract(model));
  // Created on the first Run and reused by every later Run of this road.
  if (context_ == nullptr) {
    ASSIGN_OR_RETURN(context_, orvanta::GlContext::Create(
                                   EGL_NO_CONTEXT, /*create_thread=*/false));
  }
  // flatbuffer is built over bytes, so bytes must outlive it, which holds for the rest of this
  // call.
  const std::string bytes(model);
  std::unique_ptr<FlatBufferModel> flatbuffer =
      FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  if (flatbuffer == nullptr) return absl::InvalidArgumentError("Not a model");
  ops::builtin::BuiltinOpResolver resolver;
  oracle::Tensors outputs;
  RETURN_IF_ERROR(context_->Run([&]() -> absl::Status {
    // The runner lives entirely inside Run, so it is built, used and destroyed with the context
    // current.
    TFLiteGPURunner runner(InferenceOptions{});
    if (opencl_) runner.SelectOpenClBackend();
    RETURN_IF_ERROR(runner.InitializeWithModel(*flatbuffer, resolver));
    RETURN_IF_ERROR(runner.Build());
    const std::vector<BHWC>& in_shapes = runner.GpuInputShapes();
    // Inputs are matched to GPU inputs by index, so the counts must agree first.
    if (in_shapes.size() != inputs.size()) {
      return absl::UnimplementedError(
          absl::StrCat("The GPU graph has ", in_shapes.size(),
                       " inputs, the model ", inputs.size()));
    }
    std::vector<gl::GlBuffer> in(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      const int64_t n = in_shapes[i].DimensionsProduct();
      // The memcpy below copies n floats, so an input of another type or size is refused before it
      // could be read past its end.
      if (inputs[i].type != kTfLiteFloat32 || inputs[i].elements() != n) {
        return absl::UnimplementedError(
            absl::StrCat("Input ", i, " is not float32 of ", n, " elements"));
      }
      std::vector<float> values(n);
      std::memcpy(values.data(), inputs[i].bytes.data(), n * sizeof(float));
      RETURN_IF_ERROR(gl::CreateReadOnlyShaderStorageBuffer<float>(
          absl::MakeConstSpan(values), &in[i]));
      RETURN_IF_ERROR(
          runner.BindSSBOToInputTensor(in[i].id(), static_cast<int>(i)));
    }
    // Output i of the GPU graph is paired with ModelOutputShapes()[i] below, which needs equal
    // counts.
    const size_t count = runner.GpuOutputShapes().size();
    if (count != runner.ModelOutputShapes().size()) {
      return absl::UnimplementedError("GPU and model outputs differ in count");
    }
    std::vector<gl::GlBuffer> out(count);
    for (size_t i = 0; i < count; ++i) {
      ASSIGN_OR_RETURN(const int64_t n,
                       runner.GetOutputElements(static_cast<int>(i)));
      // InitializeWithModel refuses counts beyond 32 bits, so n fits in the cast.
      RETURN_IF_ERROR(gl::CreateReadWriteShaderStorageBuffer<float>(
          static_cast<uint32_t>(n), &out[i]));
      RETURN_IF_ERROR(
          runner.BindSSBOToOutputTensor(out[i].id(), static_cast<int>(i)));
    }
    RETURN_IF_ERROR(runner.Invoke());
    for (size_t i = 0; i < count; ++i) {
      oracle::TensorData data;
      data.type = kTfLiteFloat32;
      data.shape = runner.ModelOutputShapes()[i];
      ASSIGN_OR_RETURN(const int64_t n,
                       runner.GetOutputElements(static_cast<int>(i)));
      // The product of the declared dimensions, e.g. 1·256 = 256 for a [1, 256] output, must equal
      // the GPU count, or the read-back values would not fill the declared shape.
      int64_t model_elements = 1;
      for (int d : data.shape) model_elements *= d;
      if (model_elements != n) {
        return absl::UnimplementedError(
            absl::StrCat("GPU output ", i, " has ", n,
                         " elements, the model's ", model_elements));
      }
      // One slice of four at batch 1 is laid out as BHWC: DHWC4 outputs
      // read back as they are.
      std::vector<float> values(n);
      RETURN_IF_ERROR(out[i].Read(absl::MakeSpan(values)));
      data.bytes.assign(reinterpret_cast<const char*>(values.data()),
                        n * sizeof(float));
      outputs.push_back(std::move(data));
    }
    return absl::OkStatus();
  }));
  return outputs;
}

// The model has two outputs from one input x: a 3x3 convolution to 4 channels, and x plus the
// per-channel constants k.
std::string ConvAddModel(int h, int w) {
  ModelEditor e;
  const int x = e.AddTensor("x", TensorType_FLOAT32, {1, h, w, 3});
  std::vector<float> weights(4 * 3 * 3 * 3), bias(4);
  for (size_t i = 0; i < weights.size(); ++i) {
    // i % 13 - 6 runs from -6 to 6, so the weights lie between -0.42 and 0.42 and repeat with a
    // period that does not align with the 27 weights of a filter.
    weights[i] = 0.07f * static_cast<float>(static_cast<int>(i % 13) - 6);
  }
  // Biases are -0.5, -0.25, 0 and 0.25 for o = 0 to 3.
  for (int o = 0; o < 4; ++o) bias[o] = 0.25f * (o - 2);
  const int filter =
      e.AddConstTensor("filter", TensorType_FLOAT32, {4, 3, 3, 3}, weights);
  const int b = e.AddConstTensor("bias", TensorType_FLOAT32, {4}, bias);
  const int conv = e.AddTensor("conv", TensorType_FLOAT32, {1, h, w, 4});
  // k has one value per input channel and is broadcast over h and w by the ADD.
  const int k = e.AddConstTensor("k", TensorType_FLOAT32, {3},
                                 std::vector<float>{0.5f, -1.0f, 2.0f});
  const int sum = e.AddTensor("sum", TensorType_FLOAT32, {1, h, w, 3});
  Conv2DOptionsT conv_options;
  conv_options.padding = Padding_SAME;
  conv_options.stride_w = conv_options.stride_h = 1;
  BuiltinOptionsUnion conv_union;
  conv_union.Set(conv_options);
  e.AddOperator(BuiltinOperator_CONV_2D, {x, filter, b}, {conv},
                std::move(conv_union));
  BuiltinOptionsUnion add_union;
  add_union.Set(AddOptionsT());
  e.AddOperator(BuiltinOperator_ADD, {x, k}, {sum}, std::move(add_union));
  e.SetInputs({x});
  e.SetOutputs({conv, sum});
  return e.Serialize();
}

// y = x + x over any shape, so each output is exactly twice its input; the tests rely on this
// exactness.
std::string DoubleModel(const std::vector<int>& shape) {
  ModelEditor e;
  const int x = e.AddTensor("x", TensorType_FLOAT32, shape);
  const int y = e.AddTensor("y", TensorType_FLOAT32, shape);
  BuiltinOptionsUnion add_union;
  add_union.Set(AddOptionsT());
  e.AddOperator(BuiltinOperator_ADD, {x, x}, {y}, std::move(add_union));
  e.SetInputs({x});
  e.SetOutputs({y});
  return e.Serialize();
}

}  // namespace tflite::gpu::testing
