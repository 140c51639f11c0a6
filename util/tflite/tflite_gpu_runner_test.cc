/*
 * Tests the GPU runner in GL contexts that are made fresh for each test. They cover the back-end
 * choice and its fallback line, the GPU and model shapes it reports, refusals of calls made out of
 * order or in the wrong share group, and destruction when the kept context is busy on another
 * thread. The OpenCL fixture runs the OpenCL paths on FakeClEnvironment, whose counts and recorded
 * definitions show which build path ran: from the graph, from serialized bytes, or a fallback
 * after bytes were refused. LineSink keeps only lines logged from tflite_gpu_runner.cc, so tests
 * can compare whole vectors of log lines exactly.
 */
#include "util/tflite/tflite_gpu_runner.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "compat/log/globals.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/gl/gl_buffer.h"
#include "gpu/gl_context.h"
#include "gtest/gtest.h"
#include "sorvane/testing/fake_cl_environment.h"
#include "sorvane/testing/oracle/oracle.h"
#include "util/tflite/tflite_gpu_runner_test_util.h"

namespace tflite::gpu {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::GlContext;
using testing::ConvAddModel;
using testing::DoubleModel;
using testing::LoadedModel;

// The runner's own verbose lines (at verbosity 2), or with `errors` its
// error lines.
class LineSink : public absl::LogSink {
 public:
  // The level is raised to 2 so the runner's VLOG(2) lines are emitted at all; the level in force
  // before is kept so the destructor can restore it.
  explicit LineSink(bool errors = false) : errors_(errors) {
    previous_ = absl::SetVLogLevel("tflite_gpu_runner", 2);
    absl::AddLogSink(this);
  }
  ~LineSink() override {
    // The sink is removed before the level is restored, so no line logged during teardown reaches
    // a sink that is being destroyed.
    absl::RemoveLogSink(this);
    absl::SetVLogLevel("tflite_gpu_runner", previous_);
  }
  // Send can run on whichever thread logs, which is why lines_ is guarded by the mutex.
  void Send(const absl::LogEntry& entry) override {
    // A failing check also logs an error line of its own.
    const bool wanted =
        errors_ ? entry.log_severity() == absl::LogSeverity::kError
                : entry.verbosity() != absl::LogEntry::kNoVerbosityLevel;
    // Filtering on the source file keeps out lines from GL, EGL and the oracle. With errors off,
    // only entries carrying a verbosity level pass, so LOG(INFO) or LOG(ERROR) lines from the
    // runner are dropped.
    if (entry.source_basename() != "tflite_gpu_runner.cc" || !wanted) return;
    absl::MutexLock lock(&mutex_);
    lines_.emplace_back(entry.text_message());
  }
  // Returns a copy taken under the lock, so callers compare a snapshot while logging may still go
  // on.
  std::vector<std::string> lines() const {
    absl::MutexLock lock(&mutex_);
    return lines_;
  }

 private:
  const bool errors_;
  // The level that SetVLogLevel returned, written back by the destructor.
  int previous_ = 0;
  mutable absl::Mutex mutex_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mutex_);
};

class TFLiteGPURunnerTest : public ::testing::Test {
 protected:
  // Each test gets a context with no share group of its own, so GL objects from one test never
  // leak into the next.
  void SetUp() override {
    auto context = GlContext::Create(EGL_NO_CONTEXT, /*create_thread=*/false);
    ASSERT_TRUE(context.ok()) << context.status();
    context_ = *context;
  }

  // A runner of `model`, initialized; built in `context_` when `build`.
  std::unique_ptr<TFLiteGPURunner> Runner(const LoadedModel& model,
                                          bool build) {
    // OpenGL is forced so the result does not depend on whether OpenCL is present.
    // InitializeWithModel runs outside any context because only Build needs one.
    auto runner = std::make_unique<TFLiteGPURunner>(InferenceOptions{});
    runner->SelectOpenGlBackend();
    absl::Status status =
        runner->InitializeWithModel(*model.flatbuffer, model.resolver);
    EXPECT_TRUE(status.ok()) << status;
    if (build) {
      // Build runs inside Run because it needs a current context, and the runner keeps that
      // context for every later call.
      status = context_->Run([&] { return runner->Build(); });
      EXPECT_TRUE(status.ok()) << status;
    }
    // The steps use EXPECT rather than ASSERT because the helper returns a value. A failed step
    // still hands back the runner, and the test fails again when it uses it.
    return runner;
  }

  std::shared_ptr<GlContext> context_;
};

// Both the code and the full message are compared, so any change in the runner's wording breaks
// these tests on purpose.
void ExpectStatus(const absl::Status& status, absl::StatusCode code,
                  const std::string& message) {
  EXPECT_EQ(status.code(), code) << status;
  EXPECT_EQ(status.message(), message);
}

// With no back end forced, the runner tries OpenCL first and logs exactly one verbose line giving
// the reason it fell back.
TEST_F(TFLiteGPURunnerTest, AnyFallsBackToOpenGlWithTheStandInsReason) {
  const LoadedModel model(DoubleModel({1, 2, 3, 3}));
  LineSink sink;
  context_->Run([&] {
    TFLiteGPURunner runner(InferenceOptions{});
    ASSERT_TRUE(
        runner.InitializeWithModel(*model.flatbuffer, model.resolver).ok());
    const absl::Status status = runner.Build();
    ASSERT_TRUE(status.ok()) << status;
    std::vector<float> x(18);
    // x runs from -3.0 at i=0 up to 5.5 at i=17, passing 0 at i=6. Every value and its double are
    // exact in float, so EXPECT_EQ can compare exactly.
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * i - 3.0f;
    gl::GlBuffer in, out;
    // 18 elements match the model shape 1·2·3·3.
    ASSERT_TRUE(gl::CreateReadOnlyShaderStorageBuffer<float>(x, &in).ok());
    ASSERT_TRUE(gl::CreateReadWriteShaderStorageBuffer<float>(18, &out).ok());
    ASSERT_TRUE(runner.BindSSBOToInputTensor(in.id(), 0).ok());
    ASSERT_TRUE(runner.BindSSBOToOutputTensor(out.id(), 0).ok());
    ASSERT_TRUE(runner.Invoke().ok());
    std::vector<float> y(18);
    ASSERT_TRUE(out.Read(absl::MakeSpan(y)).ok());
    for (size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i], 2 * x[i]) << i;
  });
  // Checked after Run returns. The single line also shows that "OpenCL backend is used." was never
  // logged.
  EXPECT_EQ(sink.lines(),
            std::vector<std::string>{
                "Falling back to OpenGL: OpenCL is not available in this "
                "build."});
}

TEST_F(TFLiteGPURunnerTest, ForcedBackEnds) {
  const LoadedModel model(DoubleModel({1, 2, 3, 3}));
  LineSink sink;
  context_->Run([&] {
    TFLiteGPURunner opencl(InferenceOptions{});
    opencl.SelectOpenClBackend();
    ASSERT_TRUE(
        opencl.InitializeWithModel(*model.flatbuffer, model.resolver).ok());
    // With OpenCL forced, its unavailability becomes Build's own status, and there is no fallback
    // to OpenGL.
    ExpectStatus(opencl.Build(), absl::StatusCode::kUnavailable,
                 "OpenCL is not available in this build.");

    // OpenGL forced: no OpenCL environment to give the caches.
    TFLiteGPURunner opengl(InferenceOptions{});
    opengl.SelectOpenGlBackend();
    // The stored model is ignored on the OpenGL path, and Build still succeeds.
    opengl.StoreSerializedModel({1, 2, 3});
    ASSERT_TRUE(
        opengl.InitializeWithModel(*model.flatbuffer, model.resolver).ok());
    ASSERT_TRUE(opengl.Build().ok());
    // Both getters fail the same RET_CHECK. Only the start and end of the message are compared;
    // the text between them is not checked.
    for (const absl::Status& status :
         {opengl.GetSerializedBinaryCache().status(),
          opengl.GetSerializedModel().status()}) {
      EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
      EXPECT_TRUE(absl::StartsWith(status.message(), "RET_CHECK failure ("))
          << status;
      EXPECT_TRUE(
          absl::EndsWith(status.message(),
                         "cl_environment_ CL environment is not initialized."))
          << status;
    }
  });
  // Forcing skips the fallback path, so neither runner logs any verbose line.
  EXPECT_TRUE(sink.lines().empty());
}

TEST_F(TFLiteGPURunnerTest, MatchesTheCpuWithinTheOraclesBound) {
  const std::string model = ConvAddModel(7, 6);
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 3);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  testing::TfliteGpuRunnerRoad road;
  const oracle::RowResult result =
      oracle::CheckModel(road, "conv_add", model, *inputs);
  EXPECT_TRUE(result.passed) << result.ToString();
  // ConvAddModel has two outputs: the convolution and the sum.
  EXPECT_EQ(result.outputs.size(), 2u);
}

TEST_F(TFLiteGPURunnerTest, ShapesOfTheGpuGraphAndOfTheModel) {
  const LoadedModel conv_add(ConvAddModel(5, 4));
  std::unique_ptr<TFLiteGPURunner> runner = Runner(conv_add, false);
  // The convolution's 4 filters give 4 output channels, while the add keeps the input's 3. Output
  // 1 therefore has 1·5·4·3 = 60 elements, as checked below.
  EXPECT_EQ(runner->GpuInputShapes(), (std::vector<BHWC>{BHWC(1, 5, 4, 3)}));
  EXPECT_EQ(runner->GpuOutputShapes(),
            (std::vector<BHWC>{BHWC(1, 5, 4, 4), BHWC(1, 5, 4, 3)}));
  EXPECT_EQ(runner->ModelInputShapes(),
            (std::vector<std::vector<int>>{{1, 5, 4, 3}}));
  ASSERT_TRUE(runner->GetOutputElements(1).ok());
  EXPECT_EQ(*runner->GetOutputElements(1), 60);

  // A declared [1, 256] is 1x1x1x256 on the GPU only.
  const LoadedModel flat(DoubleModel({1, 256}));
  runner = Runner(flat, false);
  // The GPU shape pads the rank-2 tensor out to BHWC, while ModelOutputShapes keeps the declared
  // [1, 256]. Both give 256 elements.
  EXPECT_EQ(runner->GpuOutputShapes(), (std::vector<BHWC>{BHWC(1, 1, 1, 256)}));
  EXPECT_EQ(runner->ModelOutputShapes(),
            (std::vector<std::vector<int>>{{1, 256}}));
  ASSERT_TRUE(runner->GetOutputElements(0).ok());
  EXPECT_EQ(*runner->GetOutputElements(0), 256);
  // Id 1 is one past the only output and -1 is below zero; both get the same message.
  for (int id : {1, -1}) {
    ExpectStatus(runner->GetOutputElements(id).status(),
                 absl::StatusCode::kInternal, "Wrong output tensor id.");
  }
}

TEST_F(TFLiteGPURunnerTest, ShapesBeyond32BitCountsAreRefused) {
  // 2^31 elements: a float buffer of 8 GiB that nothing allocates.
  const LoadedModel model(DoubleModel({2, 32768, 32768, 1}));
  TFLiteGPURunner runner(InferenceOptions{});
  const absl::Status status =
      runner.InitializeWithModel(*model.flatbuffer, model.resolver);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
  EXPECT_TRUE(absl::StrContains(status.message(), "32-bit")) << status;
  // A failed initialization leaves the runner as if it had never been initialized, so Build
  // refuses with the same message.
  ExpectStatus(context_->Run([&] { return runner.Build(); }),
               absl::StatusCode::kFailedPrecondition,
               "Build: InitializeWithModel has not succeeded");
}

TEST_F(TFLiteGPURunnerTest, BindingOtherBuffersOnTheNextRunUsesThem) {
  const LoadedModel model(DoubleModel({1, 3, 2, 4}));
  std::unique_ptr<TFLiteGPURunner> runner = Runner(model, true);
  context_->Run([&] {
    gl::GlBuffer in[2], out[2];
    // For k=0 the input is all 1.0 and the output should be 2.0; for k=1 it is 2.0 and 4.0. 24 is
    // 1·3·2·4. Each pass binds new buffers over the previous ones before it invokes.
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(gl::CreateReadOnlyShaderStorageBuffer<float>(
                      std::vector<float>(24, k + 1.0f), &in[k])
                      .ok());
      ASSERT_TRUE(
          gl::CreateReadWriteShaderStorageBuffer<float>(24, &out[k]).ok());
      ASSERT_TRUE(runner->BindSSBOToInputTensor(in[k].id(), 0).ok());
      ASSERT_TRUE(runner->BindSSBOToOutputTensor(out[k].id(), 0).ok());
      ASSERT_TRUE(runner->Invoke().ok());
    }
    // Both outputs are read only after both invokes. out[0] still holding 2.0 shows the second
    // Invoke wrote only to the buffers bound last.
    for (int k = 0; k < 2; ++k) {
      std::vector<float> y(24);
      ASSERT_TRUE(out[k].Read(absl::MakeSpan(y)).ok());
      EXPECT_EQ(y, std::vector<float>(24, 2 * (k + 1.0f))) << k;
    }
    // Reset inside Run so the runner is destroyed with its kept context current; the buffers above
    // go out of scope after it, in the same context.
    runner.reset();
  });
}

TEST_F(TFLiteGPURunnerTest, CallsOutOfOrderAreRefusedNamingTheCall) {
  const LoadedModel model(DoubleModel({1, 2, 2, 3}));
  TFLiteGPURunner runner(InferenceOptions{});
  runner.SelectOpenGlBackend();
  context_->Run([&] {
    // Build before any initialization is the first refusal, checked with a context current so the
    // context check cannot be the reason.
    ExpectStatus(runner.Build(), absl::StatusCode::kFailedPrecondition,
                 "Build: InitializeWithModel has not succeeded");
    ASSERT_TRUE(
        runner.InitializeWithModel(*model.flatbuffer, model.resolver).ok());
    // Ids 1 and 0 are arbitrary: the missing Build is refused before any buffer or id is looked
    // at.
    ExpectStatus(runner.BindSSBOToInputTensor(1, 0),
                 absl::StatusCode::kFailedPrecondition,
                 "BindSSBOToInputTensor: no successful Build");
    ExpectStatus(runner.BindSSBOToOutputTensor(1, 0),
                 absl::StatusCode::kFailedPrecondition,
                 "BindSSBOToOutputTensor: no successful Build");
    ExpectStatus(runner.Invoke(), absl::StatusCode::kFailedPrecondition,
                 "Invoke: no successful Build");
  });
  // Outside Run no context is current, so Build is refused for that even though initialization has
  // succeeded.
  ExpectStatus(runner.Build(), absl::StatusCode::kFailedPrecondition,
               "Build: no GL context is current");
  context_->Run([&] {
    ASSERT_TRUE(runner.Build().ok());
    // A second Build and a late InitializeWithModel are both refused; the runner stays as the
    // first Build left it.
    ExpectStatus(runner.Build(), absl::StatusCode::kFailedPrecondition,
                 "Build: called a second time");
    ExpectStatus(runner.InitializeWithModel(*model.flatbuffer, model.resolver),
                 absl::StatusCode::kFailedPrecondition,
                 "InitializeWithModel: Build was called already");
    gl::GlBuffer in, out;
    ASSERT_TRUE(gl::CreateReadWriteShaderStorageBuffer<float>(12, &in).ok());
    ASSERT_TRUE(gl::CreateReadWriteShaderStorageBuffer<float>(12, &out).ok());
    // Inputs are checked before outputs, so with nothing bound the refusal names input 0.
    ExpectStatus(runner.Invoke(), absl::StatusCode::kFailedPrecondition,
                 "Invoke: input 0 is not bound");
    ASSERT_TRUE(runner.BindSSBOToInputTensor(in.id(), 0).ok());
    ExpectStatus(runner.Invoke(), absl::StatusCode::kFailedPrecondition,
                 "Invoke: output 0 is not bound");
    // The refusal of an out-of-range id states the model's input count. The later successful
    // Invoke shows that the failed binds left input 0 bound.
    ExpectStatus(runner.BindSSBOToInputTensor(in.id(), 1),
                 absl::StatusCode::kOutOfRange,
                 "BindSSBOToInputTensor: no input 1; the model has 1");
    ExpectStatus(runner.BindSSBOToOutputTensor(out.id(), -1),
                 absl::StatusCode::kOutOfRange,
                 "BindSSBOToOutputTensor: no output -1; the model has 1");
    ASSERT_TRUE(runner.BindSSBOToOutputTensor(out.id(), 0).ok());
    // Succeeds once input 0 and output 0 are bound; the refused binds in between did not change
    // that.
    EXPECT_TRUE(runner.Invoke().ok());
  });
}

TEST_F(TFLiteGPURunnerTest, UseNeedsTheShareGroupOfTheBuild) {
  const LoadedModel model(DoubleModel({1, 2, 2, 3}));
  std::unique_ptr<TFLiteGPURunner> runner = Runner(model, true);
  // shared is created with context_ as its share context, while other starts its own share group.
  auto shared = GlContext::Create(*context_, /*create_thread=*/false);
  auto other = GlContext::Create(EGL_NO_CONTEXT, /*create_thread=*/false);
  ASSERT_TRUE(shared.ok() && other.ok());
  const std::string refused =
      ": the runner's GL context, or one sharing with it, must be current";
  // Nothing is current on the test thread here, and the refusal is the same one given for a
  // context of a foreign group.
  ExpectStatus(runner->Invoke(), absl::StatusCode::kFailedPrecondition,
               "Invoke" + refused);
  (*other)->Run([&] {
    // Buffer id 1 is never checked: the share-group check refuses the call first.
    ExpectStatus(runner->BindSSBOToInputTensor(1, 0),
                 absl::StatusCode::kFailedPrecondition,
                 "BindSSBOToInputTensor" + refused);
  });
  (*shared)->Run([&] {
    // Buffers made in the shared context are visible to the program built in context_. Twelve
    // values of 1.5 come back as 3.0.
    gl::GlBuffer in, out;
    ASSERT_TRUE(gl::CreateReadOnlyShaderStorageBuffer<float>(
                    std::vector<float>(12, 1.5f), &in)
                    .ok());
    ASSERT_TRUE(gl::CreateReadWriteShaderStorageBuffer<float>(12, &out).ok());
    ASSERT_TRUE(runner->BindSSBOToInputTensor(in.id(), 0).ok());
    ASSERT_TRUE(runner->BindSSBOToOutputTensor(out.id(), 0).ok());
    ASSERT_TRUE(runner->Invoke().ok());
    std::vector<float> y(12);
    ASSERT_TRUE(out.Read(absl::MakeSpan(y)).ok());
    EXPECT_EQ(y, std::vector<float>(12, 3.0f));
  });
  // Destroyed with another share group current: released in its own.
  LineSink sink;
  (*other)->Run([&] { runner.reset(); });
  // This sink collects verbose lines only, so it checks that switching to the kept context for
  // release logs nothing at verbosity 2.
  EXPECT_TRUE(sink.lines().empty());
}

// Destroyed while its kept context is current on a host thread, which EGL
// refuses to make it current here too: the GPU program is leaked with one
// error line, never released in a wrong context.
TEST_F(TFLiteGPURunnerTest, DestructionLeaksWhereTheContextIsBusyElsewhere) {
  const LoadedModel model(DoubleModel({1, 2, 2, 3}));
  std::unique_ptr<TFLiteGPURunner> runner = Runner(model, true);
  const EGLDisplay display = context_->egl_display();
  absl::Notification held, done;
  // made_current is written by the host before held.Notify and read only after
  // WaitForNotification, so the notification orders the two accesses.
  bool made_current = false;
  std::thread host([&] {
    // As a host holding the context outside GlContext does.
    made_current = eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE,
                                  context_->native_context()) == EGL_TRUE;
    held.Notify();
    done.WaitForNotification();
    // The host gives the context up only after done, which is notified after the reset, so the
    // destructor always finds the context held elsewhere.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglReleaseThread();
  });
  held.WaitForNotification();
  LineSink sink(/*errors=*/true);
  // The reset happens only if the host really holds the context. Otherwise the runner is freed
  // later at scope end, and the assertion below reports the EGL failure instead.
  if (made_current) runner.reset();
  done.Notify();
  // Joined before any ASSERT can return, since destroying a joinable std::thread calls
  // std::terminate.
  host.join();
  ASSERT_TRUE(made_current) << "eglMakeCurrent on the host thread failed";
  const std::vector<std::string> lines = sink.lines();
  // Exactly one error line. Only its start and end are compared, because the text between them is
  // the EGL failure.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(absl::StartsWith(
      lines[0], "TFLiteGPURunner: its GL context could not be made current ("))
      << lines[0];
  EXPECT_TRUE(
      absl::EndsWith(lines[0], "); the GPU program is leaked, not released"))
      << lines[0];
}

// The OpenCL paths, on the test OpenCL environment.
class TFLiteGPURunnerOpenClTest : public TFLiteGPURunnerTest {
 protected:
  // A runner of `model` built in `context_` with the runner's own choice
  // after `setup`; the runner's log lines are in `lines`.
  std::unique_ptr<TFLiteGPURunner> BuildAny(
      const LoadedModel& model,
      const std::function<void(TFLiteGPURunner&)>& setup,
      std::vector<std::string>* lines) {
    // setup runs before InitializeWithModel and Build, because back-end selection and stored
    // caches must be in place before Build.
    auto runner = std::make_unique<TFLiteGPURunner>(InferenceOptions{});
    setup(*runner);
    // The sink lives only across initialization and Build, so lines holds exactly what those two
    // calls logged.
    LineSink sink;
    context_->Run([&] {
      absl::Status status =
          runner->InitializeWithModel(*model.flatbuffer, model.resolver);
      EXPECT_TRUE(status.ok()) << status;
      status = runner->Build();
      EXPECT_TRUE(status.ok()) << status;
    });
    *lines = sink.lines();
    return runner;
  }

  // y = 2x through `runner` (a DoubleModel of 12 elements).
  void ExpectDoubles(TFLiteGPURunner& runner) {
    context_->Run([&] {
      std::vector<float> x(12);
      // x runs from 1.5 at i=0 down to -1.25 at i=11 in steps of 0.25, and all of it doubles
      // exactly in float.
      for (size_t i = 0; i < x.size(); ++i) x[i] = 1.5f - 0.25f * i;
      gl::GlBuffer in, out;
      ASSERT_TRUE(gl::CreateReadOnlyShaderStorageBuffer<float>(x, &in).ok());
      ASSERT_TRUE(gl::CreateReadWriteShaderStorageBuffer<float>(12, &out).ok());
      ASSERT_TRUE(runner.BindSSBOToInputTensor(in.id(), 0).ok());
      ASSERT_TRUE(runner.BindSSBOToOutputTensor(out.id(), 0).ok());
      ASSERT_TRUE(runner.Invoke().ok());
      std::vector<float> y(12);
      ASSERT_TRUE(out.Read(absl::MakeSpan(y)).ok());
      for (size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i], 2 * x[i]) << i;
    });
  }

  // Destroys `runner` in `context_`.
  void Drop(std::unique_ptr<TFLiteGPURunner>& runner) {
    // Destroying in context_ makes it current, so the runner releases its GPU objects there
    // instead of leaking them.
    context_->Run([&] { runner.reset(); });
  }

  // The exact fallback line, with the refused status's text inside the brackets.
  static std::string Fallback(const std::string& status) {
    return "Failed to init from serialized model: [" + status +
           "]. Trying to init from scratch.";
  }

  // A member, so each test of this fixture starts with its own environment and zeroed counts; the
  // tests read its recorded builds, caches and counts.
  sorvane::testing::FakeClEnvironment fake_;
};

// No back end is forced here: with FakeClEnvironment present, OpenCL is taken first, as the single
// line and the single graph build show.
TEST_F(TFLiteGPURunnerOpenClTest, OpenClComesFirstAndRunsOnTheCallersBuffers) {
  const std::string model = ConvAddModel(5, 6);
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 7);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  testing::TfliteGpuRunnerRoad road;
  LineSink sink;
  const oracle::RowResult result =
      oracle::CheckModel(road, "conv_add_opencl", model, *inputs);
  EXPECT_TRUE(result.passed) << result.ToString();
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"OpenCL backend is used."});
  EXPECT_EQ(fake_.counts().builders_from_graph, 1);

  // Float32 shader-storage buffers of the caller's; DHWC4 for the
  // 4-channel output only.
  const std::vector<sorvane::testing::FakeClEnvironment::Definitions> built =
      fake_.built();
  // One build, whose definitions list the model's one input and two outputs.
  ASSERT_EQ(built.size(), 1u);
  ASSERT_EQ(built[0].inputs.size(), 1u);
  ASSERT_EQ(built[0].outputs.size(), 2u);
  // Output 0 is the 4-channel convolution and the only one in DHWC4; the others stay BHWC. The
  // channel count is printed on failure to show which row broke.
  const std::vector<std::pair<TensorObjectDef, DataLayout>> defs = {
      {built[0].inputs[0], DataLayout::BHWC},
      {built[0].outputs[0], DataLayout::DHWC4},
      {built[0].outputs[1], DataLayout::BHWC}};
  for (const auto& [def, layout] : defs) {
    EXPECT_EQ(def.object_def.data_layout, layout) << def.dimensions.c;
    EXPECT_EQ(def.object_def.data_type, DataType::FLOAT32);
    EXPECT_EQ(def.object_def.object_type, ObjectType::OPENGL_SSBO);
    EXPECT_TRUE(def.object_def.user_provided);
  }
  EXPECT_EQ(built[0].outputs[0].dimensions.c, 4);
  EXPECT_EQ(built[0].outputs[1].dimensions.c, 3);
}

// Requiring serialized init makes the runner serialize the graph first and then build from those
// bytes. That is why there is one serialization, one build from bytes and no build from the graph.
TEST_F(TFLiteGPURunnerOpenClTest, RequiredSerializedInitSerializesFirst) {
  const LoadedModel model(DoubleModel({1, 2, 2, 3}));
  std::vector<std::string> lines;
  std::unique_ptr<TFLiteGPURunner> runner = BuildAny(
      model,
      [](TFLiteGPURunner& r) {
        r.RequireSerializedModelInit();
        r.StoreSerializedBinaryCache({7, 8, 9});
      },
      &lines);
  EXPECT_EQ(lines, std::vector<std::string>{"OpenCL backend is used."});
  // The stored binary cache reaches the environment exactly as it was given.
  EXPECT_EQ(fake_.binary_caches(),
            (std::vector<std::vector<uint8_t>>{{7, 8, 9}}));
  sorvane::testing::FakeClEnvironment::Counts counts = fake_.counts();
  EXPECT_EQ(counts.serializations, 1);
  EXPECT_EQ(counts.builders_from_bytes, 1);
  EXPECT_EQ(counts.builders_from_graph, 0);
  ExpectDoubles(*runner);

  // Started from it: handed back as it is, not serialized again.
  absl::StatusOr<std::vector<uint8_t>> first = runner->GetSerializedModel();
  absl::StatusOr<std::vector<uint8_t>> second = runner->GetSerializedModel();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  // Asking twice returns equal bytes while the serialization count stays at 1, so the bytes Build
  // started from are the ones handed back.
  EXPECT_EQ(fake_.counts().serializations, 1);
  // Tag, one input and one output of four extents, the key.
  EXPECT_EQ(first->size(), 8u + 4 + 16 + 4 + 16 + 8);
  EXPECT_EQ(std::string(first->begin(), first->begin() + 8), "FAKECLM1");
  absl::StatusOr<std::vector<uint8_t>> programs =
      runner->GetSerializedBinaryCache();
  ASSERT_TRUE(programs.ok()) << programs.status();
  EXPECT_EQ(std::string(programs->begin(), programs->begin() + 8), "FAKECLP1");
  Drop(runner);

  // Serialized again: the same bytes but for the key of the new copy.
  runner = BuildAny(
      model, [](TFLiteGPURunner& r) { r.RequireSerializedModelInit(); },
      &lines);
  const std::vector<uint8_t> again =
      runner->GetSerializedModel().value_or(std::vector<uint8_t>());
  ASSERT_EQ(again.size(), first->size());
  // Everything up to the last 8 bytes matches, and the whole differs, so only the key changed.
  EXPECT_TRUE(std::equal(first->begin(), first->end() - 8, again.begin()));
  EXPECT_NE(again, *first);
  Drop(runner);
}

TEST_F(TFLiteGPURunnerOpenClTest, StoredModelOfAnotherModelBuildsFromTheGraph) {
  // small and large both hold 12 elements but differ in h and w; two_outputs differs in its number
  // of outputs. Bytes from each fail a different check.
  const LoadedModel small(DoubleModel({1, 2, 2, 3}));
  const LoadedModel two_outputs(ConvAddModel(4, 1));
  const LoadedModel large(DoubleModel({1, 4, 1, 3}));
  std::vector<std::string> lines;
  std::vector<uint8_t> stored[2];
  for (int k = 0; k < 2; ++k) {
    std::unique_ptr<TFLiteGPURunner> runner = BuildAny(
        k == 0 ? small : two_outputs,
        [](TFLiteGPURunner& r) { r.RequireSerializedModelInit(); }, &lines);
    stored[k] = runner->GetSerializedModel().value_or(std::vector<uint8_t>());
    ASSERT_FALSE(stored[k].empty());
    Drop(runner);
  }
  // Each row pairs stored bytes with the RET_CHECK condition they should fail against large. The
  // condition text keeps the trailing space it has in the message.
  const struct {
    const std::vector<uint8_t>* bytes;
    const char* condition;
  } rows[] = {
      {&stored[0],
       "dims.b == bhwc.b && dims.h == bhwc.h && dims.w == bhwc.w && "
       "dims.c == bhwc.c "},
      {&stored[1], "actual.size() == expected.size() "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.condition);
    const sorvane::testing::FakeClEnvironment::Counts before = fake_.counts();
    std::unique_ptr<TFLiteGPURunner> runner = BuildAny(
        large, [&](TFLiteGPURunner& r) { r.StoreSerializedModel(*row.bytes); },
        &lines);
    // Two lines: the refusal of the stored bytes with its reason, then the OpenCL line from the
    // build from scratch.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(
        absl::StartsWith(lines[0],
                         "Failed to init from serialized model: [INTERNAL: "
                         "RET_CHECK failure ("))
        << lines[0];
    EXPECT_TRUE(absl::EndsWith(lines[0], std::string(row.condition) +
                                             "]. Trying to init from scratch."))
        << lines[0];
    EXPECT_EQ(lines[1], "OpenCL backend is used.");
    // Exactly one more build from the graph, so the from-scratch path ran once after the refusal.
    EXPECT_EQ(fake_.counts().builders_from_graph,
              before.builders_from_graph + 1);
    // Not used: the model is serialized anew, for its own shapes.
    absl::StatusOr<std::vector<uint8_t>> bytes = runner->GetSerializedModel();
    ASSERT_TRUE(bytes.ok()) << bytes.status();
    EXPECT_NE(*bytes, *row.bytes);
    EXPECT_EQ(fake_.counts().serializations, before.serializations + 1);
    ExpectDoubles(*runner);
    Drop(runner);
  }
}

TEST_F(TFLiteGPURunnerOpenClTest, ForeignBytesTakeTheFromScratchPath) {
  const LoadedModel model(DoubleModel({1, 2, 2, 3}));
  std::vector<std::string> lines;
  std::unique_ptr<TFLiteGPURunner> maker = BuildAny(
      model, [](TFLiteGPURunner& r) { r.RequireSerializedModelInit(); },
      &lines);
  const std::vector<uint8_t> good =
      maker->GetSerializedModel().value_or(std::vector<uint8_t>());
  ASSERT_FALSE(good.empty());
  Drop(maker);
  // Variants of good bytes: one bit flipped, one byte short, and one byte extra.
  std::vector<uint8_t> flipped = good, truncated = good, longer = good;
  flipped[12] ^= 1;  // the first input's batch
  truncated.pop_back();
  longer.push_back(0);
  std::vector<uint8_t> other_key = good;
  // good.size() - 8 is the first byte of the key, so only the key is changed.
  other_key[good.size() - 8] += 1;
  // Seven inputs: too short for a tag, an unknown tag, a bare tag, and the four variants above.
  // Every one gets the same refusal.
  for (const std::vector<uint8_t>& bytes :
       {std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>(8, 0xff),
        std::vector<uint8_t>(good.begin(), good.begin() + 8), flipped,
        truncated, longer, other_key}) {
    SCOPED_TRACE(bytes.size());
    // refused_bytes rising by exactly one shows the environment itself saw and refused the bytes
    // each time.
    const int refused = fake_.counts().refused_bytes;
    std::unique_ptr<TFLiteGPURunner> runner = BuildAny(
        model, [&](TFLiteGPURunner& r) { r.StoreSerializedModel(bytes); },
        &lines);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         Fallback("INVALID_ARGUMENT: Not a serialized model "
                                  "of this OpenCL environment"),
                         "OpenCL backend is used."}));
    EXPECT_EQ(fake_.counts().refused_bytes, refused + 1);
    ExpectDoubles(*runner);
    Drop(runner);
  }
}

}  // namespace
}  // namespace tflite::gpu
