// Every data-movement kernel compiles for real: each form at F32, F32_F16
// and explicit and packed F16, on buffers, image buffers and textures, with
// and without a batch axis, as GLSL 4.50 for Vulkan (shaderc and SPIR-V
// validation) and, outside explicit halves and image buffers, as GLSL ES
// 3.10 on llvmpipe.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/concat.h"
#include "sorvane/common/tasks/cumsum.h"
#include "sorvane/common/tasks/elementwise_compile_matrix.h"
#include "sorvane/common/tasks/gather.h"
#include "sorvane/common/tasks/one_hot.h"
#include "sorvane/common/tasks/padding.h"
#include "sorvane/common/tasks/reshape.h"
#include "sorvane/common/tasks/select_v2.h"
#include "sorvane/common/tasks/space_to_depth.h"
#include "sorvane/common/tasks/split.h"
#include "sorvane/common/tasks/strided_slice.h"
#include "sorvane/common/tasks/tile.h"
#include "sorvane/common/tasks/transpose.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane {
namespace {

using ::sorvane::testing::GlslProbe;
using S = TensorStorageType;

// Packs starts, ends and strides into a SliceAttributes so each slice case below fits in one
// expression.
SliceAttributes SliceOf(BHWC starts, BHWC ends, BHWC strides) {
  SliceAttributes a;
  a.starts = starts;
  a.ends = ends;
  a.strides = strides;
  return a;
}

// Packs a content type and the per-axis amounts added before and after into a PadAttributes.
PadAttributes PadOf(PaddingContentType type, BHWC before, BHWC after) {
  PadAttributes a;
  a.type = type;
  a.prepended = before;
  a.appended = after;
  return a;
}

// Batch 1 throughout, so that layouts with and without a batch axis take
// the same shapes.
std::vector<CompileKernel> MovementKernels() {
  // c8 fills two whole slices of four channels, c5 one whole slice and one lane of a second, and
  // c3 a single partial slice, so the kernels meet both aligned and ragged channel counts.
  const BHWC c5(1, 2, 4, 5), c8(1, 2, 4, 8), c3(1, 2, 4, 3);
  constexpr auto zeros = PaddingContentType::ZEROS;
  constexpr auto mirror = PaddingContentType::REFLECT;
  std::vector<CompileKernel> k = {
      {"concat channels aligned",
       {BHWC(1, 2, 4, 4), c8},
       {BHWC(1, 2, 4, 12)},
       [](const GpuInfo& gpu, const OperationDef& def) {
         // The first source's 4 channels end exactly on a slice boundary, so the second source
         // starts on a fresh slice: 4 + 8 = 12 channels.
         return AsOperation(CreateConcatZ(def, {4, 8}, gpu));
       }},
      {"concat channels packed",
       {c3, c5},
       {c8},
       [](const GpuInfo& gpu, const OperationDef& def) {
         // 3 + 5 = 8 channels: the second source starts at lane 3 of the first slice, so its
         // channels straddle slice boundaries.
         return AsOperation(CreateConcatZ(def, {3, 5}, gpu));
       }},
      {"concat width",
       {c5, c5},
       {BHWC(1, 2, 8, 5)},
       [](const GpuInfo&, const OperationDef& def) {
         return AsOperation(CreateConcatXY(def, {Axis::WIDTH}));
       }},
      {"concat height",
       {c5, c5},
       {BHWC(1, 4, 4, 5)},
       [](const GpuInfo&, const OperationDef& def) {
         return AsOperation(CreateConcatXY(def, {Axis::HEIGHT}));
       }},
      {"cumsum channels",
       {c5},
       {c5},
       [](const GpuInfo&, const OperationDef& def) {
         return AsOperation(CreateCumsum(def, {Axis::CHANNELS}));
       }},
      {"cumsum width",
       {c5},
       {c5},
       [](const GpuInfo&, const OperationDef& def) {
         return AsOperation(CreateCumsum(def, {Axis::WIDTH}));
       }},
      {"pad zeros per channel",
       {c3},
       {BHWC(1, 4, 6, 6)},
       [](const GpuInfo&, const OperationDef& def) {
         // Each axis is the source's plus both paddings: height 2+1+1 = 4, width 4+1+1 = 6,
         // channels 3+1+2 = 6.
         return AsOperation(CreatePadding(
             def, PadOf(zeros, BHWC(0, 1, 1, 1), BHWC(0, 1, 1, 2))));
       }},
      {"pad zeros whole slices",
       {c8},
       {BHWC(1, 2, 4, 12)},
       [](const GpuInfo&, const OperationDef& def) {
         // Four prepended channels move the source by exactly one slice: 4 + 8 = 12.
         return AsOperation(CreatePadding(
             def, PadOf(zeros, BHWC(0, 0, 0, 4), BHWC(0, 0, 0, 0))));
       }},
      {"pad mirror",
       {c5},
       {BHWC(1, 2, 8, 5)},
       [](const GpuInfo&, const OperationDef& def) {
         // Width 4 + 2 + 2 = 8, mirrored rather than zero-filled.
         return AsOperation(CreatePadding(
             def, PadOf(mirror, BHWC(0, 0, 2, 0), BHWC(0, 0, 2, 0))));
       }},
      {"pad mirror channels",
       {c5},
       {BHWC(1, 2, 4, 7)},
       [](const GpuInfo&, const OperationDef& def) {
         // Mirroring along channels, 1 + 5 + 1 = 7, so reflected values land in a partial last
         // slice.
         return AsOperation(CreatePadding(
             def, PadOf(mirror, BHWC(0, 0, 0, 1), BHWC(0, 0, 0, 1))));
       }},
      {"reshape",
       {c5},
       {BHWC(1, 4, 2, 5)},
       [](const GpuInfo&, const OperationDef& def) {
         // Same element count, 2x4 positions as 4x2, so only the linear order is kept.
         return AsOperation(CreateReshape(def));
       }},
      {"reshape x4",
       {c8},
       {BHWC(1, 4, 2, 8)},
       [](const GpuInfo&, const OperationDef& def) {
         // Both sides have 8 channels; the run test uses this form only when source and
         // destination channels are multiples of 4.
         return AsOperation(CreateReshapex4(def));
       }},
      {"transpose reorder",
       {c5},
       {BHWC(1, 4, 2, 5)},
       [](const GpuInfo&, const OperationDef& def) {
         // Permutation (0, 2, 1, 3) swaps height and width: (1, 2, 4, 5) becomes (1, 4, 2, 5).
         return AsOperation(CreateTranspose(def, {BHWC(0, 2, 1, 3)}));
       }},
      {"transpose per channel",
       {c5},
       {BHWC(1, 5, 2, 4)},
       [](const GpuInfo&, const OperationDef& def) {
         // Destination height takes the source channels, width the source height and channels the
         // source width: (1, 2, 4, 5) becomes (1, 5, 2, 4).
         return AsOperation(CreateTranspose(def, {BHWC(0, 3, 1, 2)}));
       }},
      {"tile aligned",
       {c8},
       {BHWC(1, 4, 8, 8)},
       [](const GpuInfo&, const OperationDef& def) {
         // The flag is true here with 8 channels and false below with 5; the run test passes
         // exactly channels % 4 == 0.
         return AsOperation(
             CreateTile(def.src_tensors[0], def.dst_tensors[0], true));
       }},
      {"tile 5 channels",
       {c5},
       {BHWC(1, 4, 8, 10)},
       [](const GpuInfo&, const OperationDef& def) {
         return AsOperation(
             CreateTile(def.src_tensors[0], def.dst_tensors[0], false));
       }},
      {"space to depth",
       {c5},
       {BHWC(1, 1, 2, 20)},
       [](const GpuInfo&, const OperationDef& def) {
         // Block 2 folds each 2x2 patch into channels: height 2/2 = 1, width 4/2 = 2, channels 5*4
         // = 20.
         return AsOperation(CreateSpaceToDepth(def, {2}));
       }},
      {"depth to space",
       {BHWC(1, 1, 2, 20)},
       {c5},
       [](const GpuInfo&, const OperationDef& def) {
         // The inverse of the case above, back to (1, 2, 4, 5).
         return AsOperation(CreateDepthToSpace(def, {2}));
       }},
      {"slice aligned",
       {c8},
       {BHWC(1, 1, 2, 4)},
       [](const GpuInfo&, const OperationDef& def) {
         // Height 1 to 2 keeps one row, width 0 to 4 by 2 keeps two columns, channels 4 to 8 keep
         // the second slice whole.
         return AsOperation(CreateStridedSlice(
             def,
             SliceOf(BHWC(0, 1, 0, 4), BHWC(1, 2, 4, 8), BHWC(1, 1, 2, 1))));
       }},
      {"slice per channel",
       {c8},
       {BHWC(1, 2, 4, 3)},
       [](const GpuInfo&, const OperationDef& def) {
         // Channels 2 to 8 by 2 keep channels 2, 4 and 6: three channels that do not start on a
         // slice boundary.
         return AsOperation(CreateStridedSlice(
             def,
             SliceOf(BHWC(0, 0, 0, 2), BHWC(1, 2, 4, 8), BHWC(1, 1, 1, 2))));
       }},
      {"split channels",
       {c8},
       {c3, c5},
       [](const GpuInfo& gpu, const OperationDef& def) {
         // Outputs of 3 and 5 channels, so the second output reads from lane 3 of the first source
         // slice onward.
         return AsOperation(CreateSplit(gpu, def, {Axis::CHANNELS}, {3, 5}));
       }},
      {"split width",
       {c5},
       {BHWC(1, 2, 1, 5), BHWC(1, 2, 3, 5)},
       [](const GpuInfo& gpu, const OperationDef& def) {
         // The two outputs are 1 and 3 wide, together the source's width of 4.
         return AsOperation(CreateSplit(gpu, def, {Axis::WIDTH}, {5, 5}));
       }},
      {"gather",
       {c5, BHWC(1, 1, 1, 4)},
       {c5},
       [](const GpuInfo&, const OperationDef& def) {
         // The second source holds 4 indices along its channels, one for each destination column.
         return AsOperation(CreateGather(def, {Axis::WIDTH}));
       }},
      {"one-hot",
       {BHWC(1, 2, 4, 1)},
       {c5},
       [](const GpuInfo&, const OperationDef& def) {
         // One index per position in a single channel, spread over depth 5.
         return AsOperation(CreateOneHot(def, {1.0f, 0.0f}));
       }},
      {"select",
       {BHWC(1, 2, 4, 1), c5, BHWC(1, 1, 1, 1)},
       {c5},
       [](const GpuInfo&, const OperationDef& def) {
         // A one-channel condition with the 5-channel tensor as the true branch and a
         // single-element tensor as the else branch.
         return AsOperation(CreateSelectV2(def, {false, true}));
       }},
  };
  return k;
}

// The probe is built once per test suite and shared by every test in it through the static
// pointer.
class MovementCompileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<GlslProbe>> probe = GlslProbe::Create();
    ASSERT_TRUE(probe.ok()) << probe.status();
    // Ownership leaves the unique_ptr for the static pointer, and TearDownTestSuite deletes it.
    probe_ = probe->release();
  }
  static void TearDownTestSuite() {
    delete probe_;
    probe_ = nullptr;
  }
  static GlslProbe* probe_;
};

GlslProbe* MovementCompileTest::probe_ = nullptr;

// Every kernel at every precision, with and without a batch axis, on one
// storage.
void CompileOnStorage(S storage, GlslProbe* probe) {
  // Every kernel from MovementKernels, in both layouts and at every variant CompileVariants
  // returns, goes to CompileForEveryApi with the one storage type this call was given.
  for (const CompileKernel& k : MovementKernels()) {
    for (Layout layout : {Layout::HWC, Layout::BHWC}) {
      for (const CompileVariant& v : CompileVariants()) {
        CompileForEveryApi(k, storage, v, probe, layout);
      }
    }
  }
}

// Each storage type is its own test, so a failure points to that storage.
TEST_F(MovementCompileTest, OnBuffers) { CompileOnStorage(S::BUFFER, probe_); }

TEST_F(MovementCompileTest, OnImageBuffers) {
  CompileOnStorage(S::IMAGE_BUFFER, probe_);
}

TEST_F(MovementCompileTest, OnTextures) {
  CompileOnStorage(S::TEXTURE_2D, probe_);
}

}  // namespace
}  // namespace sorvane
