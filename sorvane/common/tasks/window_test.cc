// The window kernels' choices on the CPU: work groups, multipliers,
// arguments, selector rows and refusals.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/bound_for_test.h"
#include "sorvane/common/tasks/pooling.h"
#include "sorvane/common/tasks/reduce.h"
#include "sorvane/common/tasks/resize.h"
#include "sorvane/common/tasks/softmax.h"

namespace sorvane::window_choices {
namespace {

using S = TensorStorageType;

// Fills the device facts from the description string, then sets fixed Vulkan limits: 16384 per
// image side, 1024 invocations per group, and per-axis group limits of 1024, 1024 and 64. Every
// case therefore sees the same caps, whatever device the string names.
GpuInfo DescribedGpu(const std::string& name, GpuApi api = GpuApi::kVulkan) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, api, &gpu);
  gpu.vulkan_info.max_image_dimension_2d = 16384;
  gpu.vulkan_info.max_compute_work_group_invocations = 1024;
  gpu.vulkan_info.max_compute_work_group_size[0] = 1024;
  gpu.vulkan_info.max_compute_work_group_size[1] = 1024;
  gpu.vulkan_info.max_compute_work_group_size[2] = 64;
  return gpu;
}

// Every tensor in these tests is a float32 BHWC buffer, so only the shape differs between them.
TensorDescriptor Desc(const BHWC& shape) {
  TensorDescriptor desc(DataType::FLOAT32, S::BUFFER, Layout::BHWC);
  desc.SetBHWCShape(shape);
  return desc;
}

// Descriptors keep the order of the shape lists, so source i of the definition has shape
// sources[i].
OperationDef Def(const std::vector<BHWC>& sources,
                 const std::vector<BHWC>& destinations) {
  OperationDef def;
  for (const BHWC& s : sources) def.src_tensors.push_back(Desc(s));
  for (const BHWC& d : destinations) def.dst_tensors.push_back(Desc(d));
  return def;
}

// A bound tensor of a given shape.
class BoundTensor : public BoundShapeForTest {
 public:
  explicit BoundTensor(const BHWC& shape)
      : BoundShapeForTest(shape, Desc(shape)) {}
};

// Binds temporary tensors of the given shapes so that BindArguments can compute the size-dependent
// floats, then reads one of them by name. at() throws if the kernel declares no argument of that
// name.
float BoundFloat(GPUOperation* op, const BHWC& src, const BHWC& dst,
                 const std::string& name) {
  BoundTensor s(src), d(dst);
  op->SetSrc(&s);
  op->SetDst(&d);
  EXPECT_TRUE(op->BindArguments(&op->args_).ok());
  // s and d are locals that die on return. Clearing the pointers leaves the operation holding none
  // of them, and lets the next call bind afresh.
  op->src_tensors_.clear();
  op->dst_tensors_.clear();
  return op->args_.float_values().at(name).value;
}

// Each reduced axis becomes 1 and the others keep their size: (1, 64, 64, 32) reduced over height
// and width gives (1, 1, 1, 32).
BHWC Reduced(const BHWC& shape, const std::set<Axis>& axes) {
  BHWC out = shape;
  if (axes.count(Axis::BATCH)) out.b = 1;
  if (axes.count(Axis::HEIGHT)) out.h = 1;
  if (axes.count(Axis::WIDTH)) out.w = 1;
  if (axes.count(Axis::CHANNELS)) out.c = 1;
  return out;
}

// Each row fixes a device, shape and axes, then the expected work-group choice, the group and two
// factors whose product is 1 / reduced elements. With a work-group reduction the first factor is
// threads / elements and the second is 1 / threads. For 64x64 pixels that is 4096 elements; (64,
// 4, 1) has 256 threads, so the factors are 256 / 4096 = 0.0625 and 1/256. Without it, as for 4x4,
// the factors are 1/16 and 1.
TEST(ReduceTest, WorkGroupAndMultipliersByVendor) {
  struct Case {
    const char* gpu;
    BHWC shape;
    std::set<Axis> axes;
    bool wg_reduction;
    Vec3<int> wg;
    float first, second;
  };
  for (const Case& c : std::vector<Case>{
           {"", BHWC(1, 64, 64, 32), {Axis::HEIGHT, Axis::WIDTH}, true,
            {64, 4, 1}, 0.0625f, 1.0f / 256},
           {"", BHWC(1, 4, 4, 8), {Axis::HEIGHT, Axis::WIDTH}, false,
            {8, 4, 1}, 1.0f / 16, 1.0f},
           {"apple a15 gpu", BHWC(1, 4, 4, 8), {Axis::HEIGHT, Axis::WIDTH},
            true, {4, 4, 1}, 16.0f / 16, 1.0f / 16},
           {"mali-t860", BHWC(1, 64, 64, 32), {Axis::HEIGHT, Axis::WIDTH},
            true, {32, 1, 1}, 32.0f / 4096, 1.0f / 32},
           {"mali-g76", BHWC(1, 1, 1, 1024), {Axis::CHANNELS}, true,
            {64, 1, 1}, 64.0f / 1024, 1.0f / 64},
       }) {
    SCOPED_TRACE(absl::StrCat(c.gpu, " ", c.shape.h, "x", c.shape.w, "x",
                              c.shape.c));
    const GpuInfo gpu = DescribedGpu(c.gpu);
    const BHWC out = Reduced(c.shape, c.axes);
    Reduce op = CreateReduce(c.axes, c.shape, OperationType::MEAN,
                             Def({c.shape}, {out}), gpu);
    EXPECT_EQ(op.use_wg_reduction(), c.wg_reduction);
    EXPECT_EQ(op.work_group_size_, c.wg);
    // Both factors are read only after binding, because they depend on the bound shapes.
    EXPECT_FLOAT_EQ(BoundFloat(&op, c.shape, out, "inv_multiplier_1"), c.first);
    EXPECT_FLOAT_EQ(BoundFloat(&op, c.shape, out, "inv_multiplier_2"),
                    c.second);
  }
}

// The threads combine partials in passes, each cutting the live count by four. 256 threads run
// passes below 64 and below 16; 128 threads run below 32 and below 8; 16 threads run none. The
// final fold, starting at accum[0], must read up to the expected last index and stop there.
TEST(ReduceTest, TreePassesAndFinalFold) {
  struct Case {
    const char* gpu;
    BHWC shape;
    int threads;
    std::vector<std::string> passes;
    std::string last_fold;
  };
  for (const Case& c : std::vector<Case>{
           {"", BHWC(1, 64, 64, 32), 256,
            {"if (local_id < 64)", "if (local_id < 16)"}, "accum[240]"},
           {"adreno 330", BHWC(1, 64, 64, 32), 128,
            {"if (local_id < 32)", "if (local_id < 8)"}, "accum[112]"},
           {"apple a15 gpu", BHWC(1, 4, 4, 8), 16, {}, "accum[15]"},
       }) {
    SCOPED_TRACE(c.threads);
    const std::set<Axis> axes = {Axis::HEIGHT, Axis::WIDTH};
    Reduce op = CreateReduce(axes, c.shape, OperationType::REDUCE_SUM,
                             Def({c.shape}, {Reduced(c.shape, axes)}),
                             DescribedGpu(c.gpu));
    ASSERT_TRUE(op.use_wg_reduction());
    const Vec3<int>& wg = op.work_group_size_;
    EXPECT_EQ(wg.x * wg.y * wg.z, c.threads);
    int passes = 0;
    // Each occurrence of the pass prefix is matched in order against the expected list. The ASSERT
    // stops a surplus pass before it indexes past the list.
    for (size_t at = op.code_.find("if (local_id < "); at != std::string::npos;
         at = op.code_.find("if (local_id < ", at + 1)) {
      ASSERT_LT(passes, static_cast<int>(c.passes.size()));
      EXPECT_EQ(op.code_.substr(at, c.passes[passes].size()), c.passes[passes]);
      ++passes;
    }
    EXPECT_EQ(passes, static_cast<int>(c.passes.size()));
    const size_t fold = op.code_.find("reducer = accum[0];");
    ASSERT_NE(fold, std::string::npos);
    // Everything from the start of the final fold onward is searched for the last read.
    const std::string tail = op.code_.substr(fold);
    EXPECT_TRUE(absl::StrContains(tail, c.last_fold)) << tail;
    // The index one step past the last read must be absent. The step is 1 when 16 threads fold
    // directly and 16 otherwise, so the first row checks 240 + 16 = 256, beyond its 256
    // accumulators. substr(6) skips "accum[", and std::stoi stops at the bracket.
    EXPECT_FALSE(absl::StrContains(
        tail, absl::StrCat("accum[", std::stoi(c.last_fold.substr(6)) +
                                         (c.threads == 16 ? 1 : 16), "]")));
  }
}

// The rows agree with choosing the general form for 32 or more batch-times-pixels, or for 8192 or
// more channels. 31 pixels fail, 2 x 2 x 8 = 32 pass, and at 8 pixels 8192 channels pass while
// 8191 fail.
TEST(SoftmaxTest, SelectorRows) {
  struct Case {
    BHWC shape;
    bool general;
  };
  for (const Case& c : std::vector<Case>{{BHWC(1, 1, 1, 1000), false},
                                         {BHWC(1, 4, 8, 10), true},
                                         {BHWC(1, 2, 4, 8192), true},
                                         {BHWC(1, 2, 4, 8191), false},
                                         {BHWC(2, 2, 8, 10), true},
                                         {BHWC(1, 1, 31, 3), false}}) {
    SCOPED_TRACE(absl::StrCat(c.shape.b, "x", c.shape.h, "x", c.shape.w, "x",
                              c.shape.c));
    EXPECT_EQ(UseGeneralSoftmax(c.shape), c.general);
  }
}

// With 1024 channels (256 slices) the kernel uses local memory. Its group (4, 1, 64) of 256
// threads is the only one offered for tuning, and loc_mem[64][4] matches that group's z and x
// sizes.
TEST(SoftmaxTest, LocalMemoryOnlyForLongChannelsAndItsWorkGroup) {
  GpuInfo gpu = DescribedGpu("", GpuApi::kOpenCl);
  // The expected groups hold for eight compute units.
  gpu.opencl_info.compute_units_count = 8;
  const BHWC shape(1, 4, 8, 1024);
  Softmax op = CreateSoftmax(Def({shape}, {shape}), gpu, shape, {});
  EXPECT_TRUE(op.use_local_memory());
  EXPECT_EQ(op.work_group_size_, Vec3<int>(4, 1, 64));
  std::vector<Vec3<int>> groups;
  op.GetPossibleKernelWorkGroups(TuningType::kFast, gpu, KernelInfo(), &groups);
  EXPECT_EQ(groups, std::vector<Vec3<int>>{Vec3<int>(4, 1, 64)});
  EXPECT_TRUE(absl::StrContains(op.code_, "loc_mem[64][4]"));
  EXPECT_TRUE(absl::StrContains(op.code_, "native_exp("));
  // Many pixels reach the threshold with the first candidate.
  const BHWC wide(1, 64, 64, 1024);
  // Here the group holds 32 x 4 = 128 threads, against 256 for the 4x8 shape.
  EXPECT_EQ(SoftmaxLocalMemoryWorkGroup(gpu, wide), Vec3<int>(32, 1, 4));
  const BHWC narrow(1, 4, 8, 10);
  // Ten channels stay far below the local-memory threshold, so the kernel declares no local memory
  // at all.
  Softmax plain = CreateSoftmax(Def({narrow}, {narrow}), gpu, narrow, {});
  EXPECT_FALSE(plain.use_local_memory());
  EXPECT_FALSE(absl::StrContains(plain.code_, "__local"));
}

// For a 1x1x1 shape the group is (threads, 1, 1), and the tree factors multiply back to the thread
// count, largest first and none above 8: for example 8 x 8 x 4 = 256 and 8 x 8 x 4 x 4 = 1024. One
// thread has the single factor 1. At 4000 channels the thread count differs per vendor.
TEST(SoftmaxTest, OneByOneThreadsAndTreeFactorsByVendor) {
  struct Case {
    const char* gpu;
    int channels;
    int threads;
    std::vector<int> factors;
  };
  for (const Case& c : std::vector<Case>{
           {"", 40, 16, {4, 4}},
           {"", 4, 1, {1}},
           {"", 4000, 1024 / 4, {8, 8, 4}},
           {"adreno 330", 4000, 32, {8, 4}},
           {"adreno 430", 4000, 64, {8, 8}},
           {"adreno 540", 4000, 128, {8, 4, 4}},
           {"adreno 640", 4000, 512, {8, 8, 8}},
           {"mali-t860", 4000, 128, {8, 4, 4}},
           {"mali-g76", 4000, 1024, {8, 8, 4, 4}},
           {"mali-g76", 1000, 256, {8, 8, 4}},
       }) {
    SCOPED_TRACE(absl::StrCat(c.gpu, " C ", c.channels));
    const GpuInfo gpu = DescribedGpu(c.gpu);
    const BHWC shape(1, 1, 1, c.channels);
    Softmax1x1 op = CreateSoftmax1x1(Def({shape}, {shape}), gpu, shape, {});
    EXPECT_EQ(op.work_group_size_, Vec3<int>(c.threads, 1, 1));
    EXPECT_EQ(Softmax1x1ReductionFactors(c.threads), c.factors);
    // Every variant stores its thread's value in loc_mem[0], the one-thread group included.
    EXPECT_TRUE(absl::StrContains(op.code_, "loc_mem[0] = value;"));
  }
}

// The lanes the last slice's mask leaves out are selected, never multiplied
// by the mask: in the running maximum they take lane x's value, in the sum
// and the written result zero. Multiplied, an infinity in lane x (Inf * 0)
// makes NaN of the whole slice, and exp(padding - maximum), which overflows
// when every logit lies far below zero, of the padding lanes. Lavapipe
// folds the multiplications by the mask away (the channel count is known
// when it compiles), so the oracle's rows cannot tell the forms apart on
// this machine: the text can.
TEST(SoftmaxTest, MaskedLanesAreSelectedNotMultiplied) {
  const GpuInfo gpu = DescribedGpu("");
  // The last slice holds 3, 2 and 3 channels respectively: 3 is one partial slice, 10 is two full
  // slices plus 2, and 1023 is 255 full slices plus 3.
  for (const BHWC& shape : {BHWC(1, 1, 1, 3), BHWC(1, 4, 8, 10),
                            BHWC(1, 4, 8, 1023)}) {
    SCOPED_TRACE(shape.c);
    const OperationDef def = Def({shape}, {shape});
    for (const std::string& code :
         {CreateSoftmax(def, gpu, shape, {}).code_,
          CreateSoftmax1x1(def, gpu, shape, {}).code_}) {
      // All three selections appear for each lane whatever the channel count, because the mask is
      // tested lane by lane when the kernel runs.
      for (const char* lane : {"y", "z", "w"}) {
        const std::string test = absl::StrCat("if (mask.", lane, " == 0.0f) ");
        for (const std::string& selection :
             {absl::StrCat(test, "src.", lane, " = src.x;"),
              absl::StrCat(test, "e.", lane, " = 0.0f;"),
              absl::StrCat(".", lane,
                           " = ucl::Init<args.dst_tensor::scalar_type>(0);")}) {
          EXPECT_TRUE(absl::StrContains(code, selection)) << selection;
        }
      }
      // Any of these fragments would mean the mask is applied as a factor.
      for (const char* product : {"(mask);", "* mask", "mask_b", "dot(mask"}) {
        EXPECT_FALSE(absl::StrContains(code, product)) << code;
      }
    }
  }
}

// The lanes of the last slice past the channels take a value that leaves
// the reduction as it is, by selection. Multiplying them (and lane x) by a
// 0/1 mask made NaN of an infinity in lane x, and a maximum or minimum then
// skipped the whole slice on a driver whose max() ignores NaN.
TEST(ReduceTest, PaddingLanesAreSelectedNotMultiplied) {
  const GpuInfo gpu = DescribedGpu("");
  // Six channels make one full slice and a last slice of 2, so lanes z and w of that last slice
  // take the neutral value.
  const BHWC shape(1, 2, 3, 6);
  const std::set<Axis> axes = {Axis::CHANNELS};
  // Each type is paired with the value that leaves its result unchanged: 0 for the sum and the
  // mean, 1 for the product, and lane x itself for maximum and minimum.
  for (const auto& [type, neutral] :
       {std::pair{OperationType::MEAN, "float(0)"},
        std::pair{OperationType::REDUCE_SUM, "float(0)"},
        std::pair{OperationType::REDUCE_PRODUCT, "float(1)"},
        std::pair{OperationType::REDUCE_MAXIMUM, "src_val.x"},
        std::pair{OperationType::REDUCE_MINIMUM, "src_val.x"}}) {
    SCOPED_TRACE(ToString(type));
    const Reduce op = CreateReduce(axes, shape, type,
                                   Def({shape}, {Reduced(shape, axes)}), gpu);
    // Lane y is replaced when fewer than 2 lanes remain, z when fewer than 3, and w when fewer
    // than 4. Here lanes_left is 2 in the last slice, so z and w are replaced.
    for (const auto& [lane, bound] :
         {std::pair{"y", 2}, std::pair{"z", 3}, std::pair{"w", 4}}) {
      EXPECT_TRUE(absl::StrContains(
          op.code_, absl::StrCat("if (lanes_left < ", bound, ") src_val.",
                                 lane, " = ", neutral, ";")))
          << op.code_;
    }
    EXPECT_FALSE(absl::StrContains(op.code_, "* mask")) << op.code_;
  }
}

// Without align_corners the factor is in / out: 2 to 4 gives 0.5, and 4 to 2 gives 2. With it the
// factor is (in - 1) / (out - 1): 2 to 4 gives 1/3, and 2 to 3 gives 0.5. When either side is 1,
// the rows expect in / out instead: 1 to 4 gives 0.25, and 4 to 1 gives 4.
TEST(ResizeTest, ScaleFactorsFollowTheBoundSizes) {
  struct Case {
    bool align_corners;
    int in, out;
    float scale;
  };
  for (const Case& c : std::vector<Case>{{false, 2, 4, 0.5f},
                                         {true, 2, 4, 1.0f / 3},
                                         {true, 2, 3, 0.5f},
                                         {false, 4, 2, 2.0f},
                                         {true, 1, 4, 0.25f},
                                         {true, 4, 1, 4.0f}}) {
    SCOPED_TRACE(absl::StrCat(c.in, " to ", c.out, c.align_corners ? " aligned" : ""));
    Resize2DAttributes attr;
    attr.type = SamplingType::BILINEAR;
    attr.align_corners = c.align_corners;
    // Width varies per row, while height is always 3 to 5 and is checked against
    // CalculateResizeScale with the same attributes.
    const BHWC src(1, 3, c.in, 4), dst(1, 5, c.out, 4);
    Resize op = CreateResize(Def({src}, {dst}), attr);
    EXPECT_FLOAT_EQ(BoundFloat(&op, src, dst, "scale_factor_x"), c.scale);
    EXPECT_FLOAT_EQ(BoundFloat(&op, src, dst, "scale_factor_y"),
                    CalculateResizeScale(3, 5, attr));
  }
}

// HW holds (height, width), so kernel (3, 2) gives y 3 and x 2, and strides (2, 1) give y 2 and x
// 1. The padding arguments are the negated prepended padding, so (1, 0) becomes y -1 and x 0. The
// appended padding feeds none of these arguments.
TEST(PoolingKernelTest, ArgumentsOfPoolingAndUnpooling) {
  Pooling2DAttributes pool;
  pool.type = PoolingType::AVERAGE;
  pool.kernel = HW(3, 2);
  pool.strides = HW(2, 1);
  pool.padding.prepended = HW(1, 0);
  pool.padding.appended = HW(2, 1);
  absl::StatusOr<GPUOperation> op = CreatePooling(
      Def({BHWC(1, 5, 5, 4)}, {BHWC(1, 3, 5, 4)}), DescribedGpu(""), pool);
  ASSERT_TRUE(op.ok()) << op.status();
  const auto ints = [](const GPUOperation& o, const std::string& name) {
    return o.args_.int_values().at(name).value;
  };
  EXPECT_EQ(ints(*op, "kernel_size_x"), 2);
  EXPECT_EQ(ints(*op, "kernel_size_y"), 3);
  EXPECT_EQ(ints(*op, "stride_x"), 1);
  EXPECT_EQ(ints(*op, "stride_y"), 2);
  EXPECT_EQ(ints(*op, "padding_x"), 0);
  EXPECT_EQ(ints(*op, "padding_y"), -1);

  MaxUnpooling2DAttributes unpool;
  unpool.kernel = HW(2, 2);
  unpool.strides = HW(2, 2);
  unpool.padding.prepended = HW(1, 0);
  unpool.padding.appended = HW(0, 1);
  // Unpooling keeps the sign of the prepended padding, so (1, 0) becomes y 1 and x 0, the opposite
  // of pooling's -1.
  absl::StatusOr<GPUOperation> un = CreateMaxUnpooling(
      DescribedGpu(""), Def({BHWC(1, 2, 2, 4), BHWC(1, 2, 2, 4)},
                            {BHWC(1, 3, 3, 4)}),
      unpool);
  ASSERT_TRUE(un.ok()) << un.status();
  // The prepended padding places the windows.
  EXPECT_EQ(ints(*un, "padding_x"), 0);
  EXPECT_EQ(ints(*un, "padding_y"), 1);
}

// Each refusal is compared as a whole status, code and message together.
TEST(PoolingKernelTest, Refusals) {
  const GpuInfo gpu = DescribedGpu("");
  const BHWC shape(1, 4, 4, 4);
  Pooling2DAttributes pool;
  pool.kernel = HW(2, 2);
  pool.strides = HW(2, 2);
  // UNDEFINED prints as 0 in the message.
  pool.type = PoolingType::UNDEFINED;
  absl::StatusOr<GPUOperation> op =
      CreatePooling(Def({shape}, {BHWC(1, 2, 2, 4)}), gpu, pool);
  EXPECT_EQ(op.status(),
            absl::InvalidArgumentError(
                "pooling_2d: pooling type 0 is neither average (1) nor max (2)"));

  pool.type = PoolingType::MAX;
  OperationDef deep;
  // A BHWDC descriptor with depth 2 is refused even though max is an accepted pooling type.
  TensorDescriptor with_depth(DataType::FLOAT32, S::BUFFER, Layout::BHWDC);
  with_depth.SetBHWDCShape(BHWDC(1, 4, 4, 2, 4));
  deep.src_tensors = {with_depth};
  deep.dst_tensors = {with_depth};
  EXPECT_EQ(CreatePooling(deep, gpu, pool).status(),
            absl::UnimplementedError(
                "pooling_2d: tensors with a depth axis are not supported"));

  MaxUnpooling2DAttributes unpool;
  // A 3x3 kernel at stride 2 makes neighbouring windows overlap, which unpooling refuses.
  unpool.kernel = HW(3, 3);
  unpool.strides = HW(2, 2);
  EXPECT_EQ(
      CreateMaxUnpooling(gpu, Def({shape, shape}, {BHWC(1, 8, 8, 4)}), unpool)
          .status(),
      absl::UnimplementedError(
          "max_unpooling: a kernel of 3x3 overlaps its windows at strides 2x2"));
  // The kernel returns to 2x2 so that the depth axis is the only cause left.
  unpool.kernel = HW(2, 2);
  deep.src_tensors = {with_depth, with_depth};
  EXPECT_EQ(CreateMaxUnpooling(gpu, deep, unpool).status(),
            absl::UnimplementedError(
                "max_unpooling: tensors with a depth axis are not supported"));
}

}  // namespace
}  // namespace sorvane::window_choices

namespace sorvane::window_choices {
namespace {

// in0, in1 -> add -> sum -> reduce -> out, with variations.
struct AddReduceGraph {
  GraphFloat32 graph;
  Node* add = nullptr;
  Node* reduce = nullptr;
  // Keyed by value id, with one descriptor per value of the graph.
  std::map<ValueId, TensorDescriptor> descriptors;
};

// kSecondConsumer adds an abs node that also reads the sum. kConstantOperand leaves in1
// unconnected, so the add has one input. kShapes gives in1 the shape 1x1x1x5.
enum class Variation { kNone, kSecondConsumer, kConstantOperand, kShapes };

// Values are created as in0, in1, sum and out, in that order. The fusion test's expected input ids
// 0 and 1 and output id 3 follow from this order.
std::unique_ptr<AddReduceGraph> MakeAddReduce(const std::string& reduce_type,
                                              Variation variation) {
  auto g = std::make_unique<AddReduceGraph>();
  GraphFloat32& graph = g->graph;
  const BHWC shape(1, 4, 6, 5);
  Value* in0 = graph.NewValue();
  in0->tensor.shape = shape;
  Value* in1 = graph.NewValue();
  in1->tensor.shape = variation == Variation::kShapes ? BHWC(1, 1, 1, 5) : shape;
  Value* sum = graph.NewValue();
  sum->tensor.shape = shape;
  Value* out = graph.NewValue();
  out->tensor.shape = BHWC(1, 1, 1, 5);
  g->add = graph.NewNode();
  g->add->operation.type = "add";
  EXPECT_TRUE(graph.AddConsumer(g->add->id, in0->id).ok());
  if (variation != Variation::kConstantOperand) {
    EXPECT_TRUE(graph.AddConsumer(g->add->id, in1->id).ok());
  }
  EXPECT_TRUE(graph.SetProducer(g->add->id, sum->id).ok());
  g->reduce = graph.NewNode();
  g->reduce->operation.type = reduce_type;
  // Only "mean" takes MeanAttributes. Every other type, "abs" included, gets ReduceAttributes over
  // height and width.
  if (reduce_type == "mean") {
    g->reduce->operation.attributes = MeanAttributes{{Axis::HEIGHT, Axis::WIDTH}};
  } else {
    g->reduce->operation.attributes =
        ReduceAttributes{{Axis::HEIGHT, Axis::WIDTH}};
  }
  EXPECT_TRUE(graph.AddConsumer(g->reduce->id, sum->id).ok());
  EXPECT_TRUE(graph.SetProducer(g->reduce->id, out->id).ok());
  if (variation == Variation::kSecondConsumer) {
    Node* other = graph.NewNode();
    other->operation.type = "abs";
    Value* other_out = graph.NewValue();
    EXPECT_TRUE(graph.AddConsumer(other->id, sum->id).ok());
    EXPECT_TRUE(graph.SetProducer(other->id, other_out->id).ok());
  }
  // Runs after the variations, so the extra abs output also gets a descriptor.
  for (const Value* v : graph.values()) {
    g->descriptors[v->id] = Desc(v->tensor.shape);
  }
  return g;
}

// For each reduction type the add and the reduction fold into one operation named after both
// nodes. It reads in0 and in1, writes out, and its kernel reads the second source. Both nodes are
// reported consumed.
TEST(AddThenReduceTest, FusesAnAddIntoItsOnlyReduction) {
  for (const char* type : {"mean", "reduce_sum", "reduce_maximum"}) {
    SCOPED_TRACE(type);
    std::unique_ptr<AddReduceGraph> g = MakeAddReduce(type, Variation::kNone);
    std::set<NodeId> consumed;
    GPUOperationsSubgraph subgraph;
    ASSERT_TRUE(TryAddThenReduce(DescribedGpu(""), CalculationsPrecision::F32,
                                 g->graph, g->add->id, g->descriptors,
                                 &consumed, &subgraph)
                    .ok());
    ASSERT_EQ(subgraph.operations.size(), 1u);
    EXPECT_EQ(subgraph.operations[0].name,
              absl::StrCat("ReduceNodes_", g->add->id, "_", g->reduce->id));
    EXPECT_EQ(subgraph.operations[0].input_ids, (std::vector<int>{0, 1}));
    EXPECT_EQ(subgraph.operations[0].output_ids, (std::vector<int>{3}));
    EXPECT_EQ(consumed, (std::set<NodeId>{g->add->id, g->reduce->id}));
    EXPECT_TRUE(absl::StrContains(subgraph.operations[0].operation->code_,
                                  "args.src_tensor_1.Read"));
  }
}

// A decline must leave its outputs untouched. consumed starts as {42} and the subgraph with one
// tensor, and after the NotFoundError both must be as they were. Offering the reduction node
// instead of the add also declines.
TEST(AddThenReduceTest, DeclinesLeavingEverythingAsItWas) {
  struct Case {
    const char* name;
    Variation variation;
    const char* reduce_type;
    bool offer_the_reduce;
  };
  for (const Case& c : std::vector<Case>{
           {"a second consumer of the add", Variation::kSecondConsumer,
            "mean", false},
           {"a constant operand", Variation::kConstantOperand, "mean", false},
           {"inputs of different shapes", Variation::kShapes, "reduce_sum",
            false},
           {"a consumer that reduces nothing", Variation::kNone, "abs", false},
           {"offered the reduction itself", Variation::kNone, "mean", true},
       }) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AddReduceGraph> g = MakeAddReduce(c.reduce_type, c.variation);
    std::set<NodeId> consumed = {42};
    GPUOperationsSubgraph subgraph;
    subgraph.AddTensor(TensorDescriptor());
    EXPECT_EQ(TryAddThenReduce(DescribedGpu(""), CalculationsPrecision::F32,
                               g->graph,
                               c.offer_the_reduce ? g->reduce->id : g->add->id,
                               g->descriptors, &consumed, &subgraph),
              absl::NotFoundError("AddThenReduce not suitable."));
    EXPECT_EQ(consumed, std::set<NodeId>{42});
    EXPECT_TRUE(subgraph.operations.empty());
    EXPECT_EQ(subgraph.new_tensors.size(), 1u);
  }
}

}  // namespace
}  // namespace sorvane::window_choices
