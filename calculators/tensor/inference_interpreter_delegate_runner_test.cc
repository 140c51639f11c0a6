/*
 * Tests the runner from CreateInferenceInterpreterDelegateRunner using small models that
 * test_models writes to files, plus two real models from the test data directory. Each test loads
 * a model with RunnerFor and fills CPU tensors with FloatTensor or a write view. It calls Run with
 * a null context, then reads the results back with Values and checks element type, quantization,
 * shape and values. RunnerFor defaults to no delegate and the builtin ops. A test can swap in
 * XNNPACK or its own resolver, so the same model can run by more than one path and the outputs can
 * be compared.
 */
#include "calculators/tensor/inference_interpreter_delegate_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calculators/tensor/test_models_for_test.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/schema/schema_generated.h"
#include "compat/tflite/xnnpack_delegate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/data_dir.h"
#include "util/tflite/tflite_model_loader.h"

namespace orvanta::regular_tflite {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A null delegate with a deleter that does nothing. RunnerFor uses it by default, so the model
// runs on the interpreter's own kernels.
TfLiteDelegatePtr NoDelegate() {
  return TfLiteDelegatePtr(nullptr, [](TfLiteDelegate*) {});
}

// An XNNPACK delegate that uses `threads` threads. The pointer releases it through
// TfLiteXNNPackDelegateDelete.
TfLiteDelegatePtr Xnnpack(int threads) {
  TfLiteXNNPackDelegateOptions options = TfLiteXNNPackDelegateOptionsDefault();
  options.num_threads = threads;
  return TfLiteDelegatePtr(TfLiteXNNPackDelegateCreate(&options),
                           &TfLiteXNNPackDelegateDelete);
}

// Moves the resolver onto the heap and hands it to a packet through Adopt, so the packet owns it
// for as long as the runner holds it. The default argument resolves builtin ops only.
api2::Packet<tflite::OpResolver> Resolver(
    tflite::ops::builtin::BuiltinOpResolver resolver = {}) {
  const tflite::OpResolver* base =
      new tflite::ops::builtin::BuiltinOpResolver(std::move(resolver));
  return api2::FromOldPacket(Adopt(base)).As<tflite::OpResolver>();
}

// A failed load returns the loader's status unchanged, so a missing file shows up in the test's
// ASSERT message rather than as a crash.
absl::StatusOr<std::unique_ptr<InferenceRunner>> RunnerFor(
    const std::string& path, TfLiteDelegatePtr delegate = NoDelegate(),
    tflite::ops::builtin::BuiltinOpResolver resolver = {}) {
  auto model = TfLiteModelLoader::LoadFromPath(path);
  if (!model.ok()) return model.status();
  return CreateInferenceInterpreterDelegateRunner(
      *std::move(model), Resolver(std::move(resolver)), std::move(delegate),
      -1);
}

// memcpy copies tensor.bytes(), so `values` must hold at least as many floats as `dims` describe.
// For example, {1, 4} copies 16 bytes. `dynamic` marks the shape as resizable for the
// dynamic-input test.
Tensor FloatTensor(std::vector<int> dims, const std::vector<float>& values,
                   bool dynamic = false) {
  Tensor tensor(Tensor::ElementType::kFloat32,
                Tensor::Shape(std::move(dims), dynamic));
  auto view = tensor.GetCpuWriteView();
  std::memcpy(view.buffer<float>(), values.data(), tensor.bytes());
  return tensor;
}

template <typename T>
std::vector<T> Values(const Tensor& tensor) {
  auto view = tensor.GetCpuReadView();
  const T* data = view.buffer<T>();
  return std::vector<T>(data, data + tensor.bytes() / sizeof(T));
}

TEST(InferenceInterpreterDelegateRunnerTest, FloatInputsAreCopiedAsTheyAre) {
  auto runner = RunnerFor(
      test_models::WriteModel("add.tflite", test_models::FloatAdd()));
  ASSERT_TRUE(runner.ok()) << runner.status();
  std::vector<Tensor> inputs;
  inputs.push_back(FloatTensor({1, 4}, {1, 2, 3, 4}));
  inputs.push_back(FloatTensor({1, 4}, {0.5f, 0.25f, -3, 100}));
  auto outputs = (*runner)->Run(nullptr, MakeTensorSpan(inputs));
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  ASSERT_EQ(outputs->size(), 1u);
  const Tensor& out = (*outputs)[0];
  EXPECT_EQ(out.element_type(), Tensor::ElementType::kFloat32);
  EXPECT_THAT(out.shape().dims, ElementsAre(1, 4));
  // The elementwise sums: 1 + 0.5, 2 + 0.25, 3 - 3 and 4 + 100.
  EXPECT_THAT(Values<float>(out), ElementsAre(1.5f, 2.25f, 0, 104));
}

TEST(InferenceInterpreterDelegateRunnerTest, OutputsCarryTypeAndQuantization) {
  auto quantize = RunnerFor(test_models::WriteModel(
      "quantize.tflite",
      test_models::Unary(tflite::TensorType_FLOAT32, tflite::TensorType_UINT8,
                         tflite::BuiltinOperator_QUANTIZE)));
  ASSERT_TRUE(quantize.ok()) << quantize.status();
  std::vector<Tensor> inputs;
  inputs.push_back(FloatTensor({4}, {0, 1, 2.5f, -5}));
  auto outputs = (*quantize)->Run(nullptr, MakeTensorSpan(inputs));
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  const Tensor& q = (*outputs)[0];
  EXPECT_EQ(q.element_type(), Tensor::ElementType::kUInt8);
  EXPECT_EQ(q.quantization_parameters().scale, 0.5f);
  EXPECT_EQ(q.quantization_parameters().zero_point, 10);
  // With scale 0.5 and zero point 10, each x becomes x / 0.5 + 10. So 0 gives 10, 1 gives 12, 2.5
  // gives 15, and -5 gives -10 + 10 = 0.
  EXPECT_THAT(Values<uint8_t>(q), ElementsAre(10, 12, 15, 0));

  auto greater = RunnerFor(
      test_models::WriteModel("greater.tflite", test_models::Greater()));
  ASSERT_TRUE(greater.ok()) << greater.status();
  // Reuses the same single input on a model with a bool output. Such outputs carry scale 1 and
  // zero point 0.
  outputs = (*greater)->Run(nullptr, MakeTensorSpan(inputs));
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  const Tensor& b = (*outputs)[0];
  EXPECT_EQ(b.element_type(), Tensor::ElementType::kBool);
  EXPECT_EQ(b.quantization_parameters().scale, 1.0f);
  EXPECT_EQ(b.quantization_parameters().zero_point, 0);
  EXPECT_THAT(Values<bool>(b), ElementsAre(false, true, true, false));
}

TEST(InferenceInterpreterDelegateRunnerTest, RefusesWhatItCannotCopy) {
  struct Case {
    std::string model;
    Tensor::ElementType type;
    std::vector<int> dims;
    // Number of input tensors passed to Run, which may be fewer than the model takes.
    int tensors;
    // Substring expected in the status message.
    const char* error;
    int written = -1;  // the first tensors written; -1: all
  };
  // A {3} float tensor holds 12 bytes, but the model's input takes 4 elements, or 16 bytes.
  // FloatAdd takes two inputs, so the case that passes one fails the count check. The last case
  // passes two tensors but writes only the first.
  const std::vector<Case> cases = {
      {test_models::Unary(tflite::TensorType_INT64, tflite::TensorType_FLOAT32,
                          tflite::BuiltinOperator_CAST),
       Tensor::ElementType::kInt32, {4}, 1, "Unsupported input tensor type:4"},
      {test_models::Unary(tflite::TensorType_FLOAT32, tflite::TensorType_INT64,
                          tflite::BuiltinOperator_CAST),
       Tensor::ElementType::kFloat32, {4}, 1,
       "Unsupported output tensor type:INT64"},
      {test_models::Unary(tflite::TensorType_FLOAT16, tflite::TensorType_FLOAT32,
                          tflite::BuiltinOperator_DEQUANTIZE),
       Tensor::ElementType::kFloat16, {4}, 1,
       "Unsupported input tensor type:10"},
      // Fewer bytes than the model input holds.
      {test_models::Unary(tflite::TensorType_FLOAT32, tflite::TensorType_INT32,
                          tflite::BuiltinOperator_CAST),
       Tensor::ElementType::kFloat32, {3}, 1, "has 12 bytes, the model input 16"},
      {test_models::FloatAdd(), Tensor::ElementType::kFloat32, {1, 4}, 1,
       "interpreter_->inputs().size() == tensor_span.size()"},
      // Its read view would end the process.
      {test_models::FloatAdd(), Tensor::ElementType::kFloat32, {1, 4}, 2,
       "Input tensor 1 cannot be read: Tensor must be written prior to read "
       "from.",
       1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.error);
    // Each case writes its own file, refuse<i>.tflite, so no case reads another case's model.
    auto runner = RunnerFor(
        test_models::WriteModel(absl::StrCat("refuse", i, ".tflite"), c.model));
    ASSERT_TRUE(runner.ok()) << runner.status();
    std::vector<Tensor> inputs;
    for (int t = 0; t < c.tensors; ++t) {
      inputs.emplace_back(c.type, Tensor::Shape(c.dims));
      // Tensors from index `written` on are left unwritten, so reading them fails as the last case
      // expects.
      if (c.written >= 0 && t >= c.written) continue;
      auto view = inputs.back().GetCpuWriteView();
      // Zero bytes are enough, since these cases check only the error.
      std::memset(view.buffer<char>(), 0, inputs.back().bytes());
    }
    auto outputs = (*runner)->Run(nullptr, MakeTensorSpan(inputs));
    EXPECT_THAT(outputs.status().message(), HasSubstr(c.error));
  }
}

// A 5-byte char tensor goes in as the model's one string input. The int32 output is then checked
// element by element.
TEST(InferenceInterpreterDelegateRunnerTest, StringInputBecomesOneString) {
  auto runner = RunnerFor(
      test_models::WriteModel("chars.tflite", test_models::StringChars()),
      NoDelegate(), test_models::StringCharsResolver());
  ASSERT_TRUE(runner.ok()) << runner.status();
  std::vector<Tensor> inputs;
  inputs.emplace_back(Tensor::ElementType::kChar, Tensor::Shape{5});
  {
    auto view = inputs[0].GetCpuWriteView();
    std::memcpy(view.buffer<char>(), "hello", 5);
  }
  auto outputs = (*runner)->Run(nullptr, MakeTensorSpan(inputs));
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  EXPECT_THAT(Values<int32_t>((*outputs)[0]),
              ElementsAre(1, 5, 'h', 'e', 'l', 'l', 'o', 0));

  std::vector<Tensor> unwritten;
  unwritten.emplace_back(Tensor::ElementType::kChar, Tensor::Shape{5});
  // An unwritten char tensor is refused with the same InvalidArgument message as on the float
  // path, not read.
  outputs = (*runner)->Run(nullptr, MakeTensorSpan(unwritten));
  EXPECT_EQ(outputs.status(),
            absl::InvalidArgumentError("Input tensor 0 cannot be read: Tensor "
                                       "must be written prior to read from."));
}

TEST(InferenceInterpreterDelegateRunnerTest, DynamicInputsResizeTheModel) {
  auto runner = RunnerFor(
      test_models::WriteModel("dynamic.tflite", test_models::FloatAdd(true)));
  ASSERT_TRUE(runner.ok()) << runner.status();
  // The batches go 3, 1, 2, so the same runner must resize its inputs down and then up again.
  for (int batch : {3, 1, 2}) {
    SCOPED_TRACE(batch);
    std::vector<float> a(batch * 4), b(batch * 4);
    for (int i = 0; i < batch * 4; ++i) {
      a[i] = i;
      // Because b[i] is ten times a[i], each sum is 11 * i. For batch 2, sum[7] is 77.
      b[i] = 10 * i;
    }
    std::vector<Tensor> inputs;
    inputs.push_back(FloatTensor({batch, 4}, a, /*dynamic=*/true));
    inputs.push_back(FloatTensor({batch, 4}, b, /*dynamic=*/true));
    auto outputs = (*runner)->Run(nullptr, MakeTensorSpan(inputs));
    ASSERT_TRUE(outputs.ok()) << outputs.status();
    EXPECT_THAT((*outputs)[0].shape().dims, ElementsAre(batch, 4));
    std::vector<float> sum = Values<float>((*outputs)[0]);
    ASSERT_EQ(sum.size(), a.size());
    for (int i = 0; i < batch * 4; ++i) EXPECT_EQ(sum[i], 11 * i);
  }
  // The fixed extent cannot change.
  std::vector<Tensor> inputs;
  // The second extent is 3 where the model fixes 4, so Run reports "cannot be resized".
  inputs.push_back(FloatTensor({1, 3}, {1, 2, 3}, true));
  inputs.push_back(FloatTensor({1, 3}, {1, 2, 3}, true));
  auto outputs = (*runner)->Run(nullptr, MakeTensorSpan(inputs));
  EXPECT_THAT(outputs.status().message(), HasSubstr("cannot be resized"));
}

// The same model with and without XNNPACK.
struct RealModel {
  // File name under models/ in the test data directory. A name containing "quant" selects the
  // uint8 input path.
  const char* file;
  // Largest difference allowed between the two runs, in output units.
  float tolerance;
};

TEST(InferenceInterpreterDelegateRunnerTest, RealModelsAgreeWithXnnpack) {
  // The tolerance is in output units. For the float model that means 1e-3 in value, and for the
  // uint8 model 2 quantization steps.
  for (const RealModel& model :
       {RealModel{"deeplabv3_257_mv_gpu.tflite", 1e-3f},
        RealModel{"mobilenet_v2_1.0_224_quant.tflite", 2.0f}}) {
    SCOPED_TRACE(model.file);
    const std::string path = testdata::DataPath(
        absl::StrCat("models/", model.file));
    auto plain = RunnerFor(path);
    auto xnnpack = RunnerFor(path, Xnnpack(2));
    ASSERT_TRUE(plain.ok()) << plain.status();
    ASSERT_TRUE(xnnpack.ok()) << xnnpack.status();
    // Input type and size follow the file name: uint8 1x224x224x3 when it contains "quant",
    // otherwise float 1x257x257x3.
    const bool quantized =
        std::string(model.file).find("quant") != std::string::npos;
    std::vector<Tensor> inputs;
    if (quantized) {
      inputs.emplace_back(Tensor::ElementType::kUInt8,
                          Tensor::Shape{1, 224, 224, 3});
      auto view = inputs[0].GetCpuWriteView();
      for (size_t i = 0; i < inputs[0].bytes(); ++i) {
        // A fixed byte pattern in 0..250, so both runners see the same input on every run.
        view.buffer<uint8_t>()[i] = static_cast<uint8_t>((i * 7) % 251);
      }
    } else {
      inputs.emplace_back(Tensor::ElementType::kFloat32,
                          Tensor::Shape{1, 257, 257, 3});
      auto view = inputs[0].GetCpuWriteView();
      for (size_t i = 0; i < inputs[0].bytes() / 4; ++i) {
        // (i * 13) % 255 lies in 0..254, which maps into [-1, 0.992]. For example, i = 1 gives 13
        // / 127.5 - 1 ≈ -0.898.
        view.buffer<float>()[i] = static_cast<float>((i * 13) % 255) / 127.5f - 1;
      }
    }
    auto a = (*plain)->Run(nullptr, MakeTensorSpan(inputs));
    auto b = (*xnnpack)->Run(nullptr, MakeTensorSpan(inputs));
    ASSERT_TRUE(a.ok()) << a.status();
    ASSERT_TRUE(b.ok()) << b.status();
    ASSERT_EQ(a->size(), b->size());
    const Tensor& x = (*a)[0];
    const Tensor& y = (*b)[0];
    ASSERT_EQ(x.bytes(), y.bytes());
    float max_difference = 0;
    if (quantized) {
      std::vector<uint8_t> u = Values<uint8_t>(x), v = Values<uint8_t>(y);
      for (size_t i = 0; i < u.size(); ++i) {
        // u[i] - v[i] is computed as int, so negative differences keep their magnitude under
        // std::abs.
        max_difference = std::max<float>(max_difference, std::abs(u[i] - v[i]));
      }
      // Both runs must place their largest output value at the same index.
      EXPECT_EQ(std::max_element(u.begin(), u.end()) - u.begin(),
                std::max_element(v.begin(), v.end()) - v.begin());
      EXPECT_GT(x.quantization_parameters().scale, 0);
    } else {
      std::vector<float> u = Values<float>(x), v = Values<float>(y);
      for (size_t i = 0; i < u.size(); ++i) {
        max_difference = std::max(max_difference, std::abs(u[i] - v[i]));
      }
      // The float model gives 21 values for each of the 257 x 257 positions.
      EXPECT_THAT(x.shape().dims, ElementsAre(1, 257, 257, 21));
    }
    EXPECT_LE(max_difference, model.tolerance);
  }
}

}  // namespace
}  // namespace orvanta::regular_tflite
