/*
 * Checks GPUOperation outside code assembly: defaults, grid sizes derived from bound destinations,
 * work-group counts and their validation, dispatch candidates filtered by device limits, tensor
 * registration, const-argument size, moves and kernel-name cleanup. FixedTensor supplies tensor
 * extents without any device. Two small subclasses fix the candidate work groups that the dispatch
 * listing divides the grid by. Work-group counts are ceiling divisions of the grid by the
 * work-group size, taken per dimension and arranged by the launch order.
 */
#include "sorvane/common/task/gpu_operation.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace sorvane {
namespace {

using ::testing::ElementsAre;
using V = Vec3<int>;

// A runtime tensor of fixed extents.
class FixedTensor : public GpuSpatialTensor {
 public:
  // Returns fixed extents, with a default descriptor.
  FixedTensor(int w, int h, int d, int c, int b)
      : w_(w), h_(h), d_(d), c_(c), b_(b) {}
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  int Depth() const override { return d_; }
  int Channels() const override { return c_; }
  // Slices rounds channels up to groups of four: 10 channels give 3 slices.
  int Slices() const override { return (c_ + 3) / 4; }
  int Batch() const override { return b_; }
  const TensorDescriptor& GetDescriptor() const override { return desc_; }

 private:
  int w_, h_, d_, c_, b_;
  TensorDescriptor desc_;
};

TEST(GpuOperationTest, DefaultsAndEmptyGrid) {
  GPUOperation op;
  EXPECT_EQ(op.work_group_size_, V(8, 4, 1));
  EXPECT_EQ(op.grid_dimension_, 3);
  EXPECT_EQ(op.launch_order_, V(0, 1, 2));
  EXPECT_EQ(op.grid_mapping_, GridMapping::kExplicitGrid);
  EXPECT_EQ(op.kernel_function_name_, "main_function");
  EXPECT_TRUE(op.src_objects_names_.empty());
  // With the explicit mapping and no grid set, the grid size is all zeros.
  EXPECT_EQ(op.GetGridSize(), V(0, 0, 0));
  EXPECT_TRUE(op.compiler_options_.empty());
}

// A grid left empty, a zero or negative extent and a launch order that is
// no permutation are statuses naming the operation; the count stays.
TEST(GpuOperationTest, UnusableSizesAreRefusedByName) {
  struct Case {
    V grid, work_group, order;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {V(0, 0, 0), V(8, 4, 1), V(0, 1, 2),
            "Operation conv: grid (0, 0, 0) has an extent below 1"},
           {V(10, -2, 1), V(8, 4, 1), V(0, 1, 2),
            "Operation conv: grid (10, -2, 1) has an extent below 1"},
           {V(10, 7, 3), V(8, 0, 1), V(0, 1, 2),
            "Operation conv: work-group size (8, 0, 1) has an extent below "
            "1"},
           {V(10, 7, 3), V(8, 4, 1), V(0, 0, 2),
            "Operation conv: launch order (0, 0, 2) is not a permutation of "
            "0, 1, 2"},
       }) {
    SCOPED_TRACE(c.message);
    GPUOperation op;
    // The name placed here is the one each refusal message starts with. Counts are preset to (5,
    // 5, 5) so that the test can see they are left untouched.
    op.kernel_function_name_ = "conv";
    op.grid_size_ = c.grid;
    op.work_group_size_ = c.work_group;
    op.launch_order_ = c.order;
    op.work_groups_count_ = V(5, 5, 5);
    const absl::Status status = op.RecalculateWorkGroupsCount();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(op.work_groups_count_, V(5, 5, 5));
  }
  // The free function never divides by a zero extent.
  EXPECT_EQ(GetWorkGroupsCount(3, V(10, 7, 3), V(0, 4, 1), V(0, 1, 2)),
            V(0, 2, 3));
}

// The grid of a derived mapping comes from the first destination: without
// one bound it is empty (and refused), and the binding check names it.
TEST(GpuOperationTest, UnboundTensorsAreNamed) {
  GPUOperation op;
  op.kernel_function_name_ = "add";
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  const TensorDescriptor desc(DataType::FLOAT32, TensorStorageType::BUFFER,
                              Layout::HWC);
  op.AddSrcTensor("src_tensor", desc);
  op.AddSrcTensor("src_tensor_1", desc);
  op.AddDstTensor("dst_tensor", desc);
  // With a derived mapping and no destination bound, the grid is empty.
  EXPECT_EQ(op.GetGridSize(), V(0, 0, 0));
  FixedTensor t(4, 4, 1, 4, 1);
  op.SetSrc(&t, 0);
  // The check reports the first empty slot, with sources before destinations, so slot 1 of the
  // sources comes first.
  absl::Status status = op.CheckTensorsBound();
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(),
            "Operation add: source src_tensor_1 (slot 1) has no tensor bound");
  op.SetSrc(&t, 1);
  op.SetDst(nullptr, 0);
  EXPECT_EQ(op.CheckTensorsBound().message(),
            "Operation add: destination dst_tensor (slot 0) has no tensor "
            "bound");
  EXPECT_EQ(op.GetGridSize(), V(0, 0, 0));
  op.SetDst(&t, 0);
  EXPECT_TRUE(op.CheckTensorsBound().ok());
  // Binding the 4x4 single-slice tensor gives the grid (4, 4, 1).
  EXPECT_EQ(op.GetGridSize(), V(4, 4, 1));
}

TEST(GpuOperationTest, WorkGroupsCountPerDimensionAndOrder) {
  // 10 / 8 and 7 / 4 each round up to 2. Dimension 2 sets z to 1, and dimension 1 also sets y to
  // 1. Launch order (2, 0, 1) places the z, x and y counts in that order, giving (3, 2, 2).
  EXPECT_EQ(GetWorkGroupsCount(3, V(10, 7, 3), V(8, 4, 1), V(0, 1, 2)),
            V(2, 2, 3));
  EXPECT_EQ(GetWorkGroupsCount(2, V(10, 7, 3), V(8, 4, 1), V(0, 1, 2)),
            V(2, 2, 1));
  EXPECT_EQ(GetWorkGroupsCount(1, V(10, 7, 3), V(8, 4, 1), V(0, 1, 2)),
            V(2, 1, 1));
  EXPECT_EQ(GetWorkGroupsCount(3, V(10, 7, 3), V(8, 4, 1), V(2, 0, 1)),
            V(3, 2, 2));
}

TEST(GpuOperationTest, SetSrcGrowsWithEmptySlots) {
  GPUOperation op;
  FixedTensor t(1, 1, 1, 1, 1), u(1, 1, 1, 1, 1);
  // Setting a slot past the end pads the earlier slots with nullptr. A later call on an existing
  // slot replaces only that slot.
  op.SetSrc(&t, 3);
  EXPECT_THAT(op.src_tensors_, ElementsAre(nullptr, nullptr, nullptr, &t));
  op.SetSrc(&u, 1);
  EXPECT_THAT(op.src_tensors_, ElementsAre(nullptr, &u, nullptr, &t));
  op.SetDst(&u);
  EXPECT_THAT(op.dst_tensors_, ElementsAre(&u));
}

TEST(GpuOperationTest, GridMappings) {
  // Width 5, height 4, depth 1, 10 channels (3 slices) and batch 2. Mapping 1 gives width times
  // batch = 10, height times depth = 4, and 3 slices. Mappings 0 and 7 return the stored (7, 7, 7)
  // unchanged.
  FixedTensor dst(5, 4, 1, 10, 2);
  struct Case {
    int mapping;
    V grid;
  };
  for (const Case& c : std::vector<Case>{{1, V(10, 4, 3)},
                                         {2, V(10, 4, 1)},
                                         {3, V(10, 4, 1)},
                                         {4, V(2, 1, 1)},
                                         {0, V(7, 7, 7)},
                                         {7, V(7, 7, 7)}}) {
    SCOPED_TRACE(c.mapping);
    GPUOperation op;
    op.grid_size_ = V(7, 7, 7);
    op.grid_mapping_ = static_cast<GridMapping>(c.mapping);
    op.SetDst(&dst);
    EXPECT_EQ(op.GetGridSize(), c.grid);
  }
}

// Offers a fixed list of candidates.
class ThreeCandidates : public GPUOperation {
 public:
  // Returns the same three sizes whatever the tuning, device or kernel.
  void GetPossibleKernelWorkGroups(TuningType, const GpuInfo&,
                                   const KernelInfo&,
                                   std::vector<V>* work_groups) const override {
    *work_groups = {V(8, 4, 1), V(4, 4, 1), V(16, 1, 1)};
  }
};

TEST(GpuOperationTest, DispatchesMatchTheCandidates) {
  ThreeCandidates op;
  op.grid_size_ = V(16, 8, 2);
  // The vector starts with five entries but is rebuilt to one entry per candidate. The counts are
  // ceilings of (16, 8, 2): (4, 4, 1) gives (4, 2, 2) and (16, 1, 1) gives (1, 8, 2).
  std::vector<GPUOperation::DispatchInfo> dispatches(5);
  op.GetPossibleDispatches(TuningType::kFast, GpuInfo(), KernelInfo(),
                           &dispatches);
  ASSERT_EQ(dispatches.size(), 3u);
  EXPECT_EQ(dispatches[1].work_group_size, V(4, 4, 1));
  EXPECT_EQ(dispatches[1].work_groups_count, V(4, 2, 2));
  EXPECT_EQ(dispatches[2].work_groups_count, V(1, 8, 2));
}

// Small work groups when tuning exhaustively, one large one when fast.
class CandidatesByTuning : public GPUOperation {
 public:
  void GetPossibleKernelWorkGroups(TuningType tuning_type, const GpuInfo&,
                                   const KernelInfo&,
                                   std::vector<V>* work_groups) const override {
    // Exhaustive tuning offers sizes 1 and 2 in x; any other tuning offers 64.
    if (tuning_type == TuningType::kExhaustive) {
      *work_groups = {V(1, 1, 1), V(2, 1, 1)};
    } else {
      *work_groups = {V(64, 1, 1)};
    }
  }
};

TEST(GpuOperationTest, LaunchableDispatchesKeepWithinTheDevicesCounts) {
  CandidatesByTuning op;
  // Work groups needed in x for grid x = 256: size 1 needs 256, size 2 needs 128, size 64 needs 4.
  // A limit of 128 keeps only size 2. A limit of 100 keeps neither exhaustive size, so the fast
  // size 64 is used. A limit of 3 fits none.
  op.grid_size_ = V(256, 2, 1);
  GpuInfo gpu;
  gpu.gpu_api = GpuApi::kVulkan;
  gpu.vulkan_info.max_compute_work_group_invocations = 1024;
  struct Case {
    uint32_t limit_x;  // 0: not reported
    std::vector<V> sizes;
  };
  for (const Case& c : std::vector<Case>{
           {0, {V(1, 1, 1), V(2, 1, 1)}},
           {128, {V(2, 1, 1)}},
           // None of its own: the fast one.
           {100, {V(64, 1, 1)}},
           {3, {}}}) {
    SCOPED_TRACE(c.limit_x);
    gpu.vulkan_info.max_compute_work_group_count[0] = c.limit_x;
    // A reported x limit comes with y limit 2 and z limit 1. These exactly fit the y and z counts
    // of grid (256, 2, 1).
    gpu.vulkan_info.max_compute_work_group_count[1] = c.limit_x > 0 ? 2 : 0;
    gpu.vulkan_info.max_compute_work_group_count[2] = c.limit_x > 0 ? 1 : 0;
    std::vector<GPUOperation::DispatchInfo> dispatches;
    op.GetLaunchableDispatches(TuningType::kExhaustive, gpu, KernelInfo(),
                               &dispatches);
    std::vector<V> sizes;
    for (const auto& d : dispatches) sizes.push_back(d.work_group_size);
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(op.CheckLaunchable(gpu).ok(), !c.sizes.empty());
  }
  // The refusal names the grid, the count the fast candidate needs, and the device maximum left by
  // the last case.
  EXPECT_EQ(op.CheckLaunchable(gpu),
            absl::ResourceExhaustedError(
                "Grid (256, 2, 1) needs (4, 2, 1) work groups of (64, 1, 1) "
                "items; no candidate work group keeps within the device's "
                "maximum work-group count (3, 2, 1)"));
  // Over tensors of given shapes, which stay unbound afterwards.
  GPUOperation copy;
  copy.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  // The device still has an x limit of 3. The very wide shape is refused, while the 64-wide one
  // passes. The copy's own tensors and grid are left empty afterwards.
  EXPECT_EQ(CheckGridLaunchable(gpu, {}, {BHWDC(1, 2, 1 << 20, 1, 4)}, &copy)
                .code(),
            absl::StatusCode::kResourceExhausted);
  EXPECT_TRUE(CheckGridLaunchable(gpu, {}, {BHWDC(1, 2, 64, 1, 4)}, &copy).ok());
  // No shape, no grid: nothing to check.
  EXPECT_TRUE(CheckGridLaunchable(gpu, {}, {BHWDC()}, &copy).ok());
  EXPECT_TRUE(copy.dst_tensors_.empty());
  EXPECT_EQ(copy.grid_size_, V(0, 0, 0));
}

TEST(GpuOperationTest, RegistrationAndConstSize) {
  TensorDescriptor constant(DataType::FLOAT32, TensorStorageType::BUFFER,
                            Layout::LINEAR);
  // Four floats give 16 bytes of data.
  constant.SetBHWDCShape(BHWDC(1, 1, 1, 1, 4));
  ASSERT_TRUE(constant.UploadData(std::vector<float>{1, 2, 3, 4}).ok());
  GPUOperation op;
  op.AddSrcTensor("src_tensor", constant);
  op.AddDstTensor("dst_tensor", constant);
  TensorDescriptor* src = nullptr;
  TensorDescriptor* dst = nullptr;
  ASSERT_TRUE(op.GetTensorDescriptor("src_tensor", &src).ok());
  ASSERT_TRUE(op.GetTensorDescriptor("dst_tensor", &dst).ok());
  // Registration as a source drops the uploaded data and sets READ access. The destination keeps
  // its 16 bytes and gets WRITE access.
  EXPECT_TRUE(src->GetData().empty());
  EXPECT_EQ(src->GetAccess(), AccessType::READ);
  EXPECT_EQ(dst->GetData().size(), 16u);
  EXPECT_EQ(dst->GetAccess(), AccessType::WRITE);
  EXPECT_THAT(op.src_objects_names_, ElementsAre("src_tensor"));

  // The out pointer starts as src so the test can show that a failed lookup leaves it unchanged.
  TensorDescriptor* missing = src;
  const absl::Status status = op.GetTensorDescriptor("weights", &missing);
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "No GPU object with name - weights");
  EXPECT_EQ(missing, src);

  // Only objects in args_ count toward the const size. It is 0 before the weights copy is added
  // and 16 bytes after.
  op.CalculateConstArgsSize();
  EXPECT_EQ(op.const_args_size_, 0u);
  op.args_.AddObject("weights", std::make_unique<TensorDescriptor>(constant));
  op.CalculateConstArgsSize();
  EXPECT_EQ(op.const_args_size_, 16u);

  BufferDescriptor buffer;
  op.AddSrcBuffer("table", buffer);
  // A buffer found under that name is not a tensor, so the lookup fails with kInvalidArgument
  // rather than kNotFound.
  EXPECT_EQ(op.GetTensorDescriptor("table", &missing).code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(GpuOperationTest, MoveKeepsOrDropsConstExprMark) {
  GPUOperation op;
  op.code_ = "kernel";
  op.const_expr_resolved_ = true;
  op.compiler_options_ = {CompilerOptions::kAdrenoFp16Acceleration,
                          CompilerOptions::kOpenCl20};
  GPUOperation constructed(std::move(op));
  EXPECT_EQ(constructed.code_, "kernel");
  // Move construction carries code and compiler options but leaves the constant-expression mark
  // false.
  EXPECT_FALSE(constructed.const_expr_resolved_);
  EXPECT_THAT(constructed.compiler_options_,
              ElementsAre(CompilerOptions::kAdrenoFp16Acceleration,
                          CompilerOptions::kOpenCl20));
  GPUOperation assigned;
  assigned.const_expr_resolved_ = true;
  assigned.compiler_options_ = {CompilerOptions::kOptimizationsOff};
  assigned = std::move(constructed);
  EXPECT_EQ(assigned.code_, "kernel");
  // Move assignment replaces code and options, yet the target keeps its own true mark although the
  // source's mark is false.
  EXPECT_TRUE(assigned.const_expr_resolved_);
  EXPECT_THAT(assigned.compiler_options_,
              ElementsAre(CompilerOptions::kAdrenoFp16Acceleration,
                          CompilerOptions::kOpenCl20));
  // Pins the numeric value of this enumerator.
  EXPECT_EQ(static_cast<int>(CompilerOptions::kRelaxedFloatingPointMath), 2);
}

TEST(GpuOperationTest, BatchSupportAskedOfSourcesThenDestinations) {
  OperationDef def;
  // With no tensors, batch is unsupported. An HWC source followed by a BHWC destination turns it
  // on, so destinations are consulted too. F32_F16 precision reports FLOAT16.
  EXPECT_FALSE(def.IsBatchSupported());
  def.src_tensors.emplace_back(DataType::FLOAT32, TensorStorageType::BUFFER,
                               Layout::HWC);
  def.dst_tensors.emplace_back(DataType::FLOAT32, TensorStorageType::BUFFER,
                               Layout::BHWC);
  EXPECT_TRUE(def.IsBatchSupported());
  def.precision = CalculationsPrecision::F32_F16;
  EXPECT_EQ(def.GetDataType(), DataType::FLOAT16);
}

TEST(GpuOperationTest, KernelNamesAreIdentifiers) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // Cleaning the names gives a leading digit a "k" prefix, and an empty name becomes
  // main_function. The quote, semicolon, space, parentheses and brace of the third name each
  // become an underscore. "é" gives two underscores.
  for (const Case& c : std::vector<Case>{
           {"conv2d", "conv2d"},
           {"conv 2d->relu", "conv_2d_relu"},
           {"1x1/conv", "k1x1_conv"},
           {"a\"; void evil() {", "a___void_evil____"},
           {"é", "__"},
           {"", "main_function"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeKernelFunctionName(c.name), c.expected);
  }
}

}  // namespace
}  // namespace sorvane
