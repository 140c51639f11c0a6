// Assembled and finished kernels compile for real: every Vulkan text with
// shaderc and SPIR-V validation, every GLES text (float32 and packed float16,
// outside image buffers, which GLES 3.10 lacks) with glslang as ES 3.10 and
// on llvmpipe.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/glsl_finishing.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane {
namespace {

using ::sorvane::testing::GlslProbe;
using S = TensorStorageType;

// Three variants per kernel: float32, then float16 without and with the two Vulkan 16-bit
// extensions that Gpu adds for kExplicitF16.
enum class Precision { kF32, kPackedF16, kExplicitF16 };

const char* Name(Precision p) {
  switch (p) {
    case Precision::kF32:
      return "F32";
    case Precision::kPackedF16:
      return "packed F16";
    case Precision::kExplicitF16:
      return "explicit F16";
  }
  // Unreached for the three enumerators; it keeps every path returning a value.
  return "";
}

// Only kExplicitF16 adds the extensions; the API alone tells the other two variants apart.
GpuInfo Gpu(GpuApi api, Precision precision) {
  GpuInfo info;
  info.gpu_api = api;
  if (precision == Precision::kExplicitF16) {
    info.vulkan_info.extensions = {"VK_KHR_16bit_storage",
                                   "VK_KHR_shader_float16_int8"};
  }
  return info;
}

struct Case {
  S storage;
  Layout layout;
  Precision precision;
};

// Storage is printed as its enum number, with no name lookup.
std::string CaseName(const Case& c) {
  return absl::StrCat("storage ", static_cast<int>(c.storage), " ",
                      ToString(c.layout), " ", Name(c.precision));
}

DataType TypeOf(Precision p) {
  return p == Precision::kF32 ? DataType::FLOAT32 : DataType::FLOAT16;
}

// Only BHWC gets a batch of 2, so the batch coordinate is exercised wherever the layout has one;
// HWC keeps a batch of 1.
TensorDescriptor CaseTensor(const Case& c) {
  TensorDescriptor desc(TypeOf(c.precision), c.storage, c.layout);
  desc.SetBHWCShape(BHWC(c.layout == Layout::BHWC ? 2 : 1, 4, 4, 8));
  return desc;
}

// Float32 cases compute in F32 and both float16 variants compute in F16. All sources and the
// destination share one tensor description.
OperationDef Def(const Case& c, int sources) {
  OperationDef def;
  def.precision = c.precision == Precision::kF32 ? CalculationsPrecision::F32
                                                 : CalculationsPrecision::F16;
  for (int i = 0; i < sources; ++i) def.src_tensors.push_back(CaseTensor(c));
  def.dst_tensors.push_back(CaseTensor(c));
  return def;
}

GPUOperation Fragment(const Case& c, const std::string& code,
                      const std::string& scalar = "") {
  ElementwiseDescriptor desc;
  desc.code = code;
  if (!scalar.empty()) desc.args.AddFloat(scalar, 0.5f, TypeOf(c.precision));
  return CreateGpuOperation(Def(c, 1), std::move(desc));
}

// The four kernels of the matrix, not yet assembled.
using KernelFactory =
    std::function<absl::StatusOr<GPUOperation>(const Case&, const GpuInfo&)>;

// The simplest kernel: one input is read, negated and written.
absl::StatusOr<GPUOperation> Negate(const Case& c, const GpuInfo&) {
  return Fragment(c, "out_value = -in_value;");
}

// The second input has shape 1x1x1x8, so it broadcasts over the 4x4 plane, and the batch, of the
// first input.
absl::StatusOr<GPUOperation> BroadcastAdd(const Case& c, const GpuInfo&) {
  ElementwiseDescriptor desc;
  desc.code = "out_value = in_value + in2_value;";
  const int batch = c.layout == Layout::BHWC ? 2 : 1;
  return CreateGpuOperation(Def(c, 2), std::move(desc), BHWC(1, 1, 1, 8),
                            BHWC(batch, 4, 4, 8));
}

// Builds scale, then bias, then negate through two pairwise fusions. The first fusion's result
// becomes the left side of the second, and a failure in either stops the chain.
absl::StatusOr<GPUOperation> FusedChain(const Case& c, const GpuInfo& gpu) {
  GPUOperation scale_bias;
  absl::Status status = FuseSimpleElemWithSimpleElem(
      gpu, Fragment(c, "out_value = in_value * args.scale;", "scale"),
      Fragment(c, "out_value = in_value + args.bias;", "bias"), &scale_bias);
  if (!status.ok()) return status;
  GPUOperation chain;
  status = FuseSimpleElemWithSimpleElem(gpu, std::move(scale_bias),
                                        Fragment(c, "out_value = -in_value;"),
                                        &chain);
  if (!status.ok()) return status;
  return chain;
}

absl::StatusOr<GPUOperation> ChainedTranspose(const Case& c, const GpuInfo&) {
  // Swaps the X and Y coordinates; the BHWC form also carries the batch through.
  const std::string transpose =
      c.layout == Layout::BHWC
          ? "  SRC_X = DST_Y;\n  SRC_Y = DST_X;\n  SRC_S = DST_S;\n  SRC_B = "
            "DST_B;\n"
          : "  SRC_X = DST_Y;\n  SRC_Y = DST_X;\n  SRC_S = DST_S;\n";
  GPUOperation earlier =
      CreateReorderGpuOperation(Def(c, 1), std::string(transpose));
  GPUOperation later =
      CreateReorderGpuOperation(Def(c, 1), std::string(transpose));
  // Chains the earlier reorder into the later one with the full tensor shape; a failure is
  // returned as the kernel's status.
  absl::Status status = later.AddReorderOperation(
      BHWC(c.layout == Layout::BHWC ? 2 : 1, 4, 4, 8), &earlier);
  if (!status.ok()) return status;
  return later;
}

// Runs one kernel through the whole pipeline: build it, run AssembleCode for the GPU, then run
// FinishGlslShader for the target with the operation's arguments, work-group size and code. The
// status of the first failing step is returned.
absl::StatusOr<std::string> Finish(const KernelFactory& factory, const Case& c,
                                   const GpuInfo& gpu, GlslTarget target) {
  absl::StatusOr<GPUOperation> op = factory(c, gpu);
  if (!op.ok()) return op.status();
  absl::Status status = op->AssembleCode(gpu);
  if (!status.ok()) return status;
  absl::StatusOr<GlslShader> shader =
      FinishGlslShader(gpu, target, op->args_, op->work_group_size_, op->code_);
  if (!shader.ok()) return shader.status();
  return shader->text;
}

class GlslCompileMatrixTest : public ::testing::Test {
 protected:
  // One probe serves the whole suite: it is created once, released from its unique_ptr into the
  // static pointer, and deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<GlslProbe>> probe = GlslProbe::Create();
    ASSERT_TRUE(probe.ok()) << probe.status();
    probe_ = probe->release();
  }
  static void TearDownTestSuite() {
    delete probe_;
    probe_ = nullptr;
  }

  static void CompileEverywhere(const KernelFactory& factory) {
    // Five storages by two layouts by three precisions give 30 cases, and each is compiled for
    // Vulkan. GLES skips the explicit float16 variant and image buffers, which leaves 16 cases.
    for (S storage : {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D, S::TEXTURE_3D,
                      S::TEXTURE_ARRAY}) {
      for (Layout layout : {Layout::HWC, Layout::BHWC}) {
        for (Precision precision : {Precision::kF32, Precision::kPackedF16,
                                    Precision::kExplicitF16}) {
          const Case c{storage, layout, precision};
          SCOPED_TRACE(CaseName(c));
          absl::StatusOr<std::string> vulkan = Finish(
              factory, c, Gpu(GpuApi::kVulkan, precision), GlslTarget::kVulkan);
          ASSERT_TRUE(vulkan.ok()) << vulkan.status();
          // CompileForVulkan runs a second time only to stream its status into the failure
          // message.
          EXPECT_TRUE(GlslProbe::CompileForVulkan(*vulkan).ok())
              << GlslProbe::CompileForVulkan(*vulkan);
          if (precision == Precision::kExplicitF16 ||
              storage == S::IMAGE_BUFFER) {
            continue;
          }
          absl::StatusOr<std::string> gles = Finish(
              factory, c, Gpu(GpuApi::kOpenGl, precision), GlslTarget::kGles31);
          ASSERT_TRUE(gles.ok()) << gles.status();
          // ValidateEs310 is static, while linking runs on the probe instance created for the
          // suite.
          const absl::Status es = GlslProbe::ValidateEs310(*gles);
          EXPECT_TRUE(es.ok()) << es;
          const absl::Status linked = probe_->CompileAndLinkOnGles(*gles);
          EXPECT_TRUE(linked.ok()) << linked;
        }
      }
    }
  }

  static GlslProbe* probe_;
};

GlslProbe* GlslCompileMatrixTest::probe_ = nullptr;

// The checks have teeth: glslang refuses a desktop-only type in a GLES text,
// and every compiler refuses an unknown name.
TEST_F(GlslCompileMatrixTest, ChecksRefuseBrokenTexts) {
  const Case c{S::BUFFER, Layout::HWC, Precision::kF32};
  absl::StatusOr<std::string> gles =
      Finish(Negate, c, Gpu(GpuApi::kOpenGl, c.precision), GlslTarget::kGles31);
  ASSERT_TRUE(gles.ok());
  EXPECT_TRUE(GlslProbe::ValidateEs310(*gles).ok());
  // Each broken text is a passing text plus one appended line, so a rejection can only come from
  // that line.
  const std::string with_double = *gles + "double unused_double;\n";
  EXPECT_FALSE(GlslProbe::ValidateEs310(with_double).ok());
  EXPECT_FALSE(
      probe_->CompileAndLinkOnGles(*gles + "void f() { undefined_name; }\n")
          .ok());
  absl::StatusOr<std::string> vulkan =
      Finish(Negate, c, Gpu(GpuApi::kVulkan, c.precision), GlslTarget::kVulkan);
  ASSERT_TRUE(vulkan.ok());
  EXPECT_TRUE(GlslProbe::CompileForVulkan(*vulkan).ok());
  EXPECT_FALSE(
      GlslProbe::CompileForVulkan(*vulkan + "void f() { undefined_name; }\n")
          .ok());
}

TEST_F(GlslCompileMatrixTest, ElementwiseCopyKernel) {
  CompileEverywhere(Negate);
}

TEST_F(GlslCompileMatrixTest, BroadcastTwoInputOperation) {
  CompileEverywhere(BroadcastAdd);
}

TEST_F(GlslCompileMatrixTest, FusedChainOfThreeFragments) {
  CompileEverywhere(FusedChain);
}

TEST_F(GlslCompileMatrixTest, ChainedTransposeReorder) {
  CompileEverywhere(ChainedTranspose);
}

// Work-group memory declared inside the kernel compiles once it is moved to
// global scope.
TEST_F(GlslCompileMatrixTest, LocalMemoryIsHoisted) {
  const Case c{S::BUFFER, Layout::HWC, Precision::kF32};
  const GpuInfo gpu = Gpu(GpuApi::kVulkan, Precision::kF32);
  GPUOperation op;
  op.AddSrcTensor("src_tensor", CaseTensor(c));
  op.AddDstTensor("dst_tensor", CaseTensor(c));
  // The __local array sits inside the kernel body, where GLSL does not allow shared variables, so
  // the finishing step has to move it out.
  op.code_ =
      "MAIN_FUNCTION($0) {\n"
      "  __local float4 cache[32];\n"
      "  int X = ucl::GetGlobalId<0>();\n"
      "  int L = ucl::GetLocalId<0>();\n"
      "  if (X >= args.dst_tensor.Width()) return;\n"
      "  cache[L] = args.src_tensor.Read(X, 0, 0);\n"
      "  args.dst_tensor.Write(cache[L], X, 0, 0);\n"
      "}\n";
  ASSERT_TRUE(op.AssembleCode(gpu).ok());
  // The same assembled code is finished for both targets. Each text must show the array as a
  // shared declaration directly before MAIN_FUNCTION and must pass that target's checks.
  for (GlslTarget target : {GlslTarget::kVulkan, GlslTarget::kGles31}) {
    absl::StatusOr<GlslShader> shader =
        FinishGlslShader(gpu, target, op.args_, op.work_group_size_, op.code_);
    ASSERT_TRUE(shader.ok()) << shader.status();
    EXPECT_THAT(shader->text, ::testing::HasSubstr(
                                  "shared float4 cache[32];\nMAIN_FUNCTION"));
    if (target == GlslTarget::kVulkan) {
      EXPECT_TRUE(GlslProbe::CompileForVulkan(shader->text).ok())
          << GlslProbe::CompileForVulkan(shader->text);
    } else {
      EXPECT_TRUE(GlslProbe::ValidateEs310(shader->text).ok());
      EXPECT_TRUE(probe_->CompileAndLinkOnGles(shader->text).ok());
    }
  }
}

}  // namespace
}  // namespace sorvane
