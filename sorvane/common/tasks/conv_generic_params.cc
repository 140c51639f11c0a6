/*
 * Picks the tuned kernel shape for the generic convolution from vendor, API, precision, slice
 * counts and, when given, the destination shape; nothing is compiled or timed. GuessBestParams
 * hands off to one vendor routine, which fills block size, work group, launch order, loop step and
 * weights access from fixed rules. It then applies shared rewrites in this order: the
 * unknown-vendor WebGPU override, the width-1 and height-1 block folds, the weights layout choice,
 * the WebGPU constant-buffer demotion and the per-height folds. The Apple path also scores
 * work-group candidates with the three group-count functions.
 */
#include "sorvane/common/tasks/conv_generic_params.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "sorvane/common/task/util.h"

namespace sorvane {
namespace {

using Access = ConvGenericWeightsAccess;
using Params = ConvGenericKernelParams;

// Ceiling division for non-negative a and positive b, e.g. Ceil(7, 2) = 4; every split of a
// dimension into blocks or groups uses it.
int64_t Ceil(int64_t a, int64_t b) { return (a + b - 1) / b; }

// A reported count of 0 or less (an unknown device) counts as one unit.
int64_t ComputeUnits(const GpuInfo& gpu_info) {
  return std::max<int64_t>(1, gpu_info.GetComputeUnitsCount());
}

// Output items before blocking, widened to 64 bits so that large shapes cannot overflow int.
int64_t TaskSize(const BHWC& shape, int dst_slices) {
  return int64_t{shape.w} * dst_slices * shape.b * shape.h;
}

// Slice block capped at 4: multiples of 4 and counts above 7 take 4, counts of 1 and 3 keep
// themselves, and 2, 5, 6 and 7 take 2, e.g. R4(6) = 2.
int R4(int sd) {
  if (sd > 7 || sd % 4 == 0) return 4;
  if (sd == 1 || sd == 3) return sd;
  return 2;
}

// Like R4 but allows 8 for multiples of 8 or counts above 31, e.g. R8(16) = 8 and R8(12) = 4.
int R8(int sd) { return sd > 31 || sd % 8 == 0 ? 8 : R4(sd); }

// An odd source slice count forces one slice per step; a multiple of 4 with fewer than 3
// destination slices per item takes 4, otherwise 2, e.g. LoopSize(8, 1) = 4 and LoopSize(8, 4) =
// 2.
int LoopSize(int ss, int s) {
  if (ss % 2 == 1) return 1;
  return ss % 4 == 0 && s < 3 ? 4 : 2;
}

// The linear spatial grid for the NVIDIA and PowerVR branches.
void SplitRule(const ConvGenericConvParams& conv, Params* p) {
  if (!conv.different_weights_for_height) {
    p->linear_spatial = true;
    p->work_group_launch_order = Vec3<int>(1, 0, 2);
  } else {
    p->work_group_launch_order = Vec3<int>(2, 0, 1);
  }
}

// Fixed 32-wide groups that stage weights by threads, starting from block (2, 1, 1, R4(sd)).
Params Nvidia(const GpuInfo& gpu_info, int ss, int sd,
              const ConvGenericConvParams& conv, const BHWC* shape) {
  Params p;
  SplitRule(conv, &p);
  p.work_group_size = Vec3<int>(32, 1, 1);
  p.fixed_work_group_size = true;
  p.weights_access = Access::kLocalByThreads;
  p.block_size = Vec4<int>(2, 1, 1, R4(sd));
  if (shape != nullptr) {
    int& s = p.block_size.w;
    // v divides items per compute unit by twice the starting slice block and by 32; it is computed
    // once, before the block changes.
    const float v = static_cast<float>(TaskSize(*shape, sd)) /
                    static_cast<float>(ComputeUnits(gpu_info)) /
                    static_cast<float>(2 * s) * 0.03125f;
    // Below 8 the width block drops to 1, below 4 a slice block of 4 halves, and below 2 it halves
    // again, e.g. b1 h6 w8 with sd 8 on one unit: 384 / 1 / 8 / 32 = 1.5 gives (1, 1, 1, 1), and
    // LoopSize(8, 1) then gives 4.
    if (v < 8.0f) p.block_size.x = 1;
    if (v < 4.0f && s >= 4) s /= 2;
    if (s >= 2 && v < 2.0f) s /= 2;
  }
  p.src_slices_per_iteration = LoopSize(ss, p.block_size.w);
  return p;
}

// Fixed 32-wide groups, an R8 slice block and one source slice per step; mixed precision stages
// weights by threads, and other precisions use an async copy on OpenCL and thread staging
// elsewhere.
Params PowerVR(const GpuInfo& gpu_info, const OperationDef& definition, int ss,
               int sd, const ConvGenericConvParams& conv) {
  Params p;
  SplitRule(conv, &p);
  p.work_group_size = Vec3<int>(32, 1, 1);
  p.fixed_work_group_size = true;
  p.block_size = Vec4<int>(1, 1, 1, R8(sd));
  p.src_slices_per_iteration = 1;
  const CalculationsPrecision precision = definition.precision;
  if (precision == CalculationsPrecision::F32_F16) {
    p.weights_access = Access::kLocalByThreads;
  } else {
    p.weights_access = gpu_info.IsApiOpenCl() ? Access::kLocalAsyncCopy
                                              : Access::kLocalByThreads;
  }
  const bool bxx = gpu_info.powervr_info.IsImgBxx();
  // At F16, or mixed precision on Bxx, the slice block is capped at 4 and the width block set to
  // 2; the step limit is 8 on Bxx or 16, divided by twice the slice block.
  if (precision == CalculationsPrecision::F16 ||
      (precision == CalculationsPrecision::F32_F16 && bxx)) {
    int& s = p.block_size.w;
    s = std::min(s, 4);
    p.block_size.x = 2;
    const int limit = (bxx ? 8 : 16) / (2 * s);
    int loop;
    if (ss < 9) {
      loop = ss;
    } else if (ss % 2 == 1) {
      loop = 1;
    } else {
      loop = ss % 4 == 0 ? 4 : 2;
    }
    while (loop > limit) loop /= 2;
    if (loop < 1 || ss % loop != 0) loop = 1;
    p.src_slices_per_iteration = loop;
  }
  return p;
}

// Non-fixed 8×4 groups in plain order; weights come from constant memory on OpenCL and from a
// global buffer otherwise. The starting block follows the R4 cases, trading slices against spatial
// size.
Params Amd(const GpuInfo& gpu_info, const OperationDef& definition, int ss,
           int sd, const BHWC* shape) {
  Params p;
  p.work_group_size = Vec3<int>(8, 4, 1);
  p.fixed_work_group_size = false;
  p.work_group_launch_order = Vec3<int>(0, 1, 2);
  p.weights_access = gpu_info.IsApiOpenCl() ? Access::kConstantBuffer
                                            : Access::kGlobalBuffer;
  if (sd > 7 || sd % 4 == 0) {
    p.block_size = Vec4<int>(2, 2, 1, 4);
  } else if (sd == 1 || sd == 3) {
    p.block_size = Vec4<int>(4, 4, 1, 1);
  } else {
    p.block_size = Vec4<int>(4, 2, 1, 2);
  }
  Vec4<int>& b = p.block_size;
  // Below F16 the block halves once, in the slice block if it is even and otherwise in the height
  // block, e.g. (2, 2, 1, 4) → (2, 2, 1, 2) and (4, 4, 1, 1) → (4, 2, 1, 1).
  if (definition.precision != CalculationsPrecision::F16) {
    if (b.w % 2 == 0) {
      b.w /= 2;
    } else {
      b.y /= 2;
    }
  }
  if (shape != nullptr) {
    // v is items per compute unit per block output per 64. Each threshold that v is below halves
    // the first even component in the order w, z, y, x, so up to four halvings occur. For example,
    // a one-pixel shape with sd 8 at F16 gives v < 0.01, and (2, 2, 1, 4) shrinks through w, w, y
    // and x to (1, 1, 1, 1).
    const float v = static_cast<float>(TaskSize(*shape, sd)) /
                    static_cast<float>(ComputeUnits(gpu_info)) /
                    static_cast<float>(b.x * b.y * b.w) / 64.0f;
    for (float threshold : {4.0f, 2.0f, 1.0f, 0.5f}) {
      if (v >= threshold) continue;
      for (int* c : {&b.w, &b.z, &b.y, &b.x}) {
        if (*c % 2 == 0) {
          *c /= 2;
          break;
        }
      }
    }
  }
  // n leaves out z, which always stays 1 here. The step grows as the block shrinks: 8 for one
  // output and ss a multiple of 8, 4 for at most two outputs and ss a multiple of 4, 2 for fewer
  // than 5 outputs and even ss, otherwise 1.
  const int n = b.x * b.y * b.w;
  int loop = n < 5 && ss % 2 == 0 ? 2 : 1;
  if (ss % 8 == 0 && n < 2) {
    loop = 8;
  } else if (ss % 4 == 0 && n < 3) {
    loop = 4;
  }
  p.src_slices_per_iteration = loop;
  return p;
}

// Non-fixed 4×4 groups reading a global buffer; the recommended size r comes from the task clamped
// to int, and is 2 without a shape.
Params Mali(const GpuInfo& gpu_info, const OperationDef& definition, int ss,
            int sd, const ConvGenericConvParams& conv, const BHWC* shape) {
  const MaliInfo& mali = gpu_info.mali_info;
  const CalculationsPrecision precision = definition.precision;
  Params p;
  p.work_group_size = Vec3<int>(4, 4, 1);
  p.fixed_work_group_size = false;
  p.work_group_launch_order = Vec3<int>(0, 1, 2);
  p.weights_access = Access::kGlobalBuffer;
  int r = 2;
  if (shape != nullptr) {
    const int64_t task = TaskSize(*shape, sd);
    r = GetRecommendedBlockSizeForConv(
        gpu_info, precision,
        static_cast<int>(
            std::min<int64_t>(task, std::numeric_limits<int>::max())));
  }
  // tag equals r, except that a non-1×1 kernel caps it at 4 on Midgard and Bifrost when r exceeds
  // 4, and on Valhall Gen4 parts that are neither of those when r is 5 or more.
  int tag = r;
  if (!conv.IsTrivialKernelSize() &&
      (((mali.IsMidgard() || mali.IsBifrost()) && r > 4) ||
       (!mali.IsMidgard() && !mali.IsBifrost() && mali.IsValhallGen4() &&
        r >= 5))) {
    tag = 4;
  }
  const bool dwfh = conv.different_weights_for_height;
  const bool height_1 = shape != nullptr && shape->h == 1;
  // Slice counts of 1 or 3 never get a slice block of 2, and any tag other than 2, 4 or 8 gets a
  // single output.
  if (tag == 2) {
    p.block_size = Vec4<int>(2, 1, 1, 1);
  } else if (tag == 4) {
    if (sd == 1 || sd == 3) {
      p.block_size = Vec4<int>(2, 2, 1, 1);
    } else if (precision == CalculationsPrecision::F32 && !height_1 && !dwfh &&
               mali.IsValhall()) {
      p.block_size = Vec4<int>(2, 2, 1, 1);
    } else {
      p.block_size = Vec4<int>(2, 1, 1, 2);
    }
  } else if (tag == 8) {
    p.block_size = sd == 1 || sd == 3 ? Vec4<int>(2, 2, 1, 1)
                                      : Vec4<int>(2, 2, 1, 2);
  } else {
    p.block_size = Vec4<int>(1, 1, 1, 1);
  }
  // Ten slices take a slice block of 5, which two blocks cover exactly.
  if (sd == 10 && (tag == 4 || tag == 8)) p.block_size = Vec4<int>(2, 1, 1, 5);
  if (tag == 8 && mali.IsValhallGen4() &&
      precision == CalculationsPrecision::F16 && (height_1 || dwfh)) {
    p.block_size = Vec4<int>(2, 1, 1, 2);
  }
  // Per-height weights with tag 8 and at most 32 columns times batch leave early with their own
  // launch order and block and one slice per step. Valhall Gen1 and Gen2 also stage weights in
  // fixed 16-wide groups. None of the loop rules below applies to them.
  if (shape != nullptr && dwfh && tag == 8 &&
      int64_t{shape->w} * shape->b <= 32) {
    p.work_group_launch_order = Vec3<int>(0, 2, 1);
    p.block_size = Vec4<int>(2, 1, 1, 4);
    p.src_slices_per_iteration = 1;
    if (mali.IsValhallGen1() || mali.IsValhallGen2()) {
      p.weights_access = Access::kLocalByThreads;
      p.work_group_size = Vec3<int>(16, 1, 1);
      p.fixed_work_group_size = true;
    }
    return p;
  }
  // With no shape, tag is 2, so ss 8 steps by 2, except on Midgard, where the step stays 1.
  int loop = 1;
  if (ss % 2 == 0 && tag <= 2 && !mali.IsMidgard()) loop = 2;
  if (ss % 2 == 0 && tag <= 4 && mali.IsValhallGen4() &&
      precision == CalculationsPrecision::F32) {
    loop = 2;
  }
  if (ss % 4 == 0 && tag == 1 && !mali.IsMidgard() &&
      precision == CalculationsPrecision::F16) {
    loop = 4;
  }
  p.src_slices_per_iteration = loop;
  return p;
}

// Without a shape the block stays (2, 2, 1, 2). With one, v is items per compute unit per wave
// (the F16 wave size at F16); v at most 6, 12 or 24 shrinks the block to (1, 1, 1, 1), (2, 1, 1,
// 1) or (2, 1, 1, 2), and above 24 it is kept.
Params Adreno(const GpuInfo& gpu_info, const OperationDef& definition, int sd,
              const BHWC* shape) {
  const CalculationsPrecision precision = definition.precision;
  Params p;
  p.block_size = Vec4<int>(2, 2, 1, 2);
  if (shape != nullptr) {
    const int wave =
        gpu_info.adreno_info.GetWaveSize(precision == CalculationsPrecision::F16);
    const double v = static_cast<double>(TaskSize(*shape, sd)) /
                     static_cast<double>(ComputeUnits(gpu_info)) /
                     static_cast<double>(std::max(1, wave));
    if (v <= 6) {
      p.block_size = Vec4<int>(1, 1, 1, 1);
    } else if (v <= 12) {
      p.block_size = Vec4<int>(2, 1, 1, 1);
    } else if (v <= 24) {
      p.block_size = Vec4<int>(2, 1, 1, 2);
    }
  }
  // On 3xx parts the block depends on precision alone and replaces the shape's choice.
  if (gpu_info.adreno_info.IsAdreno3xx()) {
    if (precision == CalculationsPrecision::F16) {
      p.block_size = Vec4<int>(2, 2, 1, 2);
    } else if (precision == CalculationsPrecision::F32_F16) {
      p.block_size = Vec4<int>(2, 1, 1, 2);
    } else {
      p.block_size = Vec4<int>(2, 2, 1, 1);
    }
  }
  // Runs after the 3xx rule, so ten slices on shapes at least 1024 wide take a slice block of 5 on
  // every part.
  if (sd == 10 && shape != nullptr && shape->w >= 1024) {
    p.block_size = Vec4<int>(2, 1, 1, 5);
  }
  p.work_group_size = Vec3<int>(8, 2, 1);
  p.fixed_work_group_size = false;
  p.work_group_launch_order = Vec3<int>(0, 1, 2);
  p.src_slices_per_iteration = 1;
  p.weights_access = Access::kFourTextures;
  return p;
}

// E.g. ss 6 and sd 5 give R4(5) = 2 and LoopSize(6, 2) = 2.
Params OtherVendor(int ss, int sd) {
  Params p;
  p.block_size = Vec4<int>(1, 1, 1, R4(sd));
  p.work_group_size = Vec3<int>(8, 2, 1);
  p.fixed_work_group_size = false;
  p.work_group_launch_order = Vec3<int>(0, 1, 2);
  p.weights_access = Access::kGlobalBuffer;
  p.src_slices_per_iteration = LoopSize(ss, p.block_size.w);
  return p;
}

// Loop size, and whether the loops can go: shared by both Apple strategies.
void AppleLoopAndConstantRule(int ss, int sd,
                              const ConvGenericConvParams& conv, Params* p) {
  // Every block component counts; only blocks of one or two outputs step by more than one source
  // slice.
  const Vec4<int>& b = p->block_size;
  const int n = b.x * b.y * b.z * b.w;
  int loop = 1;
  if (n == 2 && ss % 2 == 0) {
    loop = 2;
  } else if (n == 1) {
    if (ss % 4 == 0) {
      loop = 4;
    } else if (ss % 2 == 0) {
      loop = 2;
    }
  }
  p->src_slices_per_iteration = loop;
  // Loops drop when one step takes all source slices or the block all destination slices. With
  // both gone and a 1×1 kernel, weights move to constant memory, e.g. ss 4 with a one-output block
  // and sd 1.
  p->src_loop_needed = loop != ss;
  p->dst_loop_needed = b.w != sd;
  if (!p->src_loop_needed && !p->dst_loop_needed &&
      conv.IsTrivialKernelSize()) {
    p->weights_access = Access::kConstantBuffer;
  }
}

}  // namespace

// Axis 0 reads x, 1 reads y, and any other value reads z.
bool ConvGenericConvParams::IsTrivialAxis(int axis) const {
  const auto at = [axis](const Vec4<int>& v) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
  };
  return at(kernel_size) == 1 && at(stride) == 1 && at(dilation) == 1 &&
         at(padding) == 0 && at(padding_end) == 0;
}

bool ConvGenericConvParams::IsTrivialKernelSize() const {
  return IsTrivialAxis(0) && IsTrivialAxis(1) && IsTrivialAxis(2);
}

// All three counts split the shape the same way: X = ceil(w / block.x) × batch, Y = ceil(h /
// block.y) and Z = ceil(ceil(c / 4) / block.w); block.z is unused. Here each axis rounds to its
// own group size, e.g. b2 h5 w7 c48 with block (2, 2, 1, 4) gives X 8, Y 3, Z 3, and group (4, 2,
// 1) gives 2 × 2 × 3 = 12.
int64_t GetGroupsCount(const BHWC& shape, const Vec3<int>& work_group,
                       const Vec4<int>& block) {
  const int64_t x = Ceil(shape.w, block.x) * shape.b;
  const int64_t y = Ceil(shape.h, block.y);
  const int64_t z = Ceil(Ceil(shape.c, 4), block.w);
  return Ceil(x, work_group.x) * Ceil(y, work_group.y) * Ceil(z, work_group.z);
}

int64_t GetGroupsCountForLinearWH(const BHWC& shape,
                                  const Vec3<int>& work_group,
                                  const Vec4<int>& block) {
  const int64_t x = Ceil(shape.w, block.x) * shape.b;
  const int64_t y = Ceil(shape.h, block.y);
  const int64_t z = Ceil(Ceil(shape.c, 4), block.w);
  // X and Y merge before rounding by the group's x, and Z rounds by its y.
  return Ceil(x * y, work_group.x) * Ceil(z, work_group.y);
}

int64_t GetGroupsCountForLinearWHS(const BHWC& shape,
                                   const Vec3<int>& work_group,
                                   const Vec4<int>& block) {
  const int64_t x = Ceil(shape.w, block.x) * shape.b;
  const int64_t y = Ceil(shape.h, block.y);
  const int64_t z = Ceil(Ceil(shape.c, 4), block.w);
  // One rounding of X × Y × Z by the group's x, e.g. 72 / 32 → 3.
  return Ceil(x * y * z, work_group.x);
}

int GetRecommendedBlockSize(const AppleInfo& apple_info, const BHWC& shape) {
  const Vec3<int> work_group(32, 1, 1);
  const Vec4<int> block(1, 1, 1, 1);
  // One output per item in 32-wide groups, on the linear spatial grid when local memory is
  // preferred and on the linear-all grid otherwise.
  const int64_t g = apple_info.IsLocalMemoryPreferredOverGlobal()
                        ? GetGroupsCountForLinearWH(shape, work_group, block)
                        : GetGroupsCountForLinearWHS(shape, work_group, block);
  const int64_t u = std::max(1, apple_info.GetComputeUnitsCount());
  // Thresholds are inclusive: at least 64 groups per unit give 8, 32 give 4, 16 give 2, and fewer
  // give 1.
  if (g >= 64 * u) return 8;
  if (g >= 32 * u) return 4;
  if (g >= 16 * u) return 2;
  return 1;
}

ConvGenericKernelParams GuessBestParamsApple(const GpuInfo& gpu_info,
                                             int ss,
                                             const ConvGenericConvParams& conv,
                                             const BHWC& shape) {
  const AppleInfo& apple = gpu_info.apple_info;
  const int sd = static_cast<int>(Ceil(shape.c, 4));
  int r = GetRecommendedBlockSize(apple, shape);
  // e is 0 only for odd sd below 4, so 1 or 3 slices never take a slice block of 2.
  const int e = sd % 2 == 0 || sd >= 4 ? 1 : 0;
  Params p;
  // A slice block of 4 needs r at least 4 and sd above 15 or a multiple of 4; its spatial block is
  // 2 only at r 8. Otherwise r >> e sizes the spatial block and e + 1 the slice block. A spatial 2
  // goes to x when the width is even or the height odd, and to y otherwise, e.g. r 4, sd 6 and an
  // even width give (2, 1, 1, 2).
  if (apple.IsLocalMemoryPreferredOverGlobal()) {
    if (r >= 4 && (sd > 15 || sd % 4 == 0)) {
      const int rr = r / 4;
      const int x = rr < 2 ? 1 : (shape.w % 2 == 0 || shape.h % 2 == 1 ? 2 : 1);
      const int y = rr < 2 ? 1 : (x == 2 ? 1 : 2);
      p.block_size = Vec4<int>(x, y, 1, 4);
    } else if (r < 2) {
      p.block_size = Vec4<int>(1, 1, 1, 1);
    } else {
      const int rr = r >> e;
      int x, y;
      if (rr >= 4) {
        x = 2;
        y = 2;
      } else if (rr < 2) {
        x = 1;
        y = 1;
      } else if (shape.w % 2 == 0 || shape.h % 2 == 1) {
        x = 2;
        y = 1;
      } else {
        x = 1;
        y = 2;
      }
      p.block_size = Vec4<int>(x, y, 1, e + 1);
    }
    p.weights_access = Access::kLocalByThreads;
    p.src_slices_per_iteration = 1;
    const bool apple1 = apple.IsFamilyApple1();
    struct Candidate {
      Vec3<int> work_group;
      int grid_kind;
      float penalty;
      bool everywhere;
    };
    // Apple1 tries only the two candidates marked everywhere: (8, 4, 1) on the 3D grid and (32, 1,
    // 1) linear spatial.
    const Candidate candidates[] = {
        {{8, 4, 1}, 0, 1.0f, true},    {{4, 4, 1}, 0, 1.01f, false},
        {{4, 2, 1}, 0, 1.25f, false},  {{32, 1, 1}, 1, 1.0f, true},
        {{16, 1, 1}, 1, 1.01f, false}, {{8, 1, 1}, 1, 1.25f, false},
        {{32, 1, 1}, 2, 3.1f, false},  {{16, 1, 1}, 2, 3.131f, false},
        {{8, 1, 1}, 2, 3.875f, false}};
    ConvGenericWorkGroupSizeOption best;
    float best_cost = std::numeric_limits<float>::infinity();
    for (const Candidate& c : candidates) {
      if (!c.everywhere && apple1) continue;
      ConvGenericWorkGroupSizeOption option;
      option.work_group_size = c.work_group;
      option.grid_kind = c.grid_kind;
      option.penalty = c.penalty;
      option.groups_count =
          c.grid_kind == 0
              ? GetGroupsCount(shape, c.work_group, p.block_size)
          : c.grid_kind == 1
              ? GetGroupsCountForLinearWH(shape, c.work_group, p.block_size)
              : GetGroupsCountForLinearWHS(shape, c.work_group, p.block_size);
      // Cost counts launched items, rounding waste included, scaled by the penalty. The strict <
      // keeps the earliest candidate on a tie, e.g. 32×32 outputs of one slice at block 1 cost
      // 1024 both as 3D (8, 4, 1) and as linear spatial (32, 1, 1), and the 3D one wins.
      const float cost = static_cast<float>(option.groups_count) * c.penalty *
                         static_cast<float>(c.work_group.x * c.work_group.y *
                                            c.work_group.z);
      if (cost < best_cost) {
        best_cost = cost;
        best = option;
      }
    }
    p.work_group_size = best.work_group_size;
    if (best.grid_kind == 0) {
      p.work_group_launch_order = Vec3<int>(2, 0, 1);
    } else if (best.grid_kind == 1) {
      p.linear_spatial = true;
      p.work_group_launch_order = Vec3<int>(1, 0, 2);
    } else {
      p.linear_all = true;
      p.work_group_launch_order = Vec3<int>(0, 1, 2);
      p.weights_access = Access::kGlobalBuffer;
    }
    AppleLoopAndConstantRule(ss, sd, conv, &p);
    return p;
  }

  // Bionic parts spend a factor of 2 of r on a spatial block, in y when the height is even or the
  // width odd and in x otherwise; the rest sets the slice block, 3 only for exactly 3 slices at r
  // of 4 or more.
  int x = 1, y = 1, s = 1;
  if (r >= 2) {
    if (apple.IsBionic()) {
      if (shape.h % 2 == 0 || shape.w % 2 == 1) {
        y = 2;
      } else {
        x = 2;
      }
      r /= 2;
    }
  }
  if (r >= 4 && (sd > 15 || sd % 4 == 0)) {
    s = 4;
  } else if (r < 2) {
    s = 1;
  } else {
    s = sd == 3 && r >= 4 ? 3 : e + 1;
  }
  int linear_width = 32;
  p.work_group_size = Vec3<int>(8, 4, 1);
  p.weights_access = Access::kGlobalBuffer;
  // Ten slices override every earlier choice: one item holds all 10 in 64-wide groups with
  // thread-staged weights, and the linear width becomes 64.
  if (sd == 10) {
    p.work_group_size = Vec3<int>(64, 1, 1);
    p.weights_access = Access::kLocalByThreads;
    x = 1;
    y = 1;
    s = 10;
    linear_width = 64;
  }
  p.block_size = Vec4<int>(x, y, 1, s);
  p.src_slices_per_iteration = 1;
  p.linear_spatial = false;
  p.linear_all = false;
  p.work_group_launch_order = Vec3<int>(2, 0, 1);
  const Vec3<int> linear(linear_width, 1, 1);
  const int64_t g3 = GetGroupsCount(shape, p.work_group_size, p.block_size);
  const int64_t gs = GetGroupsCountForLinearWH(shape, linear, p.block_size);
  const int64_t ga = GetGroupsCountForLinearWHS(shape, linear, p.block_size);
  // The linear spatial grid replaces the 3D one only when it launches strictly fewer groups.
  if (gs < g3) {
    p.linear_spatial = true;
    p.work_group_size = linear;
    p.work_group_launch_order = Vec3<int>(0, 1, 2);
  }
  // A ratio above the threshold means that merging slices into the same axis saves groups, e.g. X
  // × Y = 48 and Z = 2 at width 32 give gs = 2 × 2 = 4 and ga = ceil(96 / 32) = 3, a ratio of
  // 1.33.
  const float ratio = static_cast<float>(gs) / static_cast<float>(ga);
  if (ratio > (apple.IsBionic() ? 1.0f : 1.04f)) {
    p.linear_all = true;
    p.linear_spatial = false;
    p.work_group_size = linear;
    p.weights_access = Access::kGlobalBuffer;
  }
  AppleLoopAndConstantRule(ss, sd, conv, &p);
  return p;
}

ConvGenericKernelParams GuessBestParamsIntel(const GpuInfo& gpu_info,
                                             const OperationDef& definition,
                                             int ss, int sd,
                                             const ConvGenericConvParams& conv,
                                             const BHWC* shape) {
  const CalculationsPrecision precision = definition.precision;
  Params p;
  // The spatial axes merge unless the weights differ per height.
  p.linear_spatial = !conv.different_weights_for_height;
  p.work_group_launch_order = Vec3<int>(0, 1, 2);
  p.work_group_size = Vec3<int>(16, 1, 1);
  p.fixed_work_group_size = true;
  p.src_slices_per_iteration = 1;
  p.weights_access = Access::kLocalByThreads;

  int m = 4;
  if (shape != nullptr) {
    // v is outputs per compute unit on OpenCL and per 48 on other APIs. m caps the slice block: 1
    // below 32, 2 below 128, and otherwise 4, or 8 for F16 1×1 kernels with v of at least 1024 on
    // OpenCL, Metal or WebGPU.
    const double v =
        static_cast<double>(int64_t{shape->b} * shape->w * shape->h * sd) /
        static_cast<double>(gpu_info.IsApiOpenCl() ? ComputeUnits(gpu_info)
                                                   : 48);
    const int c = (gpu_info.IsApiOpenCl() || gpu_info.IsApiMetal() ||
                   gpu_info.IsApiWebGpu()) &&
                          precision == CalculationsPrecision::F16 &&
                          conv.IsTrivialKernelSize() && v >= 1024
                      ? 8
                      : 4;
    m = v < 32 ? 1 : v < 128 ? 2 : c;
    // n is the spatial extent of one grid row, without height for per-height weights. The group
    // widens only when that adds no padding beyond the 16-wide rounding, e.g. n 128 → 64, n 96 →
    // 32, and n 100 stays at 16.
    const int64_t n = int64_t{shape->b} * shape->w *
                      (conv.different_weights_for_height ? 1 : shape->h);
    const auto align = [n](int64_t k) { return Ceil(n, k) * k; };
    if (align(64) == align(16)) {
      p.work_group_size.x = 64;
    } else if (align(32) == align(16)) {
      p.work_group_size.x = 32;
    }
  }
  int s;
  // The largest of 8, 4 and 2 that m allows and sd fits, by being a multiple or large enough;
  // otherwise min(m, sd), at least 1. For example, sd 6 with m 4 fails 4 and takes 2, and ss 8
  // then steps by 4.
  if ((sd % 8 == 0 || sd >= 64) && m >= 8) {
    s = 8;
  } else if ((sd % 4 == 0 || sd >= 8) && m >= 4) {
    s = 4;
  } else if ((sd % 2 == 0 || sd >= 4) && m >= 2) {
    s = 2;
  } else {
    s = std::min(m, sd);
  }
  p.block_size = Vec4<int>(1, 1, 1, std::max(1, s));
  if (ss % 2 == 0 && p.block_size.w <= 4) {
    p.src_slices_per_iteration = ss % 4 == 0 && p.block_size.w <= 2 ? 4 : 2;
  }

  const bool mixed = precision == CalculationsPrecision::F32_F16;
  if (gpu_info.IsApiMetal()) {
    if (!mixed && gpu_info.metal_info.IsMslVersionEqualOrHigher(2, 0)) {
      p.weights_access = Access::kSubGroupBroadcast;
      p.sub_group_sizes = {8, 16};
    }
  } else if (gpu_info.IsApiOpenCl()) {
    // With only cl_khr_subgroups and no CLVK, neither branch below applies, so thread staging
    // stays.
    const bool available = gpu_info.SupportsExtension("cl_khr_subgroups") ||
                           gpu_info.SupportsExtension("cl_intel_subgroups") ||
                           gpu_info.opencl_info.IsCLVK();
    if (available && !mixed) {
      const bool q =
          gpu_info.SupportsExtension("cl_intel_required_subgroup_size");
      if (precision == CalculationsPrecision::F16 &&
          conv.IsTrivialKernelSize() && q &&
          gpu_info.SupportsSubGroupWithSize(32) &&
          p.work_group_size.x >= 32) {
        p.weights_access = Access::kSubGroupBroadcast;
        p.sub_group_sizes = {32};
      } else if ((q && gpu_info.SupportsSubGroupWithSize(16)) ||
                 gpu_info.opencl_info.IsCLVK()) {
        p.weights_access = Access::kSubGroupBroadcast;
        p.sub_group_sizes = {16};
      }
    }
  } else if (gpu_info.IsApiWebGpu()) {
    const WebGpuInfo& web = gpu_info.webgpu_info;
    if (web.supports_subgroups && !mixed && web.subgroup_min_size > 0) {
      p.weights_access = Access::kSubGroupBroadcast;
      p.sub_group_sizes.clear();
      // Every doubling from the minimum to the maximum sub-group size, e.g. 8 to 32 gives {8, 16,
      // 32}.
      for (uint32_t size = web.subgroup_min_size; size <= web.subgroup_max_size;
           size *= 2) {
        p.sub_group_sizes.push_back(static_cast<int>(size));
      }
      p.work_group_size.x = std::max<int>(
          p.work_group_size.x, static_cast<int>(web.subgroup_max_size));
    }
  }
  // Thread staging runs in 64-wide groups and overrides the width chosen from n.
  if (p.weights_access == Access::kLocalByThreads) {
    p.work_group_size = Vec3<int>(64, 1, 1);
  }
  return p;
}

ConvGenericKernelParams GuessBestParams(const GpuInfo& gpu_info,
                                        const OperationDef& definition,
                                        int ss, int sd,
                                        const ConvGenericConvParams& conv,
                                        const BHWC* shape) {
  Params p;
  if (gpu_info.IsNvidia()) {
    p = Nvidia(gpu_info, ss, sd, conv, shape);
  } else if (gpu_info.IsPowerVR()) {
    p = PowerVR(gpu_info, definition, ss, sd, conv);
  } else if (gpu_info.IsAMD()) {
    p = Amd(gpu_info, definition, ss, sd, shape);
  } else if (gpu_info.IsMali()) {
    p = Mali(gpu_info, definition, ss, sd, conv, shape);
  } else if (gpu_info.IsAdreno()) {
    p = Adreno(gpu_info, definition, sd, shape);
  } else if (gpu_info.IsIntel()) {
    p = GuessBestParamsIntel(gpu_info, definition, ss, sd, conv, shape);
  } else if (gpu_info.IsApple()) {
    // Without a shape, Apple is tuned for a (1, 32, 32, 128) destination, and its group size is
    // always fixed.
    p = GuessBestParamsApple(gpu_info, ss, conv,
                             shape != nullptr ? *shape : BHWC(1, 32, 32, 128));
    p.fixed_work_group_size = true;
  } else {
    p = OtherVendor(ss, sd);
  }

  // Unknown vendors on WebGPU drop the vendor result for a fixed 8×4 3D setup. Small layers get
  // global weights, others four textures, e.g. ss 16 with sd 8 is exactly 128 and small, and ss 17
  // is not.
  if (gpu_info.vendor == GpuVendor::kUnknown && gpu_info.IsApiWebGpu()) {
    p.linear_spatial = false;
    p.linear_all = false;
    p.work_group_size = Vec3<int>(8, 4, 1);
    p.fixed_work_group_size = true;
    p.work_group_launch_order = Vec3<int>(2, 0, 1);
    p.src_slices_per_iteration = 1;
    const bool small = ss <= 16 && sd <= 32 && ss * sd <= 128;
    if (small) {
      p.block_size = Vec4<int>(1, 2, 1, 2);
      p.weights_access = Access::kGlobalBuffer;
    } else {
      p.block_size = Vec4<int>(1, 1, 1, 2);
      p.weights_access = Access::kFourTextures;
    }
  }
  if (shape != nullptr) {
    // Width 1 moves the x block into y, then height 1 moves y into x, so a single pixel ends with
    // the whole spatial block in x: (2, 2, 1, 2) → (1, 4, 1, 2) → (4, 1, 1, 2).
    if (shape->w == 1) {
      p.block_size.y *= p.block_size.x;
      p.block_size.x = 1;
    }
    if (shape->h == 1) {
      p.block_size.x *= p.block_size.y;
      p.block_size.y = 1;
    }
  }
  const bool dot = gpu_info.IsDotPreferred();
  // Four-texture access takes one of the 2D layouts and every other access a flat one; the GPU's
  // dot preference picks within each pair.
  if (p.weights_access == Access::kFourTextures) {
    p.weights_layout = dot ? WeightsLayout::k2DO4SpatialIOOGroupI4
                           : WeightsLayout::k2DI4SpatialIOOGroupO4;
  } else {
    p.weights_layout = dot ? WeightsLayout::kOSpatialIOGroupO4I4
                           : WeightsLayout::kOSpatialIOGroupI4O4;
  }
  // This applies to whichever branch picked constant memory, including Apple's no-loop rule.
  if (gpu_info.IsApiWebGpu() &&
      p.weights_access == Access::kConstantBuffer) {
    p.weights_access = Access::kGlobalBuffer;
  }
  // Shared weight access survives only on a 3D grid, whose group flattens to a single row; the
  // block's y always folds into x, e.g. AMD's (2, 2, 1, 2) becomes (4, 1, 1, 2).
  if (conv.different_weights_for_height) {
    if (p.weights_access == Access::kLocalAsyncCopy ||
        p.weights_access == Access::kLocalByThreads ||
        p.weights_access == Access::kSubGroupBroadcast) {
      if (p.linear_spatial || p.linear_all) {
        // A linear group spans rows of other weights than the ones its
        // items would share: each item reads its own.
        p.weights_access = Access::kGlobalBuffer;
      } else {
        p.work_group_size.x *= p.work_group_size.y;
        p.work_group_size.y = 1;
      }
    }
    p.block_size.x *= p.block_size.y;
    p.block_size.y = 1;
  }
  return p;
}

}  // namespace sorvane
