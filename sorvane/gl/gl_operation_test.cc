/*
 * Tests GlOperation mostly through the GL SingleOpRunner. The covered cases are elementwise
 * tables, vendor-named device records, bit equality with the Vulkan runner, a local-memory
 * reduction, constant buffers, and program sharing through the per-context cache. It also checks
 * the statuses Init and CompileWithWorkGroupSize return for exceeded storage-block, work-group and
 * grid limits and for image storages that cannot be bound. Refusal bodies run inside the runner's
 * context through InContext, because a GlOperation is built and compiled with its context current.
 * The last test only finishes GLES text for a described device with 16-bit extensions and
 * validates it with a GLSL front end, without running it.
 */
#include "sorvane/gl/gl_operation.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/glsl_finishing.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/gl/gl_tensor.h"
#include "sorvane/gl/single_op_runner.h"
#include "sorvane/pelkar/single_op_runner.h"
#include "sorvane/testing/glsl_probe.h"
#include "sorvane/testing/kernel_tables.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {
namespace {

using S = TensorStorageType;
using Precision = testing::TablePrecision;

// Creates a runner with `options`. On failure it records a non-fatal failure carrying the status
// and returns null, so every caller asserts non-null before use.
std::unique_ptr<SingleOpRunner> MakeRunner(
    SingleOpRunner::Options options = {}) {
  absl::StatusOr<std::unique_ptr<SingleOpRunner>> runner =
      SingleOpRunner::Create(options);
  EXPECT_TRUE(runner.ok()) << runner.status();
  return runner.ok() ? *std::move(runner) : nullptr;
}

// Written tensors live in storage buffers: BUFFER, and IMAGE_BUFFER, which
// is written as a buffer and read as texels.
const std::vector<S> kGlStorages = {S::BUFFER, S::IMAGE_BUFFER};

TEST(GlOperationTest, ElementwiseTableMatchesTheCpu) {
  std::unique_ptr<SingleOpRunner> runner = MakeRunner();
  ASSERT_NE(runner, nullptr);
  // The table below runs on a device record without explicit 16-bit floats, for both precisions.
  ASSERT_FALSE(runner->gpu_info().IsGlslSupportsExplicitFp16());
  // llvmpipe, named in GL_RENDERER.
  EXPECT_TRUE(runner->gpu_info().IsCpuDevice());
  for (Precision precision : {Precision::kF32, Precision::kPackedF16}) {
    testing::RunElementwiseTable(runner.get(), precision, kGlStorages,
                                 {1, 3, 4, 5, 13}, {1, 2});
    // Stops at the first precision whose table hit a fatal assertion, so later precisions add no
    // failures on top of it.
    if (HasFatalFailure()) return;
  }
}

// The kernels take their vendor branches here; every text compiles, links
// and runs.
TEST(GlOperationTest, VendorBranchesCompileLinkAndRun) {
  for (const char *name : {"Adreno (TM) 640", "Mali-G78",
                           "PowerVR Rogue GE8320", "NVIDIA GeForce RTX 3080",
                           "AMD Radeon RX 6800", "Intel(R) UHD Graphics 620"}) {
    SCOPED_TRACE(name);
    SingleOpRunner::Options options;
    // The override gives the runner's GpuInfo a known vendor and a non-CPU device, so the kernels
    // assemble text for that device.
    options.device_name_override = name;
    std::unique_ptr<SingleOpRunner> runner = MakeRunner(options);
    ASSERT_NE(runner, nullptr);
    ASSERT_NE(runner->gpu_info().vendor, GpuVendor::kUnknown);
    EXPECT_FALSE(runner->gpu_info().IsCpuDevice());
    testing::RunElementwiseTable(runner.get(), Precision::kF32, {S::BUFFER},
                                 {5}, {2});
    if (HasFatalFailure()) return;
  }
}

// The copy, add and max rows give the very bits the Vulkan runner gives on
// lavapipe.
TEST(GlOperationTest, CopyAddAndMaxAreBitEqualToVulkan) {
  std::unique_ptr<SingleOpRunner> gl_runner = MakeRunner();
  ASSERT_NE(gl_runner, nullptr);
  pelkar::SingleOpRunner::Options packed;
  // The Vulkan runner is made without explicit fp16, the same as the GL record, which the first
  // test asserts lacks it.
  packed.disable_explicit_fp16 = true;
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> vk_runner =
      pelkar::SingleOpRunner::Create(packed);
  ASSERT_TRUE(vk_runner.ok()) << vk_runner.status();
  // Counts matched kernels so that the final check fails if the table lacks or renames any of
  // copy, add and max.
  int rows = 0;
  for (const testing::TableKernel &kernel : testing::ElementwiseKernels()) {
    if (kernel.name != "copy" && kernel.name != "add" && kernel.name != "max") {
      continue;
    }
    ++rows;
    for (Precision precision : {Precision::kF32, Precision::kPackedF16}) {
      for (int c : {1, 3, 4, 5, 13}) {
        for (int b : {1, 2}) {
          SCOPED_TRACE(absl::StrCat(kernel.name, ", C ", c, ", B ", b,
                                    ", precision ",
                                    static_cast<int>(precision)));
          // One operation per runner, since each case is assembled against its own runner's
          // GpuInfo and moved into Run.
          GPUOperation gl_op;
          GPUOperation vk_op;
          absl::StatusOr<testing::TableCase> gl_case =
              testing::MakeTableCase(kernel, S::BUFFER, precision, c, b,
                                     gl_runner->gpu_info(), &gl_op);
          absl::StatusOr<testing::TableCase> vk_case =
              testing::MakeTableCase(kernel, S::BUFFER, precision, c, b,
                                     (*vk_runner)->gpu_info(), &vk_op);
          ASSERT_TRUE(gl_case.ok() && vk_case.ok());
          std::vector<SingleOpRunner::Input> gl_inputs;
          std::vector<pelkar::SingleOpRunner::Input> vk_inputs;
          for (int i = 0; i < kernel.inputs; ++i) {
            gl_inputs.push_back(
                {gl_case->def.src_tensors[i], gl_case->values[i]});
            vk_inputs.push_back(
                {vk_case->def.src_tensors[i], vk_case->values[i]});
          }
          auto gl_out = gl_runner->Run(std::move(gl_op), gl_inputs,
                                       gl_case->def.dst_tensors);
          auto vk_out =
              (*vk_runner)
                  ->Run(std::move(vk_op), vk_inputs, vk_case->def.dst_tensors);
          ASSERT_TRUE(gl_out.ok()) << gl_out.status();
          ASSERT_TRUE(vk_out.ok()) << vk_out.status();
          // Stored bits, padding lanes included.
          EXPECT_EQ(gl_runner->last_outputs()[0].GetData(),
                    (*vk_runner)->last_outputs()[0].GetData());
          // Beyond the stored bits, the float vectors Run returns must also match exactly.
          EXPECT_EQ(*gl_out, *vk_out);
        }
      }
    }
  }
  EXPECT_EQ(rows, 3);
}

TEST(GlOperationTest, LocalMemoryReduction) {
  std::unique_ptr<SingleOpRunner> runner = MakeRunner();
  ASSERT_NE(runner, nullptr);
  TensorDescriptor src(DataType::FLOAT32, S::BUFFER, Layout::HWC);
  src.SetBHWCShape(BHWC(1, 1, 37, 1));
  TensorDescriptor dst(DataType::FLOAT32, S::BUFFER, Layout::HWC);
  dst.SetBHWCShape(BHWC(1, 1, 1, 1));
  // Values are (i mod 5) - 1, repeating -1, 0, 1, 2, 3. Seven full cycles sum to 35, and i = 35,
  // 36 add -1 and 0, so the sum is 34. Every partial sum is a small integer, so the float sum is
  // exact in any order and EXPECT_EQ can compare it.
  std::vector<float> values(37);
  float expected = 0.0f;
  for (int i = 0; i < 37; ++i) {
    values[i] = static_cast<float>(i % 5) - 1.0f;
    expected += values[i];
  }
  absl::StatusOr<std::vector<std::vector<float>>> out =
      runner->Run(testing::LocalSumReduction(src, dst), {{src, values}}, {dst});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ((*out)[0][0], expected);
}

// Constant buffers bound as uniform blocks (or written into the text) read
// element 1 and the last right, in float32 and in packed halves.
TEST(GlOperationTest, ConstantBuffersReadBackBitExact) {
  std::unique_ptr<SingleOpRunner> runner = MakeRunner();
  ASSERT_NE(runner, nullptr);
  TensorDescriptor dst(DataType::FLOAT32, S::BUFFER, Layout::HWC);
  dst.SetBHWCShape(BHWC(1, 1, 3, 4));
  // Two types, two element sizes and both space flags: eight cases against the same 1x1x3x4
  // destination.
  for (DataType type : {DataType::FLOAT32, DataType::FLOAT16}) {
    for (int element_size : {1, 4}) {
      for (bool global_space : {false, true}) {
        SCOPED_TRACE(absl::StrCat(ToString(type), ", element size ",
                                  element_size,
                                  global_space ? ", kernel_global_space" : ""));
        testing::ConstantBufferCase c(type, element_size, global_space);
        absl::StatusOr<std::vector<std::vector<float>>> out = runner->Run(
            testing::ReadConstantBuffer(std::move(c.buffer), c.last, dst), {},
            {dst});
        ASSERT_TRUE(out.ok()) << out.status();
        EXPECT_EQ((*out)[0], c.expected);
      }
    }
  }
}

// Equal texts share one program of the context.
TEST(GlOperationTest, EqualTextsShareAProgram) {
  std::unique_ptr<SingleOpRunner> runner = MakeRunner();
  ASSERT_NE(runner, nullptr);
  const BHWC shape(1, 2, 3, 5);
  const OperationDef def =
      testing::Def(S::BUFFER, Precision::kF32, shape, nullptr, shape);
  const std::vector<float> values = testing::Values(shape, 1);
  size_t programs = 0;
  // Each run reports the cache at one program. The second run uses the same fragment, so its
  // recorded compile time is 0: Compile took the program from the cache instead of compiling it.
  for (int run = 0; run < 2; ++run) {
    absl::StatusOr<std::vector<std::vector<float>>> out =
        runner->Run(testing::Fragment(def, "out_value = in_value * 3.0f;"),
                    {{def.src_tensors[0], values}}, def.dst_tensors);
    ASSERT_TRUE(out.ok()) << out.status();
    // Index 7 of the 1x2x3x5 output is checked against three times the matching input.
    EXPECT_EQ((*out)[0][7], values[7] * 3.0f);
    runner->context()->Run(
        [&] { programs = GetProgramCacheForCurrentContext()->size(); });
    EXPECT_EQ(programs, 1u) << "run " << run;
    if (run == 1) {
      EXPECT_EQ(runner->last_timings().compile_ms, 0.0);
    }
  }
}

// A kernel over `count` source tensors and one destination, all BUFFER.
std::unique_ptr<GPUOperation> ManySources(int count) {
  auto op = std::make_unique<GPUOperation>();
  TensorDescriptor tensor(DataType::FLOAT32, S::BUFFER, Layout::HWC);
  tensor.SetBHWCShape(BHWC(1, 1, 4, 4));
  for (int i = 0; i < count; ++i) {
    // Names run src_00 to src_09, then src_10 and on. Only src_00 is read by the code; the other
    // sources exist only to take storage bindings.
    op->AddSrcTensor(absl::StrCat("src_", i < 10 ? "0" : "", i), tensor);
  }
  op->AddDstTensor("dst_tensor", tensor);
  op->code_ =
      "MAIN_FUNCTION($0) {\n"
      "  int X = ucl::GetGlobalId<0>();\n"
      "  if (X >= args.dst_tensor.Width()) return;\n"
      "  args.dst_tensor.Write(args.src_00.Read(X, 0, 0), X, 0, 0);\n"
      "}\n";
  return op;
}

// An operation whose grid is larger than the device can launch.
class HugeGrid : public GPUOperation {
 public:
  // With a work group of (1, 1, 1) this becomes 70000 groups on x.
  Vec3<int> GetGridSize() const override { return Vec3<int>(70000, 1, 1); }
};

class GlOperationRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = MakeRunner();
    ASSERT_NE(runner_, nullptr);
  }
  // Runs `body` with the runner's context current.
  absl::Status InContext(absl::AnyInvocable<absl::Status()> body) {
    return runner_->context()->Run(std::move(body));
  }
  std::unique_ptr<SingleOpRunner> runner_;
};

TEST_F(GlOperationRefusalTest, SeventeenStorageBuffers) {
  const absl::Status status = InContext([&]() -> absl::Status {
    GlOperation op(ManySources(16));
    // Sixteen sources plus the destination: the refusal names src_15_buffer as needing storage
    // block 17 when the limit is 16.
    return op.Init(runner_->gpu_info());
  });
  EXPECT_EQ(status, absl::ResourceExhaustedError(
                        "Operation main_function: argument src_15_buffer needs "
                        "storage block 17, beyond "
                        "GL_MAX_COMPUTE_SHADER_STORAGE_BLOCKS 16"));
  // Fifteen sources and the destination fit.
  EXPECT_TRUE(InContext([&]() -> absl::Status {
                GlOperation op(ManySources(15));
                return op.Init(runner_->gpu_info());
              }).ok());
}

TEST_F(GlOperationRefusalTest, WorkGroupAndGridLimits) {
  const OpenGlInfo &gl = runner_->gpu_info().opengl_info;
  // The expected message quotes 1024, so the test requires exactly this device value.
  ASSERT_EQ(gl.max_compute_work_group_invocations, 1024);
  const absl::Status invocations = InContext([&]() -> absl::Status {
    GlOperation op(ManySources(1));
    RETURN_IF_ERROR(op.Init(runner_->gpu_info()));
    TensorDescriptor tensor(DataType::FLOAT32, S::BUFFER, Layout::HWC);
    tensor.SetBHWCShape(BHWC(1, 1, 4, 4));
    GlSpatialTensor src;
    GlSpatialTensor dst;
    RETURN_IF_ERROR(src.CreateFromDescriptor(tensor));
    RETURN_IF_ERROR(dst.CreateFromDescriptor(tensor));
    RETURN_IF_ERROR(op.SetSrcTensor(&src, 0));
    RETURN_IF_ERROR(op.SetDstTensor(&dst, 0));
    // A zero dimension is refused as an invalid argument rather than as a limit.
    EXPECT_EQ(op.CompileWithWorkGroupSize(Vec3<int>(0, 1, 1)).code(),
              absl::StatusCode::kInvalidArgument);
    // 64 * 32 * 1 = 2048 invocations, twice the 1024 limit, so this is resource exhaustion.
    return op.CompileWithWorkGroupSize(Vec3<int>(64, 32, 1));
  });
  EXPECT_EQ(invocations,
            absl::ResourceExhaustedError(
                "Operation main_function: work-group size (64, 32, 1) of 2048 "
                "invocations exceeds GL_MAX_COMPUTE_WORK_GROUP_INVOCATIONS "
                "1024"));

  const absl::Status grid = InContext([&]() -> absl::Status {
    auto huge = std::make_unique<HugeGrid>();
    TensorDescriptor tensor(DataType::FLOAT32, S::BUFFER, Layout::HWC);
    tensor.SetBHWCShape(BHWC(1, 1, 1, 4));
    huge->AddDstTensor("dst_tensor", tensor);
    // An empty body is enough, since the refusal comes from the group count, not from what the
    // kernel does.
    huge->code_ = "MAIN_FUNCTION($0) {}\n";
    GlOperation op(std::move(huge));
    RETURN_IF_ERROR(op.Init(runner_->gpu_info()));
    GlSpatialTensor dst;
    RETURN_IF_ERROR(dst.CreateFromDescriptor(tensor));
    RETURN_IF_ERROR(op.SetDstTensor(&dst, 0));
    return op.CompileWithWorkGroupSize(Vec3<int>(1, 1, 1));
  });
  // The message is built from the queried maxima; the test relies on the x limit being below
  // 70000.
  EXPECT_EQ(grid, absl::ResourceExhaustedError(absl::StrCat(
                      "Operation main_function: Work-group count (70000, 1, "
                      "1) exceeds GL_MAX_COMPUTE_WORK_GROUP_COUNT (",
                      gl.max_compute_work_group_count[0], ", ",
                      gl.max_compute_work_group_count[1], ", ",
                      gl.max_compute_work_group_count[2], ")")));
}

// Written 2D images are bound as image units; 2D array and 3D images have
// no binding on GL and are refused at Init, naming the argument.
TEST_F(GlOperationRefusalTest, ImageStorages) {
  const struct {
    S storage;
    // A null refusal means Init must succeed for that storage.
    const char *refusal;  // null: bound
  } kCases[] = {
      {S::TEXTURE_2D, nullptr},
      {S::TEXTURE_ARRAY, "a 2D array image"},
      {S::TEXTURE_3D, "a 3D image"},
  };
  const BHWC shape(1, 2, 3, 4);
  for (const auto &c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.storage));
    const OperationDef def =
        testing::Def(c.storage, Precision::kF32, shape, nullptr, shape);
    const absl::Status status = InContext([&]() -> absl::Status {
      GlOperation op(std::make_unique<GPUOperation>(
          testing::Fragment(def, "out_value = in_value;")));
      return op.Init(runner_->gpu_info());
    });
    if (c.refusal == nullptr) {
      EXPECT_TRUE(status.ok()) << status;
      continue;
    }
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    // The regex leaves the operation and argument names open and fixes only the refusal wording
    // for each storage.
    EXPECT_THAT(std::string(status.message()),
                ::testing::MatchesRegex(absl::StrCat(
                    "Operation [a-z_]+: argument [a-z]+_tensor_[a-z0-9_]+ is ",
                    c.refusal, ", which the GL back end does not bind")));
  }
}

// With both 16-bit extensions the GLES text declares explicit halves; it
// passes glslang's ES 3.10 front end (no such device here to run it).
TEST(GlOperationTest, ExplicitFloat16GlesTextCompiles) {
  GpuInfo gpu;
  // The record comes from a description, not a runner, since no such device is present.
  // IsGlslSupportsExplicitFp16 must hold once both extensions are listed.
  GetGpuInfoFromDeviceDescription("Mali-G78", GpuApi::kOpenGl, &gpu);
  gpu.opengl_info.extensions = {
      "GL_EXT_shader_16bit_storage",
      "GL_EXT_shader_explicit_arithmetic_types_float16"};
  ASSERT_TRUE(gpu.IsGlslSupportsExplicitFp16());
  const BHWC shape(1, 2, 3, 5);
  OperationDef def =
      testing::Def(S::BUFFER, Precision::kExplicitF16, shape, &shape, shape);
  ElementwiseDescriptor add;
  add.code = "out_value = in_value + in2_value;";
  GPUOperation op = CreateGpuOperation(def, std::move(add), shape, shape);
  ASSERT_TRUE(op.AssembleCode(gpu).ok());
  // The work group (8, 4, 1) goes straight to the finisher. Its text must carry the float16
  // extension directive and f16vec4, and must pass ES 3.10 validation.
  absl::StatusOr<GlslShader> shader = FinishGlslShader(
      gpu, GlslTarget::kGles31, op.args_, Vec3<int>(8, 4, 1), op.code_);
  ASSERT_TRUE(shader.ok()) << shader.status();
  EXPECT_THAT(
      shader->text,
      ::testing::HasSubstr(
          "#extension GL_EXT_shader_explicit_arithmetic_types_float16"));
  EXPECT_THAT(shader->text, ::testing::HasSubstr("f16vec4"));
  const absl::Status valid = testing::GlslProbe::ValidateEs310(shader->text);
  EXPECT_TRUE(valid.ok()) << valid << "\n" << shader->text;
}

}  // namespace
}  // namespace gl
}  // namespace sorvane
