/*
 * Tests the model loader, interpreter builder and interpreter together on a small conv, add and
 * custom "Double" model built in memory, plus one quantized image classifier read from disk.
 * ConvAddDoubleModel and ExpectedOutput give the graph and its exact result for inputs 1..16;
 * FillInput and Output read and write those 16 floats. RecordingReporter keeps two messages
 * because several failures report twice. TestDelegate supplies a delegate whose kernel always
 * fails, or whose preparation fails, to exercise CPU fallback and failed builds.
 */
#include "compat/tflite/interpreter.h"

#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/double_op_for_test.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/interpreter_utils.h"
#include "compat/tflite/kernel_util.h"
#include "compat/tflite/model.h"
#include "compat/tflite/schema/schema_generated.h"
#include "compat/tflite/xnnpack_delegate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/data_dir.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace tflite {
namespace {

using ::orvanta::model_tools::ModelEditor;
using ::testing::HasSubstr;

// Keeps the last two reports, as the task engine's reporter does.
class RecordingReporter : public ErrorReporter {
 public:
  int Report(const char* format, va_list args) override {
    char buffer[1024];
    // Messages longer than 1023 characters are cut to fit the buffer; the returned length is the
    // full formatted length, which can exceed the buffer.
    const int length = vsnprintf(buffer, sizeof(buffer), format, args);
    // Shifting before overwriting keeps exactly the last two reports; older ones are lost.
    previous = last;
    last = buffer;
    return length;
  }
  std::string last;
  std::string previous;
};

// input [1,4,4,1] -> CONV_2D 3x3 ones, bias 0.5, SAME -> ADD 1.0 -> "Double".
std::string ConvAddDoubleModel(std::vector<int> input_signature = {}) {
  ModelEditor m;
  const int input = m.AddTensor("input", TensorType_FLOAT32, {1, 4, 4, 1});
  // An empty signature leaves the shape fully fixed; {-1, 4, 4, 1} makes only the batch dimension
  // resizable.
  if (!input_signature.empty()) {
    m.subgraph().tensors[input]->shape_signature = input_signature;
  }
  const int filter = m.AddConstTensor("filter", TensorType_FLOAT32, {1, 3, 3, 1},
                                      std::vector<float>(9, 1.0f));
  const int bias = m.AddConstTensor("bias", TensorType_FLOAT32, {1},
                                    std::vector<float>{0.5f});
  const int conv = m.AddTensor("conv", TensorType_FLOAT32, {1, 4, 4, 1});
  const int one = m.AddConstTensor("one", TensorType_FLOAT32, {1},
                                   std::vector<float>{1.0f});
  const int sum = m.AddTensor("sum", TensorType_FLOAT32, {1, 4, 4, 1});
  const int output = m.AddTensor("output", TensorType_FLOAT32, {1, 4, 4, 1});
  BuiltinOptionsUnion conv_options;
  Conv2DOptionsT c;
  c.padding = Padding_SAME;
  c.stride_w = c.stride_h = 1;
  conv_options.Set(c);
  m.AddOperator(BuiltinOperator_CONV_2D, {input, filter, bias}, {conv},
                std::move(conv_options));
  BuiltinOptionsUnion add_options;
  add_options.Set(AddOptionsT());
  m.AddOperator(BuiltinOperator_ADD, {conv, one}, {sum}, std::move(add_options));
  m.AddCustomOperator("Double", {sum}, {output});
  m.SetInputs({input});
  m.SetOutputs({output});
  return m.Serialize();
}

// The model's result for input values 1..16 (row-major 4x4).
std::vector<float> ExpectedOutput() {
  std::vector<float> expected;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      float sum = 0.5f;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int yy = y + dy, xx = x + dx;
          // With SAME padding and stride 1, neighbours outside the 4x4 grid count as zero and are
          // simply skipped; the input value at (yy, xx) is 1 + yy*4 + xx.
          if (yy >= 0 && yy < 4 && xx >= 0 && xx < 4) sum += 1 + yy * 4 + xx;
        }
      }
      // Adds the constant 1, then doubles, treating "Double" as multiplying by two; for (0,0):
      // (1+2+5+6 + 0.5 + 1) * 2 = 31.
      expected.push_back(2 * (sum + 1));
    }
  }
  return expected;
}

void FillInput(Interpreter& interpreter) {
  float* in = interpreter.typed_input_tensor<float>(0);
  // A failed ASSERT here returns only from FillInput, so the calling test keeps running.
  ASSERT_NE(in, nullptr);
  std::iota(in, in + 16, 1.0f);
}

std::vector<float> Output(Interpreter& interpreter) {
  const float* out = interpreter.typed_output_tensor<float>(0);
  // Reads exactly 16 floats, which only fits the [1,4,4,1] output; a resized output is not
  // covered.
  return std::vector<float>(out, out + 16);
}

// The conv + add + "Double" model with a resolver that has all its kernels.
class ConvAddDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = FlatBufferModel::BuildFromBuffer(bytes_.data(), bytes_.size(),
                                              &reporter_);
    ASSERT_NE(model_, nullptr) << reporter_.last;
    // The builtin resolver has no kernel for "Double", so it is added on top of the builtins.
    resolver_.AddCustom("Double", RegisterDoubleForTest());
  }

  std::string bytes_ = ConvAddDoubleModel();
  RecordingReporter reporter_;
  std::unique_ptr<FlatBufferModel> model_;
  ops::builtin::BuiltinOpResolver resolver_;
};

TEST_F(ConvAddDoubleTest, RunsBuiltinAndCustomOpsWithKnownOutputs) {
  std::unique_ptr<Interpreter> interpreter;
  // The builder is a temporary; only the model and resolver, both fixtures, need to outlive the
  // interpreter.
  ASSERT_EQ(InterpreterBuilder(*model_, resolver_)(&interpreter), kTfLiteOk)
      << reporter_.last;
  ASSERT_NE(interpreter, nullptr);
  // Tensor indices follow AddTensor order: input 0, filter 1, bias 2, conv 3, one 4, sum 5, output
  // 6, so seven tensors in all.
  EXPECT_EQ(interpreter->inputs(), std::vector<int>{0});
  EXPECT_EQ(interpreter->outputs(), std::vector<int>{6});
  EXPECT_EQ(interpreter->tensors_size(), 7u);
  EXPECT_STREQ(interpreter->tensor(3)->name, "conv");
  // 7 is one past the last index; both out-of-range lookups return null instead of failing.
  EXPECT_EQ(interpreter->tensor(7), nullptr);
  EXPECT_EQ(interpreter->tensor(-1), nullptr);
  // The input is float32, so a typed view as uint8_t yields null.
  EXPECT_EQ(interpreter->typed_input_tensor<uint8_t>(0), nullptr);
  EXPECT_STREQ(interpreter->GetOutputName(0), "output");
  ASSERT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  FillInput(*interpreter);
  ASSERT_EQ(interpreter->Invoke(), kTfLiteOk) << reporter_.last;
  EXPECT_EQ(Output(*interpreter), ExpectedOutput());
  EXPECT_EQ(Output(*interpreter)[0], 31.0f);  // (1+2+5+6 + 0.5 + 1) * 2
}

TEST(InterpreterTest, MissingOpsFailWithTheRuntimesReport) {
  const std::string bytes = ConvAddDoubleModel();
  RecordingReporter reporter;
  auto model = FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size(),
                                                &reporter);
  ASSERT_NE(model, nullptr);
  {
    SCOPED_TRACE("custom op not registered: found when preparing");
    ops::builtin::BuiltinOpResolver resolver;
    std::unique_ptr<Interpreter> interpreter;
    // With the builtin resolver, a missing custom op does not stop the build; it surfaces only
    // when tensors are allocated.
    ASSERT_EQ(InterpreterBuilder(*model, resolver)(&interpreter), kTfLiteOk);
    EXPECT_EQ(interpreter->AllocateTensors(), kTfLiteUnresolvedOps);
    // The failure produces two reports: the unresolved op first, then the prepare failure, which
    // is why both slots are checked.
    EXPECT_THAT(reporter.previous,
                HasSubstr("Encountered unresolved custom op: Double"));
    EXPECT_THAT(reporter.last, HasSubstr("failed to prepare"));
  }
  {
    SCOPED_TRACE("a plain resolver has no builtin kernels");
    // A resolver that is not a BuiltinOpResolver goes through the lookup callbacks, which find no
    // CONV_2D kernel, so the build itself fails.
    MutableOpResolver resolver;
    resolver.AddCustom("Double", RegisterDoubleForTest());
    std::unique_ptr<Interpreter> interpreter;
    EXPECT_EQ(InterpreterBuilder(*model, resolver)(&interpreter), kTfLiteError);
    // The message may be either of the last two reports, so both are searched together.
    EXPECT_THAT(reporter.previous + reporter.last,
                HasSubstr("Didn't find op for builtin opcode 'CONV_2D'"));
  }
}

TEST(FlatBufferModelTest, RefusesBytesThatAreNotAValidModel) {
  const std::string good = ConvAddDoubleModel();
  std::string wrong_id = good;
  // Byte 4 is the first byte of the model identifier, so this buffer passes the size check and
  // fails the identifier check.
  wrong_id[4] = 'X';
  std::string bad_offset = good;
  // Root offset pointing far outside the buffer.
  bad_offset[0] = '\xff';
  bad_offset[1] = '\xff';
  bad_offset[2] = '\xff';
  bad_offset[3] = '\x7f';
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // An empty buffer fails the 8-byte minimum, while the truncated and out-of-range ones fail the
  // flatbuffers verifier; all three give the generic message.
  for (const Case& c : std::vector<Case>{
           {"empty", "", "The model is not a valid Flatbuffer buffer"},
           {"truncated", good.substr(0, good.size() / 2),
            "The model is not a valid Flatbuffer buffer"},
           {"root out of range", bad_offset,
            "The model is not a valid Flatbuffer buffer"},
           {"identifier", wrong_id, "should be 'TFL3'"},
       }) {
    SCOPED_TRACE(c.name);
    RecordingReporter reporter;
    EXPECT_EQ(FlatBufferModel::BuildFromBuffer(c.bytes.data(), c.bytes.size(),
                                               &reporter),
              nullptr);
    EXPECT_THAT(reporter.last, HasSubstr(c.message));
  }
}

TEST(FlatBufferModelTest, ExtraVerifierCanRefuse) {
  struct Refuse : TfLiteVerifier {
    // The extra verifier runs before the flatbuffers check; when it refuses, Build returns null
    // without a report of its own, so "refused" is the last message.
    bool Verify(const char*, int, ErrorReporter* reporter) override {
      reporter->Report("refused");
      return false;
    }
  } refuse;
  const std::string bytes = ConvAddDoubleModel();
  RecordingReporter reporter;
  EXPECT_EQ(FlatBufferModel::VerifyAndBuildFromBuffer(bytes.data(), bytes.size(),
                                                      &refuse, &reporter),
            nullptr);
  EXPECT_EQ(reporter.last, "refused");
  // A null extra verifier is skipped, and the same bytes then load.
  EXPECT_NE(FlatBufferModel::VerifyAndBuildFromBuffer(bytes.data(), bytes.size(),
                                                      nullptr, &reporter),
            nullptr);
}

TEST(FlatBufferModelTest, FileThatCannotBeOpenedIsReported) {
  RecordingReporter reporter;
  EXPECT_EQ(FlatBufferModel::BuildFromFile("/nonexistent/model.tflite", &reporter),
            nullptr);
  EXPECT_EQ(reporter.last, "Could not open '/nonexistent/model.tflite'.");
}

// A delegate that takes over every node; its kernel or its preparation fails.
struct TestDelegate {
  bool fail_prepare = false;
  TfLiteDelegate delegate = TfLiteDelegateCreate();
  int invocations = 0;

  TestDelegate() {
    delegate.data_ = this;
    delegate.Prepare = [](TfLiteContext* context, TfLiteDelegate* d) {
      auto* self = static_cast<TestDelegate*>(d->data_);
      if (self->fail_prepare) return kTfLiteError;
      // One registration is shared by every TestDelegate; its invoke finds the owning instance
      // through the delegate params stored as the node's builtin_data.
      static TfLiteRegistration kernel = [] {
        TfLiteRegistration r{};
        r.custom_name = "FailingTestDelegate";
        r.invoke = [](TfLiteContext*, TfLiteNode* node) {
          auto* s = static_cast<TestDelegate*>(
              static_cast<TfLiteDelegateParams*>(node->builtin_data)
                  ->delegate->data_);
          ++s->invocations;
          return kTfLiteError;
        };
        return r;
      }();
      TfLiteIntArray* plan = nullptr;
      if (context->GetExecutionPlan(context, &plan) != kTfLiteOk) {
        return kTfLiteError;
      }
      // Replaces the whole execution plan with a single delegate kernel, so every node runs
      // through the failing invoke.
      return context->ReplaceNodeSubsetsWithDelegateKernels(context, kernel,
                                                            plan, d);
    };
  }
};

// The delegate is added through the builder, where delegate fallback is enabled.
TEST_F(ConvAddDoubleTest, FailedDelegatedRunFallsBackToTheCpu) {
  TestDelegate delegate;
  std::unique_ptr<Interpreter> interpreter;
  InterpreterBuilder builder(*model_, resolver_);
  builder.AddDelegate(&delegate.delegate);
  ASSERT_EQ(builder(&interpreter), kTfLiteOk) << reporter_.last;
  ASSERT_EQ(interpreter->AllocateTensors(), kTfLiteOk);

  FillInput(*interpreter);
  // The delegated kernel runs once and fails the whole Invoke.
  EXPECT_EQ(interpreter->Invoke(), kTfLiteError);
  EXPECT_EQ(delegate.invocations, 1);

  FillInput(*interpreter);
  EXPECT_EQ(delegates::InterpreterUtils::InvokeWithCPUFallback(interpreter.get()),
            kTfLiteOk);  // the failed run above already removed the delegate
  EXPECT_EQ(Output(*interpreter), ExpectedOutput());
  // Still 1, so the delegated kernel did not run again during the CPU run.
  EXPECT_EQ(delegate.invocations, 1);
}

TEST_F(ConvAddDoubleTest, InvokeWithCpuFallbackReportsDelegateError) {
  std::unique_ptr<Interpreter> interpreter;
  ASSERT_EQ(InterpreterBuilder(*model_, resolver_)(&interpreter), kTfLiteOk);
  // Ownership of the TestDelegate passes to the interpreter, whose deleter frees it through data_;
  // the raw pointer is kept only to read the counter.
  auto owned = std::make_unique<TestDelegate>();
  TestDelegate* delegate = owned.get();
  ASSERT_EQ(interpreter->ModifyGraphWithDelegate(TfLiteDelegatePtr(
                &owned.release()->delegate,
                [](TfLiteDelegate* d) { delete static_cast<TestDelegate*>(d->data_); })),
            kTfLiteOk);
  ASSERT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  FillInput(*interpreter);
  // The delegate fails, the CPU re-run succeeds, and the status reports that a delegate failed
  // although the output below is correct.
  EXPECT_EQ(delegates::InterpreterUtils::InvokeWithCPUFallback(interpreter.get()),
            kTfLiteDelegateError);
  EXPECT_EQ(delegate->invocations, 1);
  EXPECT_EQ(Output(*interpreter), ExpectedOutput());
}

TEST_F(ConvAddDoubleTest, DelegateThatFailsToPrepareFailsTheBuild) {
  TestDelegate delegate;
  // Prepare now fails, so creating the C interpreter fails and the builder returns an error with
  // the output still null.
  delegate.fail_prepare = true;
  std::unique_ptr<Interpreter> interpreter;
  InterpreterBuilder builder(*model_, resolver_);
  builder.AddDelegate(&delegate.delegate);
  EXPECT_EQ(builder(&interpreter), kTfLiteError);
  EXPECT_EQ(interpreter, nullptr);
}

TEST(InterpreterTest, XnnpackDelegateGivesTheSameResult) {
  const std::string bytes = ConvAddDoubleModel();
  RecordingReporter reporter;
  auto model = FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size(),
                                                &reporter);
  ops::builtin::BuiltinOpResolverWithoutDefaultDelegates resolver;
  resolver.AddCustom("Double", RegisterDoubleForTest());
  TfLiteXNNPackDelegateOptions options = TfLiteXNNPackDelegateOptionsDefault();
  options.num_threads = 2;
  TfLiteDelegatePtr xnnpack(TfLiteXNNPackDelegateCreate(&options),
                            TfLiteXNNPackDelegateDelete);
  ASSERT_NE(xnnpack, nullptr);
  std::unique_ptr<Interpreter> interpreter;
  InterpreterBuilder builder(*model, resolver);
  builder.AddDelegate(xnnpack.get());
  // The two-argument call passes 2 threads through SetNumThreads before building.
  ASSERT_EQ(builder(&interpreter, 2), kTfLiteOk) << reporter.last;
  ASSERT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  FillInput(*interpreter);
  ASSERT_EQ(interpreter->Invoke(), kTfLiteOk) << reporter.last;
  EXPECT_EQ(Output(*interpreter), ExpectedOutput());
  interpreter.reset();  // before the delegate it uses
}

TEST(InterpreterBuilderTest, RejectsThreadCountBelowMinusOne) {
  const std::string bytes = ConvAddDoubleModel();
  RecordingReporter reporter;
  auto model = FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size(),
                                                &reporter);
  ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<Interpreter> interpreter;
  // -2 is rejected before any model check, and the output pointer is reset.
  EXPECT_EQ(InterpreterBuilder(*model, resolver)(&interpreter, -2), kTfLiteError);
  EXPECT_THAT(reporter.last, HasSubstr("num_threads should be >= 0 or just -1"));
}

TEST(InterpreterTest, ResizeAndCancellation) {
  // Only the batch dimension is marked dynamic.
  const std::string bytes = ConvAddDoubleModel({-1, 4, 4, 1});
  RecordingReporter reporter;
  auto model = FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size(),
                                                &reporter);
  ops::builtin::BuiltinOpResolver resolver;
  resolver.AddCustom("Double", RegisterDoubleForTest());
  std::unique_ptr<Interpreter> interpreter;
  ASSERT_EQ(InterpreterBuilder(*model, resolver)(&interpreter), kTfLiteOk);

  // Dimension 1 is fixed at 4 by the signature, so a strict resize to 5 is refused.
  EXPECT_EQ(interpreter->ResizeInputTensorStrict(0, {1, 5, 4, 1}), kTfLiteError);
  EXPECT_THAT(reporter.last, HasSubstr("Attempting to resize dimension 1"));
  // Only index 0 is an input; 3 is the conv tensor, so the resize is refused.
  EXPECT_EQ(interpreter->ResizeInputTensor(3, {1}), kTfLiteError);
  ASSERT_EQ(interpreter->ResizeInputTensorStrict(0, {2, 4, 4, 1}), kTfLiteOk);
  ASSERT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  // A batch of 2 carries through every op to the output: 2 * 16 floats.
  EXPECT_EQ(interpreter->output_tensor(0)->dims->data[0], 2);
  EXPECT_EQ(interpreter->output_tensor(0)->bytes, 2 * 16 * sizeof(float));

  bool cancelled = true;
  // The callback gets &cancelled back as data; while it returns true, Invoke stops with an error.
  interpreter->SetCancellationFunction(
      &cancelled, [](void* data) { return *static_cast<bool*>(data); });
  EXPECT_EQ(interpreter->Invoke(), kTfLiteError);
  EXPECT_EQ(reporter.last, "Client requested cancel during Invoke()");
  cancelled = false;
  // Clearing the flag is enough; the next Invoke needs no re-allocation.
  EXPECT_EQ(interpreter->Invoke(), kTfLiteOk);
}

TEST(InterpreterTest, RunsThePublicMobilenet) {
  const std::string path =
      orvanta::testdata::DataPath("models/mobilenet_v2_1.0_224_quant.tflite");
  RecordingReporter reporter;
  auto model = FlatBufferModel::BuildFromFile(path.c_str(), &reporter);
  ASSERT_NE(model, nullptr) << reporter.last;
  ASSERT_NE(model->GetModel()->metadata(), nullptr);
  ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<Interpreter> interpreter;
  ASSERT_EQ(InterpreterBuilder(*model, resolver)(&interpreter, 2), kTfLiteOk)
      << reporter.last;
  ASSERT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  TfLiteTensor* input = interpreter->input_tensor(0);
  ASSERT_EQ(input->type, kTfLiteUInt8);
  ASSERT_EQ(input->bytes, 224u * 224 * 3);
  uint8_t* pixels = interpreter->typed_input_tensor<uint8_t>(0);
  // A fixed pattern keeps the run repeatable; only the sum of the scores is checked, not a class.
  for (size_t i = 0; i < input->bytes; ++i) pixels[i] = (i * 7) % 256;
  ASSERT_EQ(interpreter->Invoke(), kTfLiteOk) << reporter.last;
  const TfLiteTensor* output = interpreter->output_tensor(0);
  // One uint8 score for each of 1001 classes.
  ASSERT_EQ(output->bytes, 1001u);
  const uint8_t* scores = interpreter->typed_output_tensor<uint8_t>(0);
  // Quantized softmax (scale 1/256): the scores add up to about one.
  const int total = std::accumulate(scores, scores + 1001, 0);
  // For example, with scale 1/256 a total near 256 gives a product near 1.0.
  EXPECT_NEAR(total * output->params.scale, 1.0, 0.1);
}

}  // namespace
}  // namespace tflite
