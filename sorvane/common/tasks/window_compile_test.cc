// Every window kernel form compiles for real: at F32, F32_F16 and explicit
// and packed F16, on buffers, image buffers and textures, as GLSL 4.50 for
// Vulkan (shaderc and SPIR-V validation) and, outside explicit halves and
// image buffers, as GLSL ES 3.10 linked on llvmpipe.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/elementwise_compile_matrix.h"
#include "sorvane/common/tasks/pooling.h"
#include "sorvane/common/tasks/reduce.h"
#include "sorvane/common/tasks/resize.h"
#include "sorvane/common/tasks/softmax.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane::window_compile {
namespace {

using ::sorvane::testing::GlslProbe;
using S = TensorStorageType;

// Lists every window kernel form once, with its source and destination shapes and a factory that
// builds it for a given GPU and definition. There are 56 forms: 6 resize, 3 pooling, 1 max
// unpooling, 6 softmax and 40 reduction.
std::vector<CompileKernel> WindowKernels() {
  std::vector<CompileKernel> kernels;
  // One batch-2 image with 7 channels, so the last slice has masked lanes. It serves as the resize
  // and pooling source and as the unpooling destination.
  const BHWC image(2, 6, 5, 7);
  for (SamplingType type : {SamplingType::NEAREST, SamplingType::BILINEAR}) {
    // Three corner modes: plain, aligned corners, and half-pixel centers. Aligned corners and
    // half-pixel centers are never combined.
    for (const auto& [align, half] : {std::pair{false, false},
                                      std::pair{true, false},
                                      std::pair{false, true}}) {
      Resize2DAttributes attr;
      attr.type = type;
      attr.align_corners = align;
      attr.half_pixel_centers = half;
      kernels.push_back(
          {absl::StrCat("resize ", static_cast<int>(type),
                        align ? " aligned" : "", half ? " half" : ""),
           {image},
           {BHWC(2, 9, 11, 7)},
           [attr](const GpuInfo&, const OperationDef& def) {
             return AsOperation(CreateResize(def, attr));
           }});
    }
  }
  // Mode 0 is average pooling, mode 1 max pooling, and mode 2 max pooling that also writes
  // indices.
  for (int mode = 0; mode < 3; ++mode) {
    Pooling2DAttributes attr;
    attr.type = mode == 0 ? PoolingType::AVERAGE : PoolingType::MAX;
    attr.output_indices = mode == 2;
    attr.kernel = HW(3, 3);
    attr.strides = HW(2, 2);
    attr.padding.prepended = HW(1, 1);
    attr.padding.appended = HW(1, 1);
    // With a 3x3 kernel, stride 2 and padding 1 on each side, the 6x5 image pools to (6 + 2 - 3) /
    // 2 + 1 = 3 rows and (5 + 2 - 3) / 2 + 1 = 3 columns.
    std::vector<BHWC> destinations = {BHWC(2, 3, 3, 7)};
    // Index output needs a second destination of the same shape.
    if (attr.output_indices) destinations.push_back(BHWC(2, 3, 3, 7));
    kernels.push_back({absl::StrCat("pooling ", mode),
                       {image},
                       destinations,
                       [attr](const GpuInfo& gpu, const OperationDef& def) {
                         return AsOperation(CreatePooling(def, gpu, attr));
                       }});
  }
  MaxUnpooling2DAttributes unpool;
  unpool.kernel = HW(2, 2);
  unpool.strides = HW(2, 2);
  // Max unpooling takes the pooled values and their indices as two sources and writes back to the
  // image shape.
  kernels.push_back({"max unpooling",
                     {BHWC(2, 3, 3, 7), BHWC(2, 3, 3, 7)},
                     {image},
                     [unpool](const GpuInfo& gpu, const OperationDef& def) {
                       return AsOperation(CreateMaxUnpooling(gpu, def, unpool));
                     }});
  // Each shape is built with whichever of the two softmax kernels UseGeneralSoftmax picks for it,
  // so both kernels are compiled.
  for (const BHWC& shape :
       {BHWC(2, 4, 8, 10), BHWC(1, 4, 8, 1024), BHWC(1, 1, 1, 1001)}) {
    for (bool runtime : {false, true}) {
      SoftmaxRuntimeCheckDesc check;
      check.check_runtime = runtime;
      check.index = runtime ? 1 : -1;
      kernels.push_back(
          {absl::StrCat("softmax C ", shape.c, runtime ? " run-time" : ""),
           {shape}, {shape},
           [shape, check](const GpuInfo& gpu, const OperationDef& def) {
             if (UseGeneralSoftmax(shape)) {
               return AsOperation(CreateSoftmax(def, gpu, shape, check));
             }
             return AsOperation(CreateSoftmax1x1(def, gpu, shape, check));
           }});
    }
  }
  // Every reduced axis collapses to 1 in the output. Example: {HEIGHT, WIDTH} turns 2x48x40x6 into
  // 2x1x1x6.
  const BHWC big(2, 48, 40, 6);
  for (const std::set<Axis>& axes :
       std::vector<std::set<Axis>>{{Axis::CHANNELS},
                                   {Axis::HEIGHT, Axis::WIDTH},
                                   {Axis::HEIGHT, Axis::WIDTH, Axis::CHANNELS},
                                   {Axis::BATCH, Axis::WIDTH}}) {
    BHWC out = big;
    if (axes.count(Axis::BATCH)) out.b = 1;
    if (axes.count(Axis::HEIGHT)) out.h = 1;
    if (axes.count(Axis::WIDTH)) out.w = 1;
    if (axes.count(Axis::CHANNELS)) out.c = 1;
    for (OperationType type :
         {OperationType::MEAN, OperationType::REDUCE_SUM,
          OperationType::REDUCE_PRODUCT, OperationType::REDUCE_MAXIMUM,
          OperationType::REDUCE_MINIMUM}) {
      // The two-input form reads a second source of the same shape.
      for (bool two : {false, true}) {
        std::vector<BHWC> sources = {big};
        if (two) sources.push_back(big);
        kernels.push_back(
            {absl::StrCat(ToString(type), " over ", axes.size(), " axes",
                          two ? ", two inputs" : ""),
             sources,
             {out},
             [axes, big, type, two](const GpuInfo& gpu,
                                    const OperationDef& def) {
               return AsOperation(
                   two ? Create2InputReduce(axes, big, type, def, gpu)
                       : CreateReduce(axes, big, type, def, gpu));
             }});
      }
    }
  }
  return kernels;
}

// One GlslProbe is shared by every test in the suite, because creating it is done once in
// SetUpTestSuite.
class WindowCompileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<GlslProbe>> probe = GlslProbe::Create();
    ASSERT_TRUE(probe.ok()) << probe.status();
    // The probe's ownership leaves the unique_ptr here and is given up again in TearDownTestSuite.
    probe_ = probe->release();
  }
  static void TearDownTestSuite() {
    delete probe_;
    probe_ = nullptr;
  }
  static GlslProbe* probe_;
};

GlslProbe* WindowCompileTest::probe_ = nullptr;

// Each of the 56 forms is compiled on three storage types for every variant that CompileVariants
// returns.
TEST_F(WindowCompileTest, EveryFormEveryPrecisionEveryStorage) {
  for (const CompileKernel& k : WindowKernels()) {
    for (S storage : {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D}) {
      for (const CompileVariant& v : CompileVariants()) {
        CompileForEveryApi(k, storage, v, probe_);
      }
    }
  }
}

}  // namespace
}  // namespace sorvane::window_compile
