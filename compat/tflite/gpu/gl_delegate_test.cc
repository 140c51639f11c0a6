/*
 * Tests the GL delegate's C interface on small models built in memory, with each test's GL work
 * run inside the GlContext made in SetUp. Build turns serialized model bytes into an interpreter
 * and, once per fixture, a delegate with default options. Tests then bind GL buffers, apply the
 * delegate, allocate and invoke, and check the results against Square of the input and against the
 * copy counters from GetGlDelegateCopies. Reports catches the runtime's report text and
 * LoggedErrors the log, and tests match their exact phrasing. TearDown deletes the interpreter
 * before the delegate, inside the context.
 */
#include "compat/tflite/gpu/gl_delegate.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_join.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/double_op_for_test.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/kernel_util.h"
#include "compat/tflite/model.h"
#include "gmock/gmock.h"
#include "gpu/gl_context.h"
#include "gtest/gtest.h"
#include "sorvane/gl/api.h"
#include "sorvane/gl/request_gpu_info.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace tflite::gpu::gl {
namespace gl_delegate_test {

using ::orvanta::GlContext;
using ::orvanta::model_tools::ModelEditor;
using ::testing::HasSubstr;

// Keeps every report.
class Reports : public ErrorReporter {
 public:
  // Formats into a fixed 2048-byte buffer; vsnprintf cuts a longer message short but still returns
  // its full length, so the returned length can exceed what was stored in lines.
  int Report(const char* format, va_list args) override {
    char buffer[2048];
    const int length = vsnprintf(buffer, sizeof(buffer), format, args);
    lines.push_back(buffer);
    return length;
  }
  // Joins the lines with newlines so a test can find a phrase anywhere in the reports with
  // HasSubstr.
  std::string All() const { return absl::StrJoin(lines, "\n"); }
  std::vector<std::string> lines;
};

// Keeps the error lines logged while it lives.
class LoggedErrors : public absl::LogSink {
 public:
  // Registers on construction and unregisters on destruction, so only entries logged while this
  // object lives reach text; a test must keep it alive across the call it checks.
  LoggedErrors() { absl::AddLogSink(this); }
  ~LoggedErrors() override { absl::RemoveLogSink(this); }
  // Every entry delivered to the sink is appended, one message per line, with no severity check
  // made here.
  void Send(const absl::LogEntry& entry) override {
    text += std::string(entry.text_message());
    text += "\n";
  }
  std::string text;
};

// y = (x + x) * x over `shape`, optionally between two CPU "Double"
// operators: x -> Double -> a -> ADD, MUL -> b -> Double -> y.
std::string SquareModel(const std::vector<int>& shape, bool cpu_ends = false,
                        tflite::TensorType input_type = TensorType_FLOAT32) {
  // Tensor indices follow AddTensor order, and the binding rows below depend on it: for a float
  // input x is 0, t is 1 and b is 2; with a non-float input the cast's output xf takes 1, so t and
  // b shift to 2 and 3.
  ModelEditor m;
  const int x = m.AddTensor("x", input_type, shape);
  int in = x;
  // A non-float input goes through CAST to float first, so ADD and MUL always see float32 and the
  // delegate's float32 rule is tested on x alone.
  if (input_type != TensorType_FLOAT32) {
    in = m.AddTensor("xf", TensorType_FLOAT32, shape);
    m.AddOperator(BuiltinOperator_CAST, {x}, {in});
  }
  // Double is the test kernel registered in SetUp, and the delegate leaves it on the CPU, so with
  // cpu_ends ADD and MUL form the middle partition.
  if (cpu_ends) {
    const int a = m.AddTensor("a", TensorType_FLOAT32, shape);
    m.AddCustomOperator("Double", {in}, {a});
    in = a;
  }
  const int t = m.AddTensor("t", TensorType_FLOAT32, shape);
  const int b = m.AddTensor("b", TensorType_FLOAT32, shape);
  // ADD(in, in) gives 2x and MUL by in gives 2x·x, which is what Square computes; e.g. x = -1.25
  // gives t = -2.5 and b = 3.125.
  m.AddOperator(BuiltinOperator_ADD, {in, in}, {t});
  m.AddOperator(BuiltinOperator_MUL, {t, in}, {b});
  int y = b;
  // With cpu_ends the input is doubled too, so in = 2x, b = 8x² and y = 16x², which is why the
  // chain test compares against a CPU run instead of Square.
  if (cpu_ends) {
    y = m.AddTensor("y", TensorType_FLOAT32, shape);
    m.AddCustomOperator("Double", {b}, {y});
  }
  m.SetInputs({x});
  m.SetOutputs({y});
  return m.Serialize();
}

// x -> ADD(x, x) -> y1 on the GPU, and x -> "Double" -> y2 on the CPU.
std::string FanOutModel(const std::vector<int>& shape) {
  // x feeds both an ADD the delegate can take and the CPU-only Double, so binding x must be
  // refused: the Double would read x's CPU memory, which a bound tensor never fills.
  ModelEditor m;
  const int x = m.AddTensor("x", TensorType_FLOAT32, shape);
  const int y1 = m.AddTensor("y1", TensorType_FLOAT32, shape);
  const int y2 = m.AddTensor("y2", TensorType_FLOAT32, shape);
  m.AddOperator(BuiltinOperator_ADD, {x, x}, {y1});
  m.AddCustomOperator("Double", {x}, {y2});
  m.SetInputs({x});
  m.SetOutputs({y1, y2});
  return m.Serialize();
}

// The expected output of SquareModel without cpu_ends, (x + x) * x.
float Square(float x) { return 2 * x * x; }

// Repeats the eleven values -1.25 to 1.25 in steps of 0.25, all exact in float32, so 2x² has no
// input rounding; e.g. i = 0 gives -1.25, i = 5 gives 0, i = 10 gives 1.25 and i = 11 wraps to
// -1.25.
std::vector<float> Ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = 0.25f * (static_cast<float>(i % 11) - 5);
  return v;
}

// Reserves `bytes` of storage, which may be more than the data, and uploads `values` to its start;
// with empty `values` the contents are left undefined, as glBufferData with null data leaves them.
// The binding is cleared afterwards so later GL calls see no leftover buffer.
GLuint NewBuffer(const std::vector<float>& values, size_t bytes) {
  GLuint id = 0;
  glGenBuffers(1, &id);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, id);
  glBufferData(GL_SHADER_STORAGE_BUFFER, bytes, nullptr, GL_STREAM_COPY);
  if (!values.empty()) {
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, values.size() * sizeof(float),
                    values.data());
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  return id;
}

// Maps the first n floats for reading; if mapping fails, the result keeps the zeros the vector
// starts with, so a test sees wrong values instead of crashing.
std::vector<float> ReadBuffer(GLuint id, size_t n) {
  std::vector<float> values(n);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, id);
  const void* data = glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0,
                                      n * sizeof(float), GL_MAP_READ_BIT);
  if (data != nullptr) std::memcpy(values.data(), data, n * sizeof(float));
  glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  return values;
}

// Buffer names in use among the first few thousand.
int LiveBuffers() {
  // Probes each name with glIsBuffer in the current context, so the count covers only names below
  // the bound; tests compare counts taken in the same context.
  int live = 0;
  for (GLuint id = 1; id < 4096; ++id) live += glIsBuffer(id) ? 1 : 0;
  return live;
}

class GlDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = GlContext::Create(EGL_NO_CONTEXT, /*create_thread=*/false);
    ASSERT_TRUE(context.ok()) << context.status();
    context_ = *context;
    // Registers the test-only Double kernel so models can hold a node that stays on the CPU beside
    // the delegated part.
    resolver_.AddCustom("Double", RegisterDoubleForTest());
  }
  void TearDown() override {
    // The interpreter goes before the delegate it was modified with, and both inside the context
    // because the delegate's GL objects need it; tests that already deleted the delegate set
    // delegate_ to null so it is not deleted twice.
    context_->Run([&] {
      interpreter_.reset();
      if (delegate_ != nullptr) TfLiteGpuDelegateDelete(delegate_);
      delegate_ = nullptr;
    });
  }

  // An interpreter of `model`, its delegate made with `options`; call in
  // the context.
  void Build(const std::string& model) {
    // Kept in a member so the bytes live as long as model_ and the interpreter built from it.
    model_bytes_ = model;
    model_ = FlatBufferModel::BuildFromBuffer(model_bytes_.data(),
                                              model_bytes_.size(), &reports_);
    ASSERT_NE(model_, nullptr);
    ASSERT_EQ(InterpreterBuilder(*model_, resolver_)(&interpreter_), kTfLiteOk);
    // The delegate is made only when none exists; tests that delete it set delegate_ to null so
    // the next Build makes a fresh one, because bindings are refused once a delegate has been
    // applied.
    if (delegate_ == nullptr) delegate_ = TfLiteGpuDelegateCreate(nullptr);
    ASSERT_NE(delegate_, nullptr);
  }

  void SetInput(const std::vector<float>& values) {
    TfLiteTensor* t = interpreter_->input_tensor(0);
    // The tensor must hold exactly values.size() float32 values, e.g. 16 values or 64 bytes for
    // shape [1,2,2,4], before the raw copy.
    ASSERT_EQ(t->bytes, values.size() * sizeof(float));
    std::memcpy(t->data.raw, values.data(), t->bytes);
  }
  std::vector<float> Output() {
    const TfLiteTensor* t = interpreter_->output_tensor(0);
    // Reads the output's CPU memory, which a bound output never receives, so tests of bound
    // outputs read the GL buffer instead.
    return std::vector<float>(t->data.f, t->data.f + t->bytes / sizeof(float));
  }

  std::shared_ptr<GlContext> context_;
  ops::builtin::BuiltinOpResolverWithoutDefaultDelegates resolver_;
  Reports reports_;
  std::string model_bytes_;
  std::unique_ptr<FlatBufferModel> model_;
  std::unique_ptr<Interpreter> interpreter_;
  TfLiteDelegate* delegate_ = nullptr;
};

TEST_F(GlDelegateTest, BoundTensorsAreReadAndWrittenInPlace) {
  // 4 channels: the engine's own layout; 3: the layout kernels between.
  for (int channels : {4, 3}) {
    SCOPED_TRACE(channels);
    context_->Run([&] {
      const std::vector<int> shape = {1, 2, 3, channels};
      // Six elements per channel come from the 1×2×3 spatial size; e.g. 4 channels give n = 24
      // floats, and the buffers are n * 4 = 96 bytes.
      const size_t n = 6 * channels;
      Build(SquareModel(shape));
      const std::vector<float> x = Ramp(n);
      const GLuint in = NewBuffer(x, n * 4);
      const GLuint out = NewBuffer({}, n * 4);
      ASSERT_EQ(TfLiteGpuDelegateBindBufferToTensor(delegate_, in,
                                                    interpreter_->inputs()[0]),
                kTfLiteOk);
      ASSERT_EQ(TfLiteGpuDelegateBindBufferToTensor(delegate_, out,
                                                    interpreter_->outputs()[0]),
                kTfLiteOk);
      ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(delegate_), kTfLiteOk)
          << reports_.All();
      ASSERT_EQ(interpreter_->AllocateTensors(), kTfLiteOk) << reports_.All();
      // CPU memory of bound tensors is neither read nor written.
      SetInput(std::vector<float>(n, NAN));
      // The output's CPU memory is filled with -7 so any write to it by the delegate shows up in
      // the check below.
      TfLiteTensor* y = interpreter_->output_tensor(0);
      std::fill(y->data.f, y->data.f + n, -7.0f);
      // Two runs check that the bound buffers work on later invocations, not only the first.
      for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(interpreter_->Invoke(), kTfLiteOk) << reports_.All();
      }
      const std::vector<float> got = ReadBuffer(out, n);
      for (size_t i = 0; i < n; ++i) {
        EXPECT_FLOAT_EQ(got[i], Square(x[i])) << i;
        EXPECT_EQ(y->data.f[i], -7.0f) << i;
      }
      EXPECT_EQ(GetGlDelegateCopies(delegate_).host_inputs, 0);
      EXPECT_EQ(GetGlDelegateCopies(delegate_).host_outputs, 0);
      // The interpreter and delegate are released here so the next channel count gets a fresh
      // delegate that still takes bindings.
      interpreter_.reset();
      TfLiteGpuDelegateDelete(delegate_);
      delegate_ = nullptr;
      glDeleteBuffers(1, &in);
      glDeleteBuffers(1, &out);
    });
  }
}

TEST_F(GlDelegateTest, UnboundTensorsAreCopiedBothWays) {
  context_->Run([&] {
    Build(SquareModel({1, 3, 2, 5}));
    ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(delegate_), kTfLiteOk);
    ASSERT_EQ(interpreter_->AllocateTensors(), kTfLiteOk);
    for (int run = 1; run <= 2; ++run) {
      std::vector<float> x = Ramp(30);
      // Scaling by the run number makes the second input differ from the first, so an output left
      // over from run 1 would fail.
      for (float& v : x) v *= static_cast<float>(run);
      SetInput(x);
      ASSERT_EQ(interpreter_->Invoke(), kTfLiteOk) << reports_.All();
      const std::vector<float> y = Output();
      for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_FLOAT_EQ(y[i], Square(x[i])) << i;
      }
      // Each run copies the unbound input in and the output out once, so after run 1 both counters
      // are 1 and after run 2 both are 2.
      EXPECT_EQ(GetGlDelegateCopies(delegate_).host_inputs, run);
      EXPECT_EQ(GetGlDelegateCopies(delegate_).host_outputs, run);
    }
  });
}

TEST_F(GlDelegateTest, BindingsThatDoNotFitAreRefusedAtPrepare) {
  struct Row {
    const char* name;
    std::string model;
    int tensor;
    size_t bytes;
    const char* want;
  };
  // x [1,2,2,4] (64 float32 bytes) is tensor 0; in SquareModel t is tensor
  // 1 and b is 2, or with an int32 x, its cast is tensor 1.
  const std::vector<int> shape = {1, 2, 2, 4};
  const std::vector<Row> rows = {
      {"intermediate", SquareModel(shape), 1, 64,
       "Tensor 1 is bound to a GL buffer but is not an input or output of the "
       "delegated nodes."},
      {"small", SquareModel(shape), 0, 60,
       "Tensor 0 is bound to a GL buffer of 60 bytes, smaller than its 64 "
       "float32 bytes."},
      {"int32", SquareModel(shape, false, TensorType_INT32), 0, 64,
       "Tensor 0 is bound to a GL buffer but holds INT32, not float32."},
      {"no such tensor", SquareModel(shape), 99, 64,
       "Tensor 99 is bound to a GL buffer but is not an input or output of "
       "the delegated nodes."},
      // Nothing would fill x's CPU memory for the CPU's "Double".
      {"input read on the CPU too", FanOutModel(shape), 0, 64,
       "Tensor 0 is bound to a GL buffer but nodes left to the CPU read it."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    context_->Run([&] {
      reports_.lines.clear();
      Build(row.model);
      const GLuint buffer = NewBuffer({}, row.bytes);
      // Binding itself always succeeds here; the refusal is only found when
      // ModifyGraphWithDelegate checks the binding against the delegated part, e.g. 60 bytes
      // against the 16 × 4 = 64 the tensor needs.
      ASSERT_EQ(
          TfLiteGpuDelegateBindBufferToTensor(delegate_, buffer, row.tensor),
          kTfLiteOk);
      EXPECT_NE(interpreter_->ModifyGraphWithDelegate(delegate_), kTfLiteOk);
      EXPECT_THAT(reports_.All(), HasSubstr(row.want));
      interpreter_.reset();
      TfLiteGpuDelegateDelete(delegate_);
      delegate_ = nullptr;
      glDeleteBuffers(1, &buffer);
    });
  }
  // After the delegate is applied, bindings are refused.
  context_->Run([&] {
    Build(SquareModel({1, 2, 2, 4}));
    ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(delegate_), kTfLiteOk);
    const GLuint buffer = NewBuffer({}, 64);
    LoggedErrors logged;
    // A binding refused after the delegate is applied is logged rather than sent to the
    // interpreter's reporter, hence LoggedErrors instead of reports_.
    EXPECT_EQ(TfLiteGpuDelegateBindBufferToTensor(delegate_, buffer, 0),
              kTfLiteError);
    EXPECT_THAT(logged.text,
                HasSubstr("tensor 0 cannot be bound: the delegate is applied "
                          "already."));
    glDeleteBuffers(1, &buffer);
  });
}

TEST_F(GlDelegateTest, ResizeAfterPrepareFailsNamingTheTensor) {
  context_->Run([&] {
    Build(SquareModel({1, 2, 2, 4}));
    ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(delegate_), kTfLiteOk);
    ASSERT_EQ(interpreter_->AllocateTensors(), kTfLiteOk);
    // The resize succeeds on its own; the shape the delegate was built for is only checked at the
    // next AllocateTensors.
    ASSERT_EQ(interpreter_->ResizeInputTensor(0, {1, 4, 4, 4}), kTfLiteOk)
        << reports_.All();
    EXPECT_NE(interpreter_->AllocateTensors(), kTfLiteOk);
    EXPECT_THAT(reports_.All(),
                HasSubstr("Tensor 0 has shape [1, 4, 4, 4], not the shape "
                          "[1, 2, 2, 4] the GL delegate was built for."));
  });
}

TEST_F(GlDelegateTest, FailedRunFallsBackToTheCpuForGood) {
  context_->Run([&] {
    Build(SquareModel({1, 2, 2, 4}));
    const GLuint out = NewBuffer({}, 64);
    // Tensor 2 is b, the output of SquareModel with a float input.
    ASSERT_EQ(TfLiteGpuDelegateBindBufferToTensor(delegate_, out, 2),
              kTfLiteOk);
    ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(delegate_), kTfLiteOk);
    ASSERT_EQ(interpreter_->AllocateTensors(), kTfLiteOk);
    // The bound output is gone: the run fails and the CPU computes instead.
    glDeleteBuffers(1, &out);
    const std::vector<float> x = Ramp(16);
    SetInput(x);
    // The run fails, and the interpreter's CPU fallback computes the output in its place.
    EXPECT_EQ(interpreter_->Invoke(), kTfLiteError);
    EXPECT_THAT(reports_.All(), HasSubstr("GL delegate run failed: "));
    // Output is read before each later Invoke, so the first pass checks the fallback of the failed
    // run and the second the plain CPU run.
    for (int run = 0; run < 2; ++run) {
      const std::vector<float> y = Output();
      for (size_t i = 0; i < x.size(); ++i) EXPECT_FLOAT_EQ(y[i], Square(x[i]));
      EXPECT_EQ(interpreter_->Invoke(), kTfLiteOk);
    }
    // The delegate was dropped: it never ran again.
    EXPECT_EQ(GetGlDelegateCopies(delegate_).host_inputs, 1);
  });
}

TEST_F(GlDelegateTest, InvokeUnderAnotherShareGroupFails) {
  auto other = GlContext::Create(EGL_NO_CONTEXT, /*create_thread=*/false);
  ASSERT_TRUE(other.ok()) << other.status();
  context_->Run([&] {
    Build(SquareModel({1, 2, 2, 4}));
    ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(delegate_), kTfLiteOk);
    ASSERT_EQ(interpreter_->AllocateTensors(), kTfLiteOk);
  });
  (*other)->Run([&] {
    SetInput(Ramp(16));
    // The current context is of another share group, so the run fails before any input is copied,
    // as the zero counter below shows.
    EXPECT_EQ(interpreter_->Invoke(), kTfLiteError);
    EXPECT_THAT(reports_.All(),
                HasSubstr("The GL delegate's GL context, or one of its share "
                          "group, must be current."));
    EXPECT_EQ(GetGlDelegateCopies(delegate_).host_inputs, 0);
  });
}

TEST_F(GlDelegateTest, DeleteWithoutAContextFreesBuffersOnItsContext) {
  int before = 0, built = 0, after = 0;
  context_->Run([&] {
    before = LiveBuffers();
    Build(SquareModel({1, 4, 4, 3}));
    ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(delegate_), kTfLiteOk);
    ASSERT_EQ(interpreter_->AllocateTensors(), kTfLiteOk);
    SetInput(Ramp(48));
    ASSERT_EQ(interpreter_->Invoke(), kTfLiteOk) << reports_.All();
    interpreter_.reset();
    built = LiveBuffers();
  });
  // A new thread has no current context, so Delete must make its kept context current to free the
  // buffers it made.
  std::thread([&] {
    ASSERT_FALSE(GlContext::IsAnyContextCurrent());
    TfLiteGpuDelegateDelete(delegate_);
  }).join();
  delegate_ = nullptr;
  context_->Run([&] { after = LiveBuffers(); });
  // The count rising after the run shows the delegate made buffers; returning to the starting
  // count shows Delete from the other thread freed every one of them.
  EXPECT_GT(built, before);
  EXPECT_EQ(after, before);
}

TEST_F(GlDelegateTest, ChainWithThePartitionInTheMiddleEqualsTheCpu) {
  const std::string model = SquareModel({1, 3, 3, 2}, /*cpu_ends=*/true);
  std::vector<float> cpu;
  {
    // A CPU-only reference run from the same bytes and resolver, without the delegate, supplies
    // the expected 16x² outputs.
    auto m = FlatBufferModel::BuildFromBuffer(model.data(), model.size());
    std::unique_ptr<Interpreter> interpreter;
    ASSERT_EQ(InterpreterBuilder(*m, resolver_)(&interpreter), kTfLiteOk);
    ASSERT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
    const std::vector<float> x = Ramp(18);
    std::memcpy(interpreter->input_tensor(0)->data.raw, x.data(), 18 * 4);
    ASSERT_EQ(interpreter->Invoke(), kTfLiteOk);
    cpu.assign(interpreter->output_tensor(0)->data.f,
               interpreter->output_tensor(0)->data.f + 18);
  }
  context_->Run([&] {
    Build(model);
    ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(delegate_), kTfLiteOk);
    // ADD and MUL go to the GPU while both Doubles stay on the CPU.
    EXPECT_THAT(reports_.All(),
                HasSubstr("2 operations will run on the GPU, and the remaining "
                          "2 operations will run on the CPU."));
    ASSERT_EQ(interpreter_->AllocateTensors(), kTfLiteOk);
    SetInput(Ramp(18));
    ASSERT_EQ(interpreter_->Invoke(), kTfLiteOk) << reports_.All();
    // Exact equality: on these inputs the GPU part must give the same floats as the CPU kernels.
    EXPECT_EQ(Output(), cpu);
    // The delegated part's input a is written by the CPU Double, so it is unbound and copied once
    // for the single run.
    EXPECT_EQ(GetGlDelegateCopies(delegate_).host_inputs, 1);
  });
}

TEST_F(GlDelegateTest, ModelWithNothingTakenStaysOnTheCpu) {
  ModelEditor m;
  const int x = m.AddTensor("x", TensorType_FLOAT32, {1, 2});
  const int y = m.AddTensor("y", TensorType_FLOAT32, {1, 2});
  m.AddCustomOperator("Double", {x}, {y});
  m.SetInputs({x});
  m.SetOutputs({y});
  context_->Run([&] {
    Build(m.Serialize());
    ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(delegate_), kTfLiteOk);
    EXPECT_THAT(reports_.All(),
                HasSubstr("No operations will run on the GPU, and all 1 "
                          "operations will run on the CPU."));
    ASSERT_EQ(interpreter_->AllocateTensors(), kTfLiteOk);
    SetInput({1.5f, -2.0f});
    ASSERT_EQ(interpreter_->Invoke(), kTfLiteOk);
    // The CPU Double doubles each value: 1.5 gives 3 and -2 gives -4.
    EXPECT_EQ(Output(), (std::vector<float>{3.0f, -4.0f}));
  });
}

TEST_F(GlDelegateTest, NodesOnRunTimeSizedTensorsStayOnTheCpu) {
  // x -> SHAPE -> s; RESHAPE(x, s) -> r, sized at run time; ADD(r, r) -> y.
  ModelEditor m;
  const int x = m.AddTensor("x", TensorType_FLOAT32, {1, 2, 2, 4});
  const int s = m.AddTensor("s", TensorType_INT32, {4});
  const int r = m.AddTensor("r", TensorType_FLOAT32, {1, 2, 2, 4});
  const int y = m.AddTensor("y", TensorType_FLOAT32, {1, 2, 2, 4});
  BuiltinOptionsUnion shape_options;
  ShapeOptionsT shape;
  shape.out_type = TensorType_INT32;
  shape_options.Set(shape);
  m.AddOperator(BuiltinOperator_SHAPE, {x}, {s}, std::move(shape_options));
  m.AddOperator(BuiltinOperator_RESHAPE, {x, s}, {r});
  m.AddOperator(BuiltinOperator_ADD, {r, r}, {y});
  m.SetInputs({x});
  m.SetOutputs({y});
  context_->Run([&] {
    Build(m.Serialize());
    // Applied after allocation, as the inference calculators do: r is
    // dynamic by then.
    ASSERT_EQ(interpreter_->AllocateTensors(), kTfLiteOk) << reports_.All();
    ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(delegate_), kTfLiteOk)
        << reports_.All();
    EXPECT_THAT(reports_.All(),
                HasSubstr("1 operations with tensors sized at run time will "
                          "run on the CPU."));
    ASSERT_EQ(interpreter_->AllocateTensors(), kTfLiteOk);
    const std::vector<float> in = Ramp(16);
    SetInput(in);
    ASSERT_EQ(interpreter_->Invoke(), kTfLiteOk) << reports_.All();
    const std::vector<float> out = Output();
    // r reshapes x to its own shape, so ADD(r, r) gives 2x element by element; e.g. -1.25 gives
    // -2.5.
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], 2 * in[i]);
    EXPECT_EQ(GetGlDelegateCopies(delegate_).host_inputs, 0);
  });
}

TEST(GlDelegateOptionsTest, RefusedOptionsGiveNullNamingTheField) {
  auto context = GlContext::Create(EGL_NO_CONTEXT, /*create_thread=*/false);
  ASSERT_TRUE(context.ok()) << context.status();
  struct Row {
    const char* name;
    void (*change)(TfLiteGpuDelegateOptions*);
    const char* want;  // empty: a delegate is made
  };
  const std::vector<Row> rows = {
      {"defaults", [](TfLiteGpuDelegateOptions*) {}, ""},
      {"buffer",
       [](TfLiteGpuDelegateOptions* o) {
         o->compile_options.preferred_gl_object_type =
             TFLITE_GL_OBJECT_TYPE_BUFFER;
       },
       ""},
      {"inline parameters and precision loss",
       [](TfLiteGpuDelegateOptions* o) {
         o->compile_options.inline_parameters = 1;
         o->compile_options.precision_loss_allowed = 1;
       },
       ""},
      {"texture",
       [](TfLiteGpuDelegateOptions* o) {
         o->compile_options.preferred_gl_object_type =
             TFLITE_GL_OBJECT_TYPE_TEXTURE;
       },
       "compile_options.preferred_gl_object_type TEXTURE"},
      {"unknown object type",
       [](TfLiteGpuDelegateOptions* o) {
         o->compile_options.preferred_gl_object_type = 7;
       },
       "compile_options.preferred_gl_object_type 7 is not a "
       "TfLiteGlObjectType"},
      {"dynamic batch",
       [](TfLiteGpuDelegateOptions* o) {
         o->compile_options.dynamic_batch_enabled = 1;
       },
       "compile_options.dynamic_batch_enabled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TfLiteGpuDelegateOptions options = TfLiteGpuDelegateOptionsDefault();
    row.change(&options);
    LoggedErrors logged;
    (*context)->Run([&] {
      TfLiteDelegate* delegate = TfLiteGpuDelegateCreate(&options);
      // A row with empty want expects a delegate; every other row expects null and that text in
      // the log.
      EXPECT_EQ(delegate == nullptr, row.want[0] != '\0');
      EXPECT_THAT(logged.text, HasSubstr(row.want));
      TfLiteGpuDelegateDelete(delegate);
    });
  }
  LoggedErrors logged;
  // Called outside Run, so no context is current and creation is refused with a log line.
  EXPECT_EQ(TfLiteGpuDelegateCreate(nullptr), nullptr);
  EXPECT_THAT(logged.text, HasSubstr("no GlContext of the library is current"));
}

TEST(GlDelegateOptionsTest, PrecisionLossGivesFloat16OnlyWhereExplicit) {
  ::sorvane::GpuInfo fp16, llvmpipe;
  // A hand-made GpuInfo that reports the explicit float16 extensions, set against the info queried
  // from the test's real context.
  fp16.opengl_info.extensions = {
      "GL_EXT_shader_16bit_storage",
      "GL_EXT_shader_explicit_arithmetic_types_float16"};
  auto context = GlContext::Create(EGL_NO_CONTEXT, /*create_thread=*/false);
  ASSERT_TRUE(context.ok()) << context.status();
  (*context)->Run([&] {
    const absl::Status status = ::sorvane::gl::RequestGpuInfo(&llvmpipe);
    EXPECT_TRUE(status.ok()) << status;
  });
  TfLiteGpuDelegateOptions lossy = TfLiteGpuDelegateOptionsDefault();
  lossy.compile_options.precision_loss_allowed = 1;
  const TfLiteGpuDelegateOptions exact = TfLiteGpuDelegateOptionsDefault();
  using ::sorvane::CalculationsPrecision;
  using ::sorvane::gl::PrecisionForOptions;
  EXPECT_EQ(PrecisionForOptions(GlDelegateInferenceOptions(lossy), fp16),
            CalculationsPrecision::F32_F16);
  EXPECT_EQ(PrecisionForOptions(GlDelegateInferenceOptions(exact), fp16),
            CalculationsPrecision::F32);
  // The same lossy options give F32 on the queried device, so float16 follows from the device's
  // reported extensions and not from the option alone.
  EXPECT_EQ(PrecisionForOptions(GlDelegateInferenceOptions(lossy), llvmpipe),
            CalculationsPrecision::F32);
}

}  // namespace gl_delegate_test
}  // namespace tflite::gpu::gl
