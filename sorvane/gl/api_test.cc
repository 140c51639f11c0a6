/*
 * Tests of the GL inference API, each run on a private GL context made in SetUp that is current
 * only inside context_->Run. Build follows the path the API asks for: an environment, a builder of
 * SquareModel, input and output object definitions, then a runner. The tests check the exact
 * InvalidArgument texts for object definitions, that runners compute y = 2x² through GL buffers
 * and host memory in both layouts, and that one runner can switch buffers between runs. They also
 * check the errors Run gives for missing or short objects and for a foreign share group, and how
 * PrecisionForOptions picks mixed precision.
 */
#include "sorvane/gl/api.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/gl_context.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/gl/gl_buffer.h"
#include "sorvane/gl/layout_conversion.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace sorvane::gl {
namespace {

using orvanta::GlContext;
using orvanta::model_tools::ModelEditor;

// y = (x + x) * x over [b, h, w, c]: one planned intermediate.
GraphFloat32 SquareModel(int b, int h, int w, int c) {
  // The model is built in memory, serialized and imported with fusions on; the ADD result t is the
  // intermediate the engine has to plan, since only x and y are graph inputs and outputs.
  ModelEditor editor;
  const std::vector<int> shape = {b, h, w, c};
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, shape);
  const int t = editor.AddTensor("t", tflite::TensorType_FLOAT32, shape);
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, shape);
  editor.AddOperator(tflite::BuiltinOperator_ADD, {x, x}, {t});
  editor.AddOperator(tflite::BuiltinOperator_MUL, {t, x}, {y});
  editor.SetInputs({x});
  editor.SetOutputs({y});
  GraphFloat32 graph;
  const absl::Status status =
      testing::ImportModel(editor.Serialize(), /*fusions=*/true, &graph);
  // EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns a
  // value; on failure the empty graph goes on to the builder.
  EXPECT_TRUE(status.ok()) << status;
  return graph;
}

// Fixed test values: scale times a ramp from -8 to 8 that repeats every 17 elements, so index 0
// with scale 0.25 gives x = -2 and y = 2·(-2)² = 8, and zeros fall where i % 17 == 8.
std::vector<float> Values(size_t n, float scale) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * (static_cast<float>(i % 17) - 8);
  return v;
}

// Sets only the fields the tests vary or need; the data type is always float32 and user_provided
// is always true.
ObjectDef Def(DataLayout layout, ObjectType type) {
  ObjectDef def;
  def.data_type = DataType::FLOAT32;
  def.data_layout = layout;
  def.object_type = type;
  def.user_provided = true;
  return def;
}

class GlApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh context that shares with nothing; it is not left current on the test thread, which
    // EnvironmentNeedsACurrentContext relies on.
    auto context = GlContext::Create(EGL_NO_CONTEXT, /*create_thread=*/false);
    ASSERT_TRUE(context.ok()) << context.status();
    context_ = *context;
  }

  // A runner of the square model with every object `def`.
  std::unique_ptr<InferenceRunner> Build(int b, int c, const ObjectDef &def) {
    std::unique_ptr<InferenceEnvironment> environment;
    InferenceEnvironmentProperties properties;
    absl::Status status =
        NewInferenceEnvironment({}, &environment, &properties);
    EXPECT_TRUE(status.ok()) << status;
    EXPECT_TRUE(properties.is_opengl_available);
    if (!status.ok()) return nullptr;
    std::unique_ptr<InferenceBuilder> builder;
    status = environment->NewInferenceBuilder(
        InferenceOptions(), SquareModel(b, 3, 5, c), &builder);
    EXPECT_TRUE(status.ok()) << status;
    // The same definition is used for the input and the output, so each row of the run test covers
    // both directions.
    EXPECT_TRUE(builder->SetInputObjectDef(0, def).ok());
    EXPECT_TRUE(builder->SetOutputObjectDef(0, def).ok());
    std::unique_ptr<InferenceRunner> runner;
    status = builder->Build(&runner);
    EXPECT_TRUE(status.ok()) << status;
    return runner;
  }

  // Kept for the whole test; runners built inside its Run need it, or a context sharing with it,
  // current when they run or are destroyed.
  std::shared_ptr<GlContext> context_;
};

// Called outside context_->Run, so no context is current on this thread and the environment
// refuses with FailedPrecondition; a null properties pointer is accepted.
TEST_F(GlApiTest, EnvironmentNeedsACurrentContext) {
  std::unique_ptr<InferenceEnvironment> environment;
  EXPECT_EQ(NewInferenceEnvironment({}, &environment, nullptr).code(),
            absl::StatusCode::kFailedPrecondition);
}

TEST_F(GlApiTest, ObjectDefinitionsAreCheckedWithExactTexts) {
  struct Row {
    bool input;
    int index;
    int batch;
    ObjectDef def;
    std::string error;  // empty: accepted
  };
  ObjectDef f16 = Def(DataLayout::BHWC, ObjectType::OPENGL_SSBO);
  f16.data_type = DataType::FLOAT16;
  // Accepted rows show BHWC taking any batch and DHWC4 taking only batch 1, for both object types;
  // refused rows are InvalidArgument, and indices 1 and -1 are both out of range for a model with
  // one input and one output.
  const std::vector<Row> rows = {
      {true, 0, 1, Def(DataLayout::BHWC, ObjectType::OPENGL_SSBO), ""},
      {true, 0, 2, Def(DataLayout::BHWC, ObjectType::CPU_MEMORY), ""},
      {false, 0, 1, Def(DataLayout::DHWC4, ObjectType::OPENGL_SSBO), ""},
      {false, 0, 1, Def(DataLayout::DHWC4, ObjectType::CPU_MEMORY), ""},
      {true, 0, 2, Def(DataLayout::DHWC4, ObjectType::OPENGL_SSBO),
       "Input 0: DHWC4 needs batch 1, not 2"},
      {false, 0, 2, Def(DataLayout::DHWC4, ObjectType::CPU_MEMORY),
       "Output 0: DHWC4 needs batch 1, not 2"},
      {true, 0, 1, Def(DataLayout::UNKNOWN, ObjectType::OPENGL_SSBO),
       "Input 0: the layout must be BHWC or DHWC4"},
      {true, 0, 1, Def(DataLayout::BHWC, ObjectType::UNKNOWN),
       "Input 0: objects are GL buffers or host memory"},
      {false, 0, 1, f16, "Output 0: objects hold float32, not float16"},
      {true, 1, 1, Def(DataLayout::BHWC, ObjectType::OPENGL_SSBO),
       "No Input 1; the model has 1"},
      {false, -1, 1, Def(DataLayout::BHWC, ObjectType::OPENGL_SSBO),
       "No Output -1; the model has 1"},
  };
  context_->Run([&] {
    std::unique_ptr<InferenceEnvironment> environment;
    ASSERT_TRUE(NewInferenceEnvironment({}, &environment, nullptr).ok());
    for (const Row &row : rows) {
      // A fresh model with the row's batch, 2x2 spatial size and 3 channels, and a fresh builder,
      // so the rows do not affect each other.
      std::unique_ptr<InferenceBuilder> builder;
      ASSERT_TRUE(environment
                      ->NewInferenceBuilder(InferenceOptions(),
                                            SquareModel(row.batch, 2, 2, 3),
                                            &builder)
                      .ok());
      const absl::Status status =
          row.input ? builder->SetInputObjectDef(row.index, row.def)
                    : builder->SetOutputObjectDef(row.index, row.def);
      if (row.error.empty()) {
        EXPECT_TRUE(status.ok()) << status;
      } else {
        EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
        EXPECT_EQ(status.message(), row.error);
      }
    }
  });
}

// Every layout and object type, batch 1 and 2, gives the CPU's y = 2x².
TEST_F(GlApiTest, RunnersComputeThroughEveryObjectKind) {
  struct Row {
    int batch;
    int channels;
    DataLayout layout;
    ObjectType type;
  };
  // Batches and channel counts are mixed so that BHWC buffers both with and without a conversion
  // dispatch are covered.
  const std::vector<Row> rows = {
      {1, 3, DataLayout::BHWC, ObjectType::OPENGL_SSBO},
      {2, 5, DataLayout::BHWC, ObjectType::OPENGL_SSBO},
      {1, 4, DataLayout::BHWC, ObjectType::OPENGL_SSBO},
      {2, 3, DataLayout::BHWC, ObjectType::CPU_MEMORY},
      {1, 6, DataLayout::DHWC4, ObjectType::OPENGL_SSBO},
      {1, 3, DataLayout::DHWC4, ObjectType::CPU_MEMORY},
  };
  for (const Row &row : rows) {
    // Names the row, since the assertions inside the loop would not otherwise say which row
    // failed; layout and type print as enum integers.
    SCOPED_TRACE(::testing::Message() << row.batch << "x" << row.channels << " "
                                    << static_cast<int>(row.layout) << " "
                                    << static_cast<int>(row.type));
    context_->Run([&] {
      std::unique_ptr<InferenceRunner> runner =
          Build(row.batch, row.channels, Def(row.layout, row.type));
      ASSERT_NE(runner, nullptr);
      const BHWC shape(row.batch, 3, 5, row.channels);
      const size_t n = shape.DimensionsProduct();
      const std::vector<float> x = Values(n, 0.25f);
      // DHWC4 objects hold the engine's slices; the lanes past c are 0.
      std::vector<float> in = x, want(n);
      for (size_t i = 0; i < n; ++i) want[i] = 2 * x[i] * x[i];
      if (row.layout == DataLayout::DHWC4) {
        // The descriptor turns the BHWC values x and want into the engine's storage bytes, and in
        // and want are resized to that byte count over 4, so they include the zero padding lanes
        // and the output check covers them too.
        TensorDescriptor desc(DataType::FLOAT32, TensorStorageType::BUFFER,
                              Layout::BHWC);
        desc.SetBHWCShape(shape);
        ASSERT_TRUE(desc.UploadData(absl::MakeConstSpan(x)).ok());
        // Resized before each memcpy so the vector holds the whole byte count; with 3 channels
        // each pixel grows from 3 to 4 floats.
        in.assign(desc.GetData().size() / 4, 0.0f);
        std::memcpy(in.data(), desc.GetData().data(), desc.GetData().size());
        ASSERT_TRUE(desc.UploadData(absl::MakeConstSpan(want)).ok());
        want.assign(in.size(), 0.0f);
        std::memcpy(want.data(), desc.GetData().data(), desc.GetData().size());
      }
      // -7 marks any element the runner did not write, since no expected value is negative: 2x² is
      // at least 0 and the padding lanes are 0.
      std::vector<float> out(want.size(), -7.0f);
      GlBuffer in_buffer, out_buffer;
      if (row.type == ObjectType::OPENGL_SSBO) {
        // The output buffer is created from out, so it starts filled with -7 and holds exactly
        // want.size() floats.
        ASSERT_TRUE(CreateReadOnlyShaderStorageBuffer<float>(in, &in_buffer)
                        .ok());
        ASSERT_TRUE(CreateReadOnlyShaderStorageBuffer<float>(out, &out_buffer)
                        .ok());
        ASSERT_TRUE(runner->SetInputObject(0, OpenGlBuffer(in_buffer.id())).ok());
        ASSERT_TRUE(
            runner->SetOutputObject(0, OpenGlBuffer(out_buffer.id())).ok());
      } else {
        // Host memory sizes are in bytes, 4 per float32 element.
        ASSERT_TRUE(
            runner->SetInputObject(0, CpuMemory{in.data(), in.size() * 4}).ok());
        ASSERT_TRUE(
            runner->SetOutputObject(0, CpuMemory{out.data(), out.size() * 4})
                .ok());
      }
      // total_dispatches is a global count, so only whether it changed during this Run is
      // compared.
      const int before = LayoutConversion::total_dispatches();
      const absl::Status status = runner->Run();
      ASSERT_TRUE(status.ok()) << status;
      // Only GL buffers whose layout differs from the engine's are
      // converted on the GPU; host memory is laid out on the host.
      const bool converted = row.type == ObjectType::OPENGL_SSBO &&
                             row.layout == DataLayout::BHWC &&
                             !(row.batch == 1 && row.channels == 4);
      EXPECT_EQ(LayoutConversion::total_dispatches() != before, converted);
      // Host outputs land in out directly; GL outputs are read back, and that read waits for the
      // shader writes.
      if (row.type == ObjectType::OPENGL_SSBO) {
        ASSERT_TRUE(out_buffer.Read(absl::MakeSpan(out)).ok());
      }
      for (size_t i = 0; i < want.size(); ++i) {
        // Covers want.size() elements, which for DHWC4 includes padding lanes that must come back
        // as 0.
        ASSERT_NEAR(out[i], want[i], 1e-5f) << i;
      }
    });
  }
}

// Both pairs run before either output is read, so the check also shows that the second Run left
// the first output buffer alone.
TEST_F(GlApiTest, OneRunnerServesTwoPairsOfBuffers) {
  context_->Run([&] {
    std::unique_ptr<InferenceRunner> runner =
        Build(1, 3, Def(DataLayout::BHWC, ObjectType::OPENGL_SSBO));
    ASSERT_NE(runner, nullptr);
    // 45 floats: batch 1, 3x5, 3 channels.
    const size_t n = 3 * 5 * 3;
    GlBuffer in[2], out[2];
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(CreateReadOnlyShaderStorageBuffer<float>(
                      Values(n, k == 0 ? 0.5f : -1.5f), &in[k])
                      .ok());
      // Outputs start zeroed; the inputs use scales 0.5 and -1.5, so the two expected results
      // differ.
      ASSERT_TRUE(CreateReadWriteShaderStorageBuffer<float>(n, &out[k]).ok());
    }
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(runner->SetInputObject(0, OpenGlBuffer(in[k].id())).ok());
      ASSERT_TRUE(runner->SetOutputObject(0, OpenGlBuffer(out[k].id())).ok());
      ASSERT_TRUE(runner->Run().ok());
    }
    for (int k = 0; k < 2; ++k) {
      const std::vector<float> x = Values(n, k == 0 ? 0.5f : -1.5f);
      std::vector<float> y(n);
      ASSERT_TRUE(out[k].Read(absl::MakeSpan(y)).ok());
      // Looser than 1e-5 because scale -1.5 gives |x| up to 12 and y up to 288.
      for (size_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], 2 * x[i] * x[i], 1e-4f);
    }
  });
}

// Run is tried first with only the input set and then with a short output; the setter checks at
// the end need no Run.
TEST_F(GlApiTest, RunRefusesMissingAndSmallObjects) {
  context_->Run([&] {
    std::unique_ptr<InferenceRunner> runner =
        Build(1, 3, Def(DataLayout::BHWC, ObjectType::OPENGL_SSBO));
    ASSERT_NE(runner, nullptr);
    const size_t n = 3 * 5 * 3;
    GlBuffer in, out, small;
    ASSERT_TRUE(CreateReadWriteShaderStorageBuffer<float>(n, &in).ok());
    ASSERT_TRUE(CreateReadWriteShaderStorageBuffer<float>(n, &out).ok());
    // One float short: 44 floats, 176 bytes, against the 45-float, 180-byte tensor.
    // SetOutputObject accepts it and Run refuses it.
    ASSERT_TRUE(CreateReadWriteShaderStorageBuffer<float>(n - 1, &small).ok());
    ASSERT_TRUE(runner->SetInputObject(0, OpenGlBuffer(in.id())).ok());
    absl::Status status = runner->Run();
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message(), "Output 0 has no object");
    ASSERT_TRUE(runner->SetOutputObject(0, OpenGlBuffer(small.id())).ok());
    status = runner->Run();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(),
              "Output 0: object of 176 bytes for a tensor of 180 bytes");
    // An empty CpuMemory and input index 2 are refused by the setters themselves, before any Run.
    EXPECT_EQ(runner->SetOutputObject(0, CpuMemory{}).code(),
              absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(runner->SetInputObject(2, OpenGlBuffer(in.id())).code(),
              absl::StatusCode::kInvalidArgument);
  });
}

// The runner is built under context_ with host-memory objects and then run from two other
// contexts, one sharing with context_ and one not.
TEST_F(GlApiTest, RunUnderAnotherShareGroupIsRefused) {
  std::unique_ptr<InferenceRunner> runner;
  context_->Run([&] {
    runner = Build(1, 3, Def(DataLayout::BHWC, ObjectType::CPU_MEMORY));
  });
  ASSERT_NE(runner, nullptr);
  // Created from *context_, so it joins that share group; other is made as in SetUp and shares
  // with nothing.
  auto shared = GlContext::Create(*context_, /*create_thread=*/false);
  auto other = GlContext::Create(EGL_NO_CONTEXT, /*create_thread=*/false);
  ASSERT_TRUE(shared.ok() && other.ok());
  EXPECT_EQ((*shared)->share_group(), context_->share_group());
  EXPECT_NE((*other)->share_group(), context_->share_group());
  // 45 ones make 180 bytes, the whole tensor, and y = (1 + 1)·1 = 2 in every element.
  std::vector<float> in(45, 1.0f), out(45, 0.0f);
  ASSERT_TRUE(runner->SetInputObject(0, CpuMemory{in.data(), 180}).ok());
  ASSERT_TRUE(runner->SetOutputObject(0, CpuMemory{out.data(), 180}).ok());
  (*other)->Run([&] {
    const absl::Status status = runner->Run();
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  });
  // The refused Run leaves the host output untouched.
  EXPECT_EQ(out[0], 0.0f);
  (*shared)->Run([&] {
    const absl::Status status = runner->Run();
    EXPECT_TRUE(status.ok()) << status;
  });
  EXPECT_EQ(out[0], 2.0f);
  // Reset under context_ so the runner's GL objects are released with their context current.
  context_->Run([&] { runner.reset(); });
}

// Only the first priority and the device's float16 extensions decide: MIN_LATENCY with fp16 gives
// F32_F16 for both usages, AUTO and MAX_PRECISION stay F32, and a device without the extensions
// stays F32.
TEST(GlApiPrecisionTest, OnlyMinLatencyWithFp16GivesMixedPrecision) {
  GpuInfo plain, fp16;
  // The two GpuInfo values differ only in this extension list.
  fp16.opengl_info.extensions = {
      "GL_EXT_shader_16bit_storage",
      "GL_EXT_shader_explicit_arithmetic_types_float16"};
  struct Row {
    InferenceUsage usage;
    InferencePriority priority;
    const GpuInfo *gpu;
    CalculationsPrecision want;
  };
  const InferenceUsage fast = InferenceUsage::FAST_SINGLE_ANSWER;
  const InferenceUsage sustained = InferenceUsage::SUSTAINED_SPEED;
  const std::vector<Row> rows = {
      {fast, InferencePriority::MAX_PRECISION, &fp16,
       CalculationsPrecision::F32},
      {sustained, InferencePriority::MIN_LATENCY, &fp16,
       CalculationsPrecision::F32_F16},
      {fast, InferencePriority::MIN_LATENCY, &fp16,
       CalculationsPrecision::F32_F16},
      {sustained, InferencePriority::MIN_LATENCY, &plain,
       CalculationsPrecision::F32},
      {sustained, InferencePriority::AUTO, &fp16, CalculationsPrecision::F32},
  };
  for (const Row &row : rows) {
    InferenceOptions options;
    options.usage = row.usage;
    options.priority1 = row.priority;
    EXPECT_EQ(PrecisionForOptions(options, *row.gpu), row.want)
        << static_cast<int>(row.priority);
  }
}

}  // namespace
}  // namespace sorvane::gl
