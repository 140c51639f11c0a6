/*
 * Tests for the InferenceCalculatorGlAdvanced node that drive it through helper graphs and check
 * its contract refusals, output buffers and shapes, input validation, numeric agreement with the
 * CPU node, Open failures, and the OpenGL fallback for OpenCL requests. GlAdvancedTest::Run writes
 * the model to a file and hands it to RunInferenceNode with the fixture's resources_, one packet
 * per input entry. GlAdvancedOpenClTest adds a private temporary directory and a fake OpenCL
 * environment whose counters show what the disk caches and the runner cache did. Ramp and One
 * build the float inputs that most cases feed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "calculators/tensor/inference_gl_graph_for_test.h"
#include "calculators/tensor/inference_graph_for_test.h"
#include "calculators/tensor/test_models_for_test.h"
#include "compat/log/log_sink_registry.h"
#include "framework/calculator_graph.h"
#include "framework/formats/tensor.h"
#include "gpu/gl_base.h"
#include "gpu/gpu_resources_for_test.h"
#include "gtest/gtest.h"
#include "sorvane/testing/fake_cl_environment.h"
#include "util/task/log_lines_for_test.h"
#include "util/task/status_macros.h"
#include "util/tflite/tflite_gpu_runner_test_util.h"

namespace orvanta {
namespace {

using ::kavemi::InferenceCalculatorOptions;
using ::orvanta::test_models::Delegate;
using ::orvanta::test_models::FloatTensor;
using ::orvanta::test_models::InferenceNodeOptions;
using ::orvanta::test_models::Output;
using ::orvanta::test_models::RunInferenceNode;
using ::orvanta::test_models::Values;
using ::orvanta::test_models::WriteModel;

// resources_ and context_ come from GpuResourcesTestBase and are shared by every run in a test.
class GlAdvancedTest : public GpuResourcesTestBase {
 protected:
  // Runs `calculator` with `model` and the delegate `gpu` (text of the Gpu
  // message) on `inputs`, one packet per entry; the outputs of each packet
  // in `outputs`.
  absl::Status Run(
      const std::string& model, const std::string& gpu,
      std::vector<std::vector<Tensor>> inputs,
      std::vector<std::vector<Output>>* outputs = nullptr,
      const std::string& calculator = "InferenceCalculatorGlAdvanced",
      const Delegate* side_delegate = nullptr) {
    const std::string path = WriteModel("gl_advanced_model.tflite", model);
    // outputs may be null when a case checks only the returned status. side_delegate, when given,
    // reaches the node as a side packet.
    return RunInferenceNode(resources_, calculator,
                            InferenceNodeOptions(path, gpu), std::move(inputs),
                            outputs, side_delegate);
  }
};

// Ramp(4) gives 1.5, 1.25, 1.0, 0.75. Ramp(12) runs down to -1.25, so inputs of both signs are
// covered.
std::vector<float> Ramp(int n, float start = 1.5f) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = start - 0.25f * i;
  return v;
}

// Tensor is moved in, so the vector is filled by push_back. An initializer list would need a copy.
std::vector<Tensor> One(Tensor tensor) {
  std::vector<Tensor> tensors;
  tensors.push_back(std::move(tensor));
  return tensors;
}

TEST(GlAdvancedContractTest, RefusesWhatTheGlContractRefuses) {
  // Each contract case must fail Initialize with a message that contains its expected error.
  for (const test_models::ContractCase& c :
       test_models::ContractCases("model_path: \"m.tflite\"")) {
    SCOPED_TRACE(c.ports);
    const absl::Status status =
        test_models::InitializeContractCase("InferenceCalculatorGlAdvanced", c);
    EXPECT_TRUE(absl::StrContains(status.message(), c.error)) << status;
  }
}

// Each packet's output is a tensor of its own, whose GL buffer the runner
// wrote: no copy follows, and the second invocation leaves the first
// packet's values alone.
TEST_F(GlAdvancedTest, OutputsAreTheBuffersTheRunnerWrote) {
  // Runs the model on OpenGL too, and records the buffers it writes.
  sorvane::testing::FakeClEnvironment fake;
  const std::string path =
      WriteModel("gl_advanced_model.tflite",
                 tflite::gpu::testing::DoubleModel({1, 2, 2, 3}));
  test_models::InferenceGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(test_models::InferenceNodeGraph(
                                  "InferenceCalculatorGlAdvanced",
                                  InferenceNodeOptions(path, "")),
                              {}, {}, resources_)
                  .ok());
  // Different starts make the two packets' values differ (the second is -4.0 down to -6.75), so a
  // second run that overwrote the first packet's buffer would show.
  const float starts[] = {1.5f, -4.0f};
  for (int t = 0; t < 2; ++t) {
    ASSERT_TRUE(
        graph
            .Add("in", MakePacket<std::vector<Tensor>>(
                           One(FloatTensor(Ramp(12, starts[t]), {1, 2, 2, 3})))
                           .At(Timestamp(t)))
            .ok());
  }
  ASSERT_TRUE(graph.Finish().ok());
  const std::vector<Packet>& packets = graph.received("out");
  // The fake records, for each invocation, the GL buffer names the runner wrote outputs to.
  const std::vector<std::vector<uint32_t>> written = fake.run_output_buffers();
  ASSERT_EQ(packets.size(), 2u);
  ASSERT_EQ(written.size(), 2u);
  for (int t = 0; t < 2; ++t) {
    const std::vector<Tensor>& outputs = packets[t].Get<std::vector<Tensor>>();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].shape().dims, (std::vector<int>{1, 2, 2, 3}));
    GLuint buffer = 0;
    // The buffer name is read on the GL context's thread, where GL views must be taken.
    context_->Run(
        [&] { buffer = outputs[0].GetOpenGlBufferReadView().name(); });
    // Exactly one written buffer per invocation, and it is the output tensor's own buffer.
    EXPECT_EQ(written[t], std::vector<uint32_t>{buffer}) << t;
    const std::vector<float> x = Ramp(12, starts[t]);
    const std::vector<float> y = Values(outputs[0]);
    // Doubling a float is exact, so exact equality holds.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(y[i], 2 * x[i]);
  }
}

TEST_F(GlAdvancedTest, OutputShapesComeFromTheGpuGraph) {
  std::vector<std::vector<Tensor>> inputs;
  inputs.push_back(One(FloatTensor(Ramp(256))));
  std::vector<std::vector<Output>> outputs;
  ASSERT_TRUE(Run(tflite::gpu::testing::DoubleModel({1, 256}), "api: OPENGL",
                  std::move(inputs), &outputs)
                  .ok());
  ASSERT_EQ(outputs.size(), 1u);
  // A two-dimensional model input still yields a four-dimensional output shape with the 256 values
  // last, which shows the shape is taken from the GPU graph and not from the input.
  EXPECT_EQ(outputs[0][0].shape, (std::vector<int>{1, 1, 1, 256}));
}

TEST_F(GlAdvancedTest, InputsTheRunnerCannotTakeAreRefusedBeforeBinding) {
  const std::string model = tflite::gpu::testing::DoubleModel({1, 2, 2, 3});
  // Each case is built by a lambda because tensors are moved into the run. Every case must be
  // refused with InvalidArgument and its message.
  const struct {
    const char* name;
    std::function<std::vector<Tensor>()> inputs;
    const char* message;
  } cases[] = {
      {"two tensors",
       [] {
         std::vector<Tensor> t = One(FloatTensor(Ramp(12), {1, 2, 2, 3}));
         t.push_back(FloatTensor(Ramp(12), {1, 2, 2, 3}));
         return t;
       },
       "The model takes 1 input tensors, got 2"},
      {"too small", [] { return One(FloatTensor(Ramp(6))); },
       "Input tensor 0 has 24 bytes; the model's input takes 48"},
      {"not float",
       [] {
         return One(
             Tensor(Tensor::ElementType::kInt32, Tensor::Shape{1, 2, 2, 3}));
       },
       "Input tensor 0 is not float32"},
      // Its GL buffer read view would end the process.
      {"never written",
       [] {
         return One(
             Tensor(Tensor::ElementType::kFloat32, Tensor::Shape{1, 2, 2, 3}));
       },
       "Input tensor 0 cannot be read: Tensor must be written prior to read "
       "from."},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<Tensor>> inputs;
    inputs.push_back(c.inputs());
    const absl::Status status = Run(model, "api: OPENGL", std::move(inputs));
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_TRUE(absl::StrContains(status.message(), c.message))
        << c.name << ": " << status;
  }
}

// Other nodes share the context and may delete the program they left
// current, as GL allows: CPU tensors in, outputs right, frame after frame.
TEST_F(GlAdvancedTest, RunsAfterANodeDeletedItsCurrentProgram) {
  // The shared GL context gets a minimal compute program, made current and then deleted. Under GL
  // a program deleted while current stays in use until it is replaced, so the node starts with
  // that program still bound.
  ASSERT_TRUE(resources_->gl_context(nullptr)
                  ->Run([]() -> absl::Status {
                    const char* source =
                        "#version 310 es\nlayout(local_size_x = 1) in;\n"
                        "void main() {}\n";
                    const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
                    glShaderSource(shader, 1, &source, nullptr);
                    glCompileShader(shader);
                    const GLuint program = glCreateProgram();
                    glAttachShader(program, shader);
                    glLinkProgram(program);
                    glUseProgram(program);
                    glDeleteProgram(program);
                    glDeleteShader(shader);
                    return absl::OkStatus();
                  })
                  .ok());
  std::vector<std::vector<Tensor>> inputs;
  for (int t = 0; t < 2; ++t) {
    // Ramp(12, 0) and Ramp(12, 1) make the two frames differ.
    inputs.push_back(One(FloatTensor(Ramp(12, t), {1, 2, 2, 3})));
  }
  std::vector<std::vector<Output>> outputs;
  const absl::Status status =
      Run(tflite::gpu::testing::DoubleModel({1, 2, 2, 3}), "api: OPENGL",
          std::move(inputs), &outputs);
  ASSERT_TRUE(status.ok()) << status;
  ASSERT_EQ(outputs.size(), 2u);
  for (int t = 0; t < 2; ++t) {
    const std::vector<float> x = Ramp(12, t);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(outputs[t][0].values[i], 2 * x[i]);
  }
}

TEST_F(GlAdvancedTest, OpenGlAndAnyEqualTheCpu) {
  const std::string model = tflite::gpu::testing::ConvAddModel(5, 4);
  // The lambda returns the first packet's outputs, or none on failure, so the size assertions that
  // follow catch a failed run.
  const auto run = [&](const std::string& calculator, const std::string& gpu) {
    std::vector<std::vector<Tensor>> inputs;
    inputs.push_back(One(FloatTensor(Ramp(60, 2.0f), {1, 5, 4, 3})));
    std::vector<std::vector<Output>> outputs;
    const absl::Status status =
        Run(model, gpu, std::move(inputs), &outputs, calculator);
    EXPECT_TRUE(status.ok()) << calculator << " " << gpu << ": " << status;
    return outputs.empty() ? std::vector<Output>() : outputs[0];
  };
  const std::vector<Output> cpu = run("InferenceCalculatorCpu", "");
  // The CPU node gives two outputs for this model, and each GPU run must match their count and
  // length.
  ASSERT_EQ(cpu.size(), 2u);
  for (const char* api : {"api: OPENGL", "api: ANY"}) {
    const std::vector<Output> gpu =
        run("InferenceCalculatorGlAdvanced",
            absl::StrCat(api, " allow_precision_loss: false"));
    ASSERT_EQ(gpu.size(), cpu.size()) << api;
    for (size_t o = 0; o < cpu.size(); ++o) {
      ASSERT_EQ(gpu[o].values.size(), cpu[o].values.size()) << api;
      for (size_t i = 0; i < cpu[o].values.size(); ++i) {
        // The tolerance grows with the magnitude: a CPU value of 10 allows 1.1e-3, a value of 0
        // allows 1e-4.
        EXPECT_NEAR(gpu[o].values[i], cpu[o].values[i],
                    1e-4f * (1 + std::fabs(cpu[o].values[i])))
            << api << " output " << o << " at " << i;
      }
    }
  }
}

TEST_F(GlAdvancedTest, OpenFailures) {
  const std::string model = tflite::gpu::testing::DoubleModel({1, 2, 2, 3});
  Delegate xnnpack;
  // An XNNPACK delegate given as a side packet, which the node refuses.
  xnnpack.mutable_xnnpack();
  const struct {
    std::string gpu;
    const Delegate* side;
    absl::StatusCode code;
    std::string message;
  } cases[] = {
      {"api: SORVANE_WEBGL", nullptr, absl::StatusCode::kInvalidArgument,
       "TFLiteRunner and SORVANE_WEBGL are incompatible."},
      {"api: SORVANE_WEBGPU", nullptr, absl::StatusCode::kInvalidArgument,
       "TFLiteRunner and SORVANE_WEBGPU are incompatible."},
      {"api: SORVANE_OPENGL", nullptr, absl::StatusCode::kInvalidArgument,
       "TFLiteRunner and SORVANE_OPENGL are incompatible."},
      {"api: SORVANE_VULKAN", nullptr, absl::StatusCode::kInvalidArgument,
       "TFLiteRunner and SORVANE_VULKAN are incompatible."},
      {"usage: UNSPECIFIED", nullptr, absl::StatusCode::kInternal,
       "inference usage need to be specified."},
      {"", &xnnpack, absl::StatusCode::kInternal,
       "inference_calculator_gl_advanced only supports gpu delegate "
       "configuration through side packet."},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<Tensor>> inputs;
    inputs.push_back(One(FloatTensor(Ramp(12), {1, 2, 2, 3})));
    const absl::Status status = Run(model, c.gpu, std::move(inputs), nullptr,
                                    "InferenceCalculatorGlAdvanced", c.side);
    EXPECT_EQ(status.code(), c.code) << c.gpu << ": " << status;
    EXPECT_TRUE(absl::StrContains(status.message(), c.message))
        << c.gpu << ": " << status;
  }
}

// Named directly, without the selector, or asked through its side packet:
// where no OpenCL exists the node runs on OpenGL without the caches that
// serve OpenCL only, and says so once.
TEST_F(GlAdvancedTest, OpenClRequestRunsOnOpenGlWithOneWarning) {
  const std::string model = tflite::gpu::testing::DoubleModel({1, 2, 2, 3});
  Delegate opencl;
  // The same OpenCL request, given this time as a side-packet delegate.
  opencl.mutable_gpu()->set_api(Delegate::Gpu::OPENCL);
  const struct {
    const char* name;
    std::string gpu;
    const Delegate* side;
  } cases[] = {
      {"options", "api: OPENCL", nullptr},
      // Writing caches OpenGL cannot produce would fail Open.
      {"options with caches",
       "api: OPENCL cached_kernel_path: \"/nonexistent\" "
       "serialized_model_dir: \"/nonexistent\" model_token: \"t\" "
       "cache_writing_behavior: WRITE_OR_ERROR",
       nullptr},
      {"side packet", "", &opencl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::util::LogLineSink sink("util/tflite/opencl_on_opengl.cc");
    absl::AddLogSink(&sink);
    std::vector<std::vector<Tensor>> inputs;
    inputs.push_back(One(FloatTensor(Ramp(12), {1, 2, 2, 3})));
    std::vector<std::vector<Output>> outputs;
    const absl::Status status = Run(model, c.gpu, std::move(inputs), &outputs,
                                    "InferenceCalculatorGlAdvanced", c.side);
    absl::RemoveLogSink(&sink);
    ASSERT_TRUE(status.ok()) << status;
    ASSERT_EQ(outputs.size(), 1u);
    // Ramp(12)[5] is 0.25, so the output must be 0.5.
    EXPECT_EQ(outputs[0][0].values[5], 2 * Ramp(12)[5]);
    const std::vector<::util::LogLine> lines = sink.Take();
    // Exactly one line per run: a single warning, whichever of the three request forms is used.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, absl::LogSeverity::kWarning);
    EXPECT_TRUE(
        absl::StrContains(lines[0].text,
                          "gl_advanced_model.tflite on OpenGL (requested api "
                          "OPENCL)"))
        << lines[0].text;
  }
}

// The node with the test OpenCL environment: the disk caches and the runner
// cache.
class GlAdvancedOpenClTest : public GlAdvancedTest {
 protected:
  void SetUp() override {
    GlAdvancedTest::SetUp();
    // POSIX mkdtemp creates the directory with mode 0700, the private state the cache tests start
    // from.
    char directory[] = "/tmp/gl_advanced_test.XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    dir_ = directory;
    model_path_ = WriteModel("double.tflite", model_);
  }
  void TearDown() override {
    // The directory is removed after each test, and the removal must succeed.
    ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
    GlAdvancedTest::TearDown();
  }

  // Values are checked with EXPECT so that a wrong value is reported without changing the returned
  // status, which comes from the node alone.
  absl::Status RunNode(const std::string& options,
                       std::shared_ptr<GpuResources> resources,
                       std::shared_ptr<kavemi::nubrix::Cache> cache = nullptr) {
    std::vector<std::vector<Tensor>> inputs;
    inputs.push_back(One(FloatTensor(Ramp(12), {1, 2, 2, 3})));
    std::vector<std::vector<Output>> outputs;
    RETURN_IF_ERROR(RunInferenceNode(
        std::move(resources), "InferenceCalculatorGlAdvanced", options,
        std::move(inputs), &outputs, nullptr, std::move(cache)));
    EXPECT_EQ(outputs.size(), 1u);
    // Ramp(12)[1] is 1.25, so the output must be 2.5.
    if (!outputs.empty()) EXPECT_EQ(outputs[0][0].values[1], 2 * Ramp(12)[1]);
    return absl::OkStatus();
  }

  std::string CacheOptions(const std::string& directory,
                           const std::string& behavior) const {
    // Both caches share one directory. The kernel cache is named after the model file and the
    // serialized model after the token, as the stat checks below expect.
    return InferenceNodeOptions(
        model_path_, absl::StrCat("cached_kernel_path: \"", directory,
                                  "\" serialized_model_dir: \"", directory,
                                  "\" model_token: \"double_token\" "
                                  "cache_writing_behavior: ",
                                  behavior));
  }

  // Initialized at construction, before SetUp writes it to model_path_.
  const std::string model_ = tflite::gpu::testing::DoubleModel({1, 2, 2, 3});
  std::string dir_;
  std::string model_path_;
  // Lives as long as the fixture, so its counters span every run in a test.
  sorvane::testing::FakeClEnvironment fake_;
};

TEST_F(GlAdvancedOpenClTest, DiskCachesAreWrittenThenRead) {
  ASSERT_TRUE(RunNode(CacheOptions(dir_, "TRY_WRITE"), resources_).ok());
  struct stat st;
  // The TRY_WRITE run must have created both cache files.
  ASSERT_EQ(::stat((dir_ + "/double.tflite.ker").c_str(), &st), 0);
  ASSERT_EQ(::stat((dir_ + "/double_token").c_str(), &st), 0);
  // A second run under NO_WRITE must reuse the serialized model instead of serializing again, and
  // must hand a non-empty kernel cache to the environment.
  const int serializations = fake_.counts().serializations;
  ASSERT_TRUE(RunNode(CacheOptions(dir_, "NO_WRITE"), resources_).ok());
  EXPECT_EQ(fake_.counts().serializations, serializations);
  EXPECT_FALSE(fake_.binary_caches().back().empty());
}

TEST_F(GlAdvancedOpenClTest, UnsafeCacheDirectoryFailsOpenUnderWriteOrError) {
  // Mode 0777 makes the directory writable by anyone, so it no longer counts as private.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const absl::Status status =
      RunNode(CacheOptions(dir_, "WRITE_OR_ERROR"), resources_);
  EXPECT_TRUE(absl::StrContains(status.message(), dir_)) << status;
  EXPECT_TRUE(absl::StrContains(status.message(), "is not private")) << status;
  // Otherwise the node runs without the caches.
  EXPECT_TRUE(RunNode(CacheOptions(dir_, "TRY_WRITE"), resources_).ok());
  struct stat st;
  // No token file means the TRY_WRITE run skipped writing to the non-private directory.
  EXPECT_NE(::stat((dir_ + "/double_token").c_str(), &st), 0);
}

TEST_F(GlAdvancedOpenClTest, CachedRunnerIsTakenOnlyInItsShareGroup) {
  auto cache = std::make_shared<kavemi::nubrix::Cache>();
  // use_advanced_gpu_api routes the delegate to this node. cache_key is the key under which the
  // runner is kept in the shared cache.
  const std::string options = absl::StrCat(
      "[kavemi.InferenceCalculatorOptions.ext] { model_path: \"", model_path_,
      "\" delegate { gpu { use_advanced_gpu_api: true } } "
      "cache_config { cache_key: \"double\" } }");
  ASSERT_TRUE(RunNode(options, resources_, cache).ok());
  ASSERT_TRUE(RunNode(options, resources_, cache).ok());
  // Two runs but one environment: the second run took the cached runner.
  EXPECT_EQ(fake_.counts().environments, 1) << "reused";

  HostContextForTest other_host;
  ASSERT_TRUE(other_host.ok());
  // A second host context gives a separate share group, where the cached runner must not be taken.
  auto other = GpuResources::Create(other_host.context());
  ASSERT_TRUE(other.ok()) << other.status();
  ASSERT_TRUE(RunNode(options, *other, cache).ok());
  EXPECT_EQ(fake_.counts().environments, 2) << "rebuilt in the other group";
  // The test's reference to the cache is dropped at the end of the test body.
  cache.reset();
}

}  // namespace
}  // namespace orvanta
