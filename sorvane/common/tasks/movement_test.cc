// The data-movement kernels' texts, grids, work groups, bound arguments and
// refusals, on the CPU.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/bound_for_test.h"
#include "sorvane/common/tasks/concat.h"
#include "sorvane/common/tasks/cumsum.h"
#include "sorvane/common/tasks/gather.h"
#include "sorvane/common/tasks/one_hot.h"
#include "sorvane/common/tasks/reshape.h"
#include "sorvane/common/tasks/select_v2.h"
#include "sorvane/common/tasks/split.h"
#include "sorvane/common/tasks/strided_slice.h"

namespace sorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every tensor in these tests is a float32 buffer in BHWC layout, so the kernel texts compared
// below come from one storage type.
TensorDescriptor TextDesc(const BHWC& shape) {
  TensorDescriptor desc(DataType::FLOAT32, TensorStorageType::BUFFER,
                        Layout::BHWC);
  desc.SetBHWCShape(shape);
  return desc;
}

// Descriptors are appended in the given order, so src_tensors[i] matches sources[i]. The default
// F32 precision is the one the PowerVR row below needs.
OperationDef TextDef(
    const std::vector<BHWC>& sources, const std::vector<BHWC>& destinations,
    CalculationsPrecision precision = CalculationsPrecision::F32) {
  OperationDef def;
  def.precision = precision;
  for (const BHWC& s : sources) def.src_tensors.push_back(TextDesc(s));
  for (const BHWC& d : destinations) def.dst_tensors.push_back(TextDesc(d));
  return def;
}

// A bound tensor of a given shape, as the back end's tensors answer.
class BoundShape : public BoundShapeForTest {
 public:
  explicit BoundShape(const BHWC& shape)
      : BoundShapeForTest(shape, TextDesc(shape)) {}
};

// Only the vendor varies. The API is fixed to Vulkan and all other GpuInfo fields keep their
// defaults.
GpuInfo VendorGpu(GpuVendor vendor) {
  GpuInfo gpu;
  gpu.gpu_api = GpuApi::kVulkan;
  gpu.vendor = vendor;
  return gpu;
}

// 4 channels fill one slice and 8 fill two, so the second loop steps by 2. The find comparison
// requires source 0's loop to come first in the text.
TEST(ConcatTest, ChannelTexts) {
  const GpuInfo gpu = VendorGpu(GpuVendor::kUnknown);
  // Whole slices: one slice per iteration for the 4, two for the 8.
  absl::StatusOr<GPUOperation> aligned = CreateConcatZ(
      TextDef({BHWC(1, 2, 2, 4), BHWC(1, 2, 2, 8)}, {BHWC(1, 2, 2, 12)}),
      {4, 8}, gpu);
  ASSERT_TRUE(aligned.ok()) << aligned.status();
  const std::string& a = aligned->code_;
  EXPECT_THAT(a, HasSubstr("for (int i = 0; i < args.src_tensor_0.Slices(); "
                           "++i) {"));
  EXPECT_THAT(a, HasSubstr("for (int i = 0; i < args.src_tensor_1.Slices(); "
                           "i += 2) {"));
  EXPECT_LT(a.find("src_tensor_0.Slices"), a.find("src_tensor_1.Slices"));
  // Packed: 3 + 5 reads three temporaries, writes slices 0 and 1 and clears
  // the result after each write.
  absl::StatusOr<GPUOperation> packed = CreateConcatZ(
      TextDef({BHWC(1, 2, 2, 3), BHWC(1, 2, 2, 5)}, {BHWC(1, 2, 2, 8)}), {3, 5},
      gpu);
  ASSERT_TRUE(packed.ok()) << packed.status();
  const std::string& p = packed->code_;
  // Output channel 3 is lane w of slice 0, and it comes from t1.x, source 1's channel 0, because
  // source 0 fills lanes x to z. The 8 output channels make exactly two slices, so no write at
  // slice 2 may appear.
  EXPECT_THAT(p, HasSubstr("args.src_tensor_1::type t2 = "
                           "args.src_tensor_1.Read(X, Y, 1);"));
  EXPECT_THAT(p, Not(HasSubstr(" t3 ")));
  EXPECT_THAT(p, HasSubstr("result.w = t1.x;\n  args.dst_tensor.Write(result, "
                           "X, Y, 0);\n  result = "
                           "args.src_tensor_0::zero_value;"));
  EXPECT_THAT(p, HasSubstr("args.dst_tensor.Write(result, X, Y, 1);"));
  EXPECT_THAT(p, Not(HasSubstr("Write(result, X, Y, 2)")));
  EXPECT_EQ(packed->grid_mapping_, GridMapping::kWidthBatchX_HeightY_DepthZ);
}

TEST(ConcatTest, OptimizationsOffOnlyOnPowerVrAtF32WithPartialSlices) {
  struct Case {
    GpuVendor vendor;
    CalculationsPrecision precision;
    std::vector<int> channels;
    bool off;
  };
  using P = CalculationsPrecision;
  // Only the first row turns optimizations off. Each later row changes one thing from it: whole
  // slices (4 and 4), F16 or F32_F16 precision, or a Mali vendor.
  const std::vector<Case> cases = {
      {GpuVendor::kPowerVR, P::F32, {3, 4}, true},
      {GpuVendor::kPowerVR, P::F32, {4, 4}, false},
      {GpuVendor::kPowerVR, P::F16, {3, 4}, false},
      {GpuVendor::kPowerVR, P::F32_F16, {3, 4}, false},
      {GpuVendor::kMali, P::F32, {3, 4}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(absl::StrCat(static_cast<int>(k.vendor), " ",
                              static_cast<int>(k.precision), " ",
                              k.channels[0]));
    // The destination's channel count is the sum of the two sources.
    absl::StatusOr<GPUOperation> op = CreateConcatZ(
        TextDef({BHWC(1, 1, 1, k.channels[0]), BHWC(1, 1, 1, k.channels[1])},
                {BHWC(1, 1, 1, k.channels[0] + k.channels[1])}, k.precision),
        k.channels, VendorGpu(k.vendor));
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(
        op->compiler_options_,
        k.off ? std::vector<CompilerOptions>{CompilerOptions::kOptimizationsOff}
              : std::vector<CompilerOptions>{});
  }
}

TEST(ConcatTest, BatchJoinSelectsEachSourcesBatchByTheRunningCoordinate) {
  // Sources of batch 1 and 2 join into batch 3. Source 1 must select its batch by the running
  // coordinate rather than by the kernel's own B.
  const GPUOperation op = CreateConcatXY(
      TextDef({BHWC(1, 2, 2, 4), BHWC(2, 2, 2, 4)}, {BHWC(3, 2, 2, 4)}),
      {Axis::BATCH});
  EXPECT_THAT(op.code_, HasSubstr("args.src_tensor_1.SetBatchRef(coord);"));
  EXPECT_THAT(op.code_, Not(HasSubstr("SetBatchRef(B)")));
  EXPECT_THAT(op.code_,
              HasSubstr("args.dst_tensor.Write(result, X, Y, S, B);"));
}

// Sources are 1024 wide, and each batch count expects exactly one work group. Every expected group
// holds 128 items: 32x4, 16x8, 64x2 and 8x16.
TEST(Reshapex4Test, WorkGroupsOfABatchTurnedIntoRows) {
  struct Case {
    int batch;
    Vec3<int> group;
  };
  for (const Case& k :
       {Case{4, Vec3<int>(32, 4, 1)}, Case{17, Vec3<int>(16, 8, 1)},
        Case{5, Vec3<int>(64, 2, 1)}, Case{32, Vec3<int>(8, 16, 1)}}) {
    SCOPED_TRACE(k.batch);
    const BHWC src(k.batch, 1, 1024, 4), dst(1, k.batch, 1024, 4);
    Reshapex4 op = CreateReshapex4(TextDef({src}, {dst}));
    BoundShape s(src), d(dst);
    op.SetSrc(&s);
    op.SetDst(&d);
    std::vector<Vec3<int>> groups;
    op.GetPossibleKernelWorkGroups(TuningType::kFast,
                                   VendorGpu(GpuVendor::kUnknown), KernelInfo(),
                                   &groups);
    EXPECT_EQ(groups, std::vector<Vec3<int>>{k.group});
  }
  // Narrower rows take the usual candidates.
  const BHWC src(4, 1, 512, 4), dst(1, 4, 512, 4);
  Reshapex4 op = CreateReshapex4(TextDef({src}, {dst}));
  BoundShape s(src), d(dst);
  op.SetSrc(&s);
  op.SetDst(&d);
  // Sets grid_size_ from the bound shapes before asking for groups, which the 1024-wide loop above
  // does not do.
  op.grid_size_ = op.GetGridSize();
  std::vector<Vec3<int>> groups;
  op.GetPossibleKernelWorkGroups(
      TuningType::kFast, VendorGpu(GpuVendor::kUnknown), KernelInfo(), &groups);
  // Only checks that the group chosen for wide rows of batch 4 is absent.
  EXPECT_THAT(groups, Not(::testing::Contains(Vec3<int>(32, 4, 1))));
}

TEST(StridedSliceTest, BoundOffsetsAndStrides) {
  struct Case {
    const char* name;
    BHWC src, starts, ends, strides, dst;
    std::map<std::string, int> want;
  };
  // In the aligned row, start channel 4 is slice 1, so offset_z is 1. In the channel-start-2 row,
  // offset_z is 2, a channel offset. In the backwards row, width 8 with stride -1 starts at
  // offset_x 7.
  const std::vector<Case> cases = {
      {"aligned",
       BHWC(1, 3, 4, 12),
       BHWC(0, 1, 2, 4),
       BHWC(1, 3, 4, 12),
       BHWC(1, 1, 1, 1),
       BHWC(1, 2, 2, 8),
       {{"offset_x", 2},
        {"offset_y", 1},
        {"offset_z", 1},
        {"offset_b", 0},
        {"stride_z", 1}}},
      {"channel start 2",
       BHWC(1, 3, 4, 12),
       BHWC(0, 0, 0, 2),
       BHWC(1, 3, 4, 12),
       BHWC(1, 1, 1, 1),
       BHWC(1, 3, 4, 10),
       {{"offset_z", 2}}},
      {"backwards from end -1",
       BHWC(1, 1, 8, 4),
       BHWC(0, 0, 0, 0),
       BHWC(1, 1, -1, 4),
       BHWC(1, 1, -1, 1),
       BHWC(1, 1, 8, 4),
       {{"offset_x", 7}, {"stride_x", -1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SliceAttributes attr;
    attr.starts = k.starts;
    attr.ends = k.ends;
    attr.strides = k.strides;
    StridedSlice op = CreateStridedSlice(TextDef({k.src}, {k.dst}), attr);
    BoundShape s(k.src), d(k.dst);
    op.SetSrc(&s);
    op.SetDst(&d);
    BoundIntsForTest binder;
    ASSERT_TRUE(op.BindArguments(&binder).ok());
    // Only the names listed for a case are checked.
    for (const auto& [name, value] : k.want) {
      EXPECT_EQ(binder.ints[name], value) << name;
    }
    // The grid is (W * B, H, slices of C). For the aligned row, destination 1x2x2x8 gives (2, 2,
    // 2).
    EXPECT_EQ(op.GetGridSize(),
              Vec3<int>(k.dst.w * k.dst.b, k.dst.h, (k.dst.c + 3) / 4));
    // Per-channel reads appear exactly when the start channel is not a multiple of 4, which is
    // true only for the start-2 row.
    EXPECT_EQ(absl::StrContains(op.code_, "ReadPerChannel"),
              k.starts.c % 4 != 0);
  }
}

TEST(SplitTest, ChannelTextAndGrids) {
  const GpuInfo other = VendorGpu(GpuVendor::kUnknown);
  const GpuInfo mali = VendorGpu(GpuVendor::kMali);
  const OperationDef def =
      TextDef({BHWC(1, 2, 2, 8)}, {BHWC(1, 2, 2, 3), BHWC(1, 2, 2, 5)});
  absl::StatusOr<Split> op = CreateSplit(other, def, {Axis::CHANNELS}, {3, 5});
  ASSERT_TRUE(op.ok()) << op.status();
  // Destination 1's channel 4 is written at its slice 1 from a cleared
  // value.
  EXPECT_THAT(op->code_,
              HasSubstr("dst_val.z = src_val.z;\n    args.dst_tensor_0.Write("
                        "dst_val, X, Y, 0, B);\n    dst_val = "
                        "args.src_tensor::zero_value;\n    dst_val.x = "
                        "src_val.w;"));
  EXPECT_THAT(op->code_, HasSubstr("args.dst_tensor_1.Write(dst_val, X, Y, 1, "
                                   "B);"));
  // The early return in the else branch appears only in the Mali text.
  EXPECT_THAT(op->code_, Not(HasSubstr("else { return; }")));
  absl::StatusOr<Split> on_mali =
      CreateSplit(mali, def, {Axis::CHANNELS}, {3, 5});
  ASSERT_TRUE(on_mali.ok());
  EXPECT_THAT(on_mali->code_, HasSubstr("} else { return; }"));
  BoundShape s(BHWC(1, 2, 2, 8));
  op->SetSrc(&s);
  // The channel axis is set to 1, so source 1x2x2x8 gives (W * B, H, 1) = (2, 2, 1).
  EXPECT_EQ(op->GetGridSize(), Vec3<int>(2, 2, 1));

  absl::StatusOr<Split> rows = CreateSplit(
      other, TextDef({BHWC(1, 5, 2, 3)}, {BHWC(1, 2, 2, 3), BHWC(1, 3, 2, 3)}),
      {Axis::HEIGHT}, {3, 3});
  ASSERT_TRUE(rows.ok()) << rows.status();
  BoundShape r(BHWC(1, 5, 2, 3));
  rows->SetSrc(&r);
  // The height axis is set to 1: source 1x5x2x3 gives (2, 1, 1).
  EXPECT_EQ(rows->GetGridSize(), Vec3<int>(2, 1, 1));
}

TEST(CumsumTest, GridLeavesTheSummedAxisOne) {
  // Batch 3, height 2, width 5 and 6 channels (2 slices). For example, summing along BATCH gives
  // (5 * 1, 2, 2).
  const BHWC shape(3, 2, 5, 6);
  BoundShape s(shape);
  for (const auto& [axis, grid] : std::vector<std::pair<Axis, Vec3<int>>>{
           {Axis::WIDTH, Vec3<int>(3, 2, 2)},
           {Axis::CHANNELS, Vec3<int>(15, 2, 1)},
           {Axis::BATCH, Vec3<int>(5, 2, 2)},
           {Axis::HEIGHT, Vec3<int>(15, 1, 2)}}) {
    Cumsum op = CreateCumsum(TextDef({shape}, {shape}), {axis});
    op.SetSrc(&s);
    EXPECT_EQ(op.GetGridSize(), grid) << ToString(axis);
  }
}

TEST(MovementTest, Refusals) {
  const GpuInfo gpu = VendorGpu(GpuVendor::kUnknown);
  struct Case {
    const char* name;
    absl::Status status;
    std::string message;
  };
  const BHWC c3(1, 2, 2, 3), c5(1, 2, 2, 5), c8(1, 2, 2, 8);
  // Each status is computed when the table is built. Every one must be kInvalidArgument with
  // exactly this message.
  const std::vector<Case> cases = {
      {"concat count",
       CreateConcatZ(TextDef({c3, c5}, {c8}), {3}, gpu).status(),
       "concatenation: 1 channel counts for 2 sources"},
      {"concat channels",
       CreateConcatZ(TextDef({c3, c5}, {c8}), {4, 4}, gpu).status(),
       "concatenation: source 0 has 3 channels, not 4"},
      {"split count",
       CreateSplit(gpu, TextDef({c8}, {c3, c5}), {Axis::CHANNELS}, {8})
           .status(),
       "split: 1 channel counts for 2 destinations"},
      {"split channels",
       CreateSplit(gpu, TextDef({c8}, {c3, c5}), {Axis::CHANNELS}, {4, 4})
           .status(),
       "split: destination 0 has 3 channels, not 4"},
      {"split extents",
       CreateSplit(gpu, TextDef({c8}, {c3, c3}), {Axis::CHANNELS}, {3, 3})
           .status(),
       "split: the destinations' extents add up to 6 along the axis, the "
       "source's is 8"},
      {"split height extents",
       CreateSplit(gpu, TextDef({BHWC(1, 5, 2, 3)}, {c3, c3}), {Axis::HEIGHT},
                   {3, 3})
           .status(),
       "split: the destinations' extents add up to 4 along the axis, the "
       "source's is 5"},
      {"gather indices",
       CreateGather(
           TextDef({BHWC(1, 2, 3, 4), BHWC(1, 1, 1, 2)}, {BHWC(1, 2, 3, 4)}),
           {Axis::WIDTH})
           .status(),
       "gather: 2 indices for an output 3 wide"},
      {"one-hot indices",
       CreateOneHot(TextDef({BHWC(2, 1, 1, 1)}, {BHWC(2, 1, 3, 8)}), {1, 0})
           .status(),
       "one_hot: indices of 2x1x1x1 do not give one index per position of an "
       "output of 2x1x3x8"},
      {"select",
       CreateSelectV2(TextDef({BHWC(1, 2, 2, 2), c5, c5}, {c5}), {}).status(),
       "select_v2: the condition of shape 1x2x2x2 can not be read at the "
       "coordinates of the output 1x2x2x5: each extent must be 1 or the "
       "output's"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(k.status.message(), k.message);
  }
}

}  // namespace
}  // namespace sorvane
