/*
 * Builds the text of a GPU convolution kernel and sets up the operation that runs it, for
 * ordinary, grouped, fully connected, run-time-weights and Winograd matrix-step convolutions. A
 * factory first validates the attributes. It then builds a ConvGeneric whose constructor fills the
 * convolution parameters and picks kernel parameters through GuessBestParams. GenerateCode
 * registers the arguments and tensors and has ConvCodeGenerator write the kernel text from those
 * parameters, so every parameter the text depends on must be final before that call. Weights and
 * bias are uploaded next, and the expected slice counts are recorded last. BindArguments checks
 * those counts against the bound tensors and sets the task sizes, which GetGridSize derives from
 * the same destination shape and block size.
 */
#include "sorvane/common/tasks/conv_generic.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "sorvane/common/tasks/winograd.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

using Access = ConvGenericWeightsAccess;

// A uniform range the interface does not report.
constexpr uint64_t kDefaultUniformRange = 16 * 1024;

// Rounds up for non-negative a and positive b; CeilDiv(10, 4) = (10 + 3) / 4 = 3, the number of
// 4-channel slices that hold 10 channels.
int CeilDiv(int a, int b) { return (a + b - 1) / b; }

// Caps a 64-bit grid product at INT_MAX so that narrowing it to int cannot wrap; negative values
// pass through unchanged.
int ClampToInt(int64_t v) {
  return static_cast<int>(
      std::min<int64_t>(v, std::numeric_limits<int>::max()));
}

// The two accesses that stage weights in a __local weights_cache array of n elements; they also
// force the tuned work group to stay fixed.
bool UsesLocalMemory(Access access) {
  return access == Access::kLocalAsyncCopy || access == Access::kLocalByThreads;
}

// Accesses that need every work item of a group inside the loops.
bool DefersReturn(Access access) {
  // For these accesses GenerateConv emits the out-of-block return after the window loops instead
  // of before the accumulator set-up.
  return UsesLocalMemory(access) || access == Access::kSubGroupBroadcast;
}

// Writes the kernel text of one generic convolution.
class ConvCodeGenerator {
 public:
  // Holds references only, so the generator must not outlive its four arguments; src_ indexes
  // src_tensors[0], which CheckDefinition guarantees in the factories.
  ConvCodeGenerator(const GpuInfo& gpu_info, const OperationDef& definition,
                    const ConvGenericConvParams& conv,
                    const ConvGenericKernelParams& kernel)
      : gpu_info_(gpu_info),
        definition_(definition),
        conv_(conv),
        kernel_(kernel),
        src_(definition.src_tensors[0]) {}

  std::string GenerateConv();
  std::string GenerateConvCore(int offset, bool local, int sub_group_size);
  std::string GenerateIdSpatial(int x, int y, int z) const;
  std::string GenerateIdFull(int x, int y, int z, int s) const;
  std::string GenerateCheck(int x, int y, int z) const;
  DataType GetSummableType() const;

 private:
  bool Has(Axis axis) const { return src_.HasAxis(axis); }
  // The coordinate names of block index i on an axis.
  std::string Xc(int i) const {
    // On a trivial axis the block coordinate xc<i> is read directly; otherwise the name is xck<i>,
    // the tap coordinate computed inside the kernel-window loop.
    return absl::StrCat(conv_.IsTrivialAxis(0) ? "xc" : "xck", i);
  }
  std::string Yc(int i) const {
    return absl::StrCat(conv_.IsTrivialAxis(1) ? "yc" : "yck", i);
  }
  std::string Zc(int i) const {
    return absl::StrCat(conv_.IsTrivialAxis(2) ? "zc" : "zck", i);
  }
  // Returns the launch slot that carries a logical axis; with work_group_launch_order (1, 0, 2),
  // Inverse(0) is 1 because o.y holds 0, so axis 0 uses the group id of dimension 1.
  int Inverse(int axis) const {
    const Vec3<int>& o = kernel_.work_group_launch_order;
    return o.x == axis ? 0 : o.y == axis ? 1 : 2;
  }
  std::string Barrier() const;
  std::string BlockCondition() const;
  // The weights expression of 4-vector k.
  std::string Weight(int k, bool local) const;
  void AppendSourceReads(std::string* c) const;
  void AppendExponent(std::string* c) const;

  // All five members are references into objects owned by the caller.
  const GpuInfo& gpu_info_;
  const OperationDef& definition_;
  const ConvGenericConvParams& conv_;
  const ConvGenericKernelParams& kernel_;
  const TensorDescriptor& src_;
};

// The type of the weight cache and of the source vectors. It is widened to FLOAT32 only for the
// PowerVR, non-Bxx, F32_F16, local-by-threads case; otherwise it is the weights type.
DataType ConvCodeGenerator::GetSummableType() const {
  if (gpu_info_.IsPowerVR() && !gpu_info_.powervr_info.IsImgBxx() &&
      conv_.precision == CalculationsPrecision::F32_F16 &&
      kernel_.weights_access == Access::kLocalByThreads) {
    return DataType::FLOAT32;
  }
  return conv_.weights_data_type;
}

// Builds a suffix from the axes the source has; block position (1, 0, 0) on a width-height tensor
// gives "_w1_h0", and a missing axis adds nothing.
std::string ConvCodeGenerator::GenerateIdSpatial(int x, int y, int z) const {
  std::string id;
  if (Has(Axis::WIDTH)) absl::StrAppend(&id, "_w", x);
  if (Has(Axis::HEIGHT)) absl::StrAppend(&id, "_h", y);
  if (Has(Axis::DEPTH)) absl::StrAppend(&id, "_d", z);
  return id;
}

// Appends the destination slice of the block, so (1, 0, 0, 2) gives "_w1_h0_s2"; it names the
// accumulator r<id>.
std::string ConvCodeGenerator::GenerateIdFull(int x, int y, int z,
                                              int s) const {
  return absl::StrCat(GenerateIdSpatial(x, y, z), "_s", s);
}

// Joins the in_x<i>, in_y<i>, in_z<i> flags with && for the axes where a tap can leave the source.
// These flags are declared in the window loop under the same SupportsZeroClamp condition. An empty
// result means the read needs no guard.
std::string ConvCodeGenerator::GenerateCheck(int x, int y, int z) const {
  std::string check;
  const auto add = [&](Axis axis, int kernel_axis, const char* name, int i) {
    if (!Has(axis) || src_.SupportsZeroClamp(axis, gpu_info_) ||
        conv_.IsTrivialAxis(kernel_axis)) {
      return;
    }
    if (!check.empty()) check += " && ";
    absl::StrAppend(&check, name, i);
  };
  add(Axis::WIDTH, 0, "in_x", x);
  add(Axis::HEIGHT, 1, "in_y", y);
  add(Axis::DEPTH, 2, "in_z", z);
  return check;
}

// Sub-group sync needs exactly 32 work items, such as 8x4x1, on a wave-32 device; otherwise a
// work-group barrier is used.
std::string ConvCodeGenerator::Barrier() const {
  const Vec3<int>& wg = kernel_.work_group_size;
  // GLSL keeps the work-group barrier: its sub-group barrier needs an
  // extension the text does not enable, and a device classified as 32 wide
  // may run narrower sub-groups.
  const bool sub_group = wg.x * wg.y * wg.z == 32 &&
                         gpu_info_.IsWaveSizeEqualTo32() &&
                         !gpu_info_.IsApiWebGpu() && !gpu_info_.IsGlsl();
  return absl::StrCat("ucl::SyncThreads<", sub_group ? "SubGroup" : "WorkGroup",
                      ", Local>()");
}

// Builds the condition under which a block's first element lies outside the destination. In both
// linear modes DST_X comes from a modulo by task_size_x and is left out. linear_all checks only
// the slice, because DST_S absorbs every excess work item.
std::string ConvCodeGenerator::BlockCondition() const {
  const bool depth = Has(Axis::DEPTH);
  if (kernel_.linear_all) return "DST_S >= args.dst_tensor.Slices()";
  if (kernel_.linear_spatial) {
    return depth ? "DST_Z >= args.dst_tensor.Depth() || DST_S >= "
                   "args.dst_tensor.Slices()"
                 : "DST_Y >= args.dst_tensor.Height() || DST_S >= "
                   "args.dst_tensor.Slices()";
  }
  return depth ? "DST_X >= args.dst_tensor.Width() || DST_Z >= "
                 "args.dst_tensor.Depth() || DST_S >= args.dst_tensor.Slices()"
               : "DST_X >= args.dst_tensor.Width() || DST_Y >= "
                 "args.dst_tensor.Height() || DST_S >= args.dst_tensor.Slices()";
}

// Four-texture access reads registers f<k> loaded per iteration. Local memory or pointer support
// indexes weights_cache, which is either the __local array or a pointer set to filters_loc.
// Otherwise it reads the buffer at filters_offset + k.
std::string ConvCodeGenerator::Weight(int k, bool local) const {
  if (kernel_.weights_access == Access::kFourTextures) {
    return absl::StrCat("f", k);
  }
  if (local || gpu_info_.SupportsPointersInKernels()) {
    return absl::StrCat("weights_cache[", k, "]");
  }
  return absl::StrCat("args.weights.Read(filters_offset + ", k, ")");
}

// Emits the multiply-accumulates for one source slice. For each of b.w destination slices it takes
// 4 weight vectors, k = offset + 4 * s + ch. In I4O4 the vector for input channel ch holds 4
// outputs and is scaled by src.ch. In O4I4 it holds 4 inputs and is dotted into output component
// ch. For broadcast access, weight k sits in lane k % g of register simd_w<k / g>: with g = 16, k
// = 20 is lane 4 of simd_w1.
std::string ConvCodeGenerator::GenerateConvCore(int offset, bool local,
                                                int g) {
  const Vec4<int>& b = kernel_.block_size;
  const char* kXyzw[] = {"x", "y", "z", "w"};
  const bool i4o4 = IsI4O4(kernel_.weights_layout);
  // On AMD under OpenCL the I4O4 update is written as fma(w, v.ch, r) instead of a separate
  // multiply and add.
  const bool fused = gpu_info_.IsAMD() && gpu_info_.IsApiOpenCl();
  const bool mixed = conv_.precision == CalculationsPrecision::F32_F16 &&
                     GetSummableType() == DataType::FLOAT16;
  const bool broadcast = kernel_.weights_access == Access::kSubGroupBroadcast;
  // Metal and WebGPU broadcast a whole 4-vector; elsewhere each component is broadcast on its own,
  // with the roles of j and ch swapped between I4O4 and O4I4.
  const bool broadcast_whole = gpu_info_.IsApiMetal() || gpu_info_.IsApiWebGpu();
  std::string c;
  // Weights are half and the accumulator is float. I4O4 adds the four half products and then
  // converts once to AccType; O4I4 adds one dot per output component.
  if (mixed) {
    for (int s = 0; s < b.w; ++s) {
      const std::string f0 = Weight(offset + 4 * s, local);
      const std::string f1 = Weight(offset + 4 * s + 1, local);
      const std::string f2 = Weight(offset + 4 * s + 2, local);
      const std::string f3 = Weight(offset + 4 * s + 3, local);
      for (int z = 0; z < b.z; ++z) {
        for (int y = 0; y < b.y; ++y) {
          for (int x = 0; x < b.x; ++x) {
            const std::string r = "r" + GenerateIdFull(x, y, z, s);
            const std::string v = "src" + GenerateIdSpatial(x, y, z);
            if (i4o4) {
              absl::StrAppend(&c, "    ", r, " += ucl::Convert<AccType>(", v,
                              ".x * ", f0, " + ", v, ".y * ", f1, " + ", v,
                              ".z * ", f2, " + ", v, ".w * ", f3, ");\n");
            } else {
              absl::StrAppend(&c, "    ", r, ".x += dot(", v, ", ", f0, ");\n",
                              "    ", r, ".y += dot(", v, ", ", f1, ");\n",
                              "    ", r, ".z += dot(", v, ", ", f2, ");\n",
                              "    ", r, ".w += dot(", v, ", ", f3, ");\n");
            }
          }
        }
      }
    }
    return c;
  }
  for (int s = 0; s < b.w; ++s) {
    for (int ch = 0; ch < 4; ++ch) {
      const int k = offset + 4 * s + ch;
      std::string w = Weight(k, local);
      if (broadcast && broadcast_whole) {
        w = absl::StrCat("ucl::SubGroupBroadcast(simd_w", k / g, ", ", k % g,
                         "u)");
      }
      for (int z = 0; z < b.z; ++z) {
        for (int y = 0; y < b.y; ++y) {
          for (int x = 0; x < b.x; ++x) {
            const std::string r = "r" + GenerateIdFull(x, y, z, s);
            const std::string v = "src" + GenerateIdSpatial(x, y, z);
            if (broadcast && !broadcast_whole) {
              const auto part = [&](int j) {
                return absl::StrCat("ucl::SubGroupBroadcast(simd_w", k / g, ".",
                                    kXyzw[j], ", ", k % g, "u)");
              };
              for (int j = 0; j < 4; ++j) {
                if (i4o4) {
                  absl::StrAppend(&c, "    ", r, ".", kXyzw[j], " += ", part(j),
                                  " * ", v, ".", kXyzw[ch], ";\n");
                } else {
                  absl::StrAppend(&c, "    ", r, ".", kXyzw[ch], " += ",
                                  part(j), " * ", v, ".", kXyzw[j], ";\n");
                }
              }
            } else if (!i4o4) {
              absl::StrAppend(&c, "    ", r, ".", kXyzw[ch], " += dot(", w,
                              ", ", v, ");\n");
            } else if (fused) {
              absl::StrAppend(&c, "    ", r, " = fma(", w, ", ", v, ".",
                              kXyzw[ch], ", ", r, ");\n");
            } else {
              absl::StrAppend(&c, "    ", r, " += ", w, " * ", v, ".",
                              kXyzw[ch], ";\n");
            }
          }
        }
      }
    }
  }
  return c;
}

// Emits one read of slice s per block position. The select form was prepared in the address step:
// its address is -1 and its stride 0 outside the source, so it needs no guard. A trivial kernel
// has no select form there and so uses the shared "ds" stride.
void ConvCodeGenerator::AppendSourceReads(std::string* c) const {
  const Vec4<int>& b = kernel_.block_size;
  const DataType summable = GetSummableType();
  const std::string u1 = ToUclDataType(summable, 1);
  const std::string u4 = ToUclDataType(summable, 4);
  const bool trivial = conv_.IsTrivialKernelSize();
  const bool linear = src_.IsLinear();
  const bool select_form = linear && src_.ReturnsZeroForNegOneRead(gpu_info_);
  for (int z = 0; z < b.z; ++z) {
    for (int y = 0; y < b.y; ++y) {
      for (int x = 0; x < b.x; ++x) {
        const std::string id = GenerateIdSpatial(x, y, z);
        std::string address;
        if (linear) {
          address = "addr" + id;
        } else {
          address = absl::StrCat(Xc(x), ", ", Yc(y));
          if (Has(Axis::DEPTH)) absl::StrAppend(&address, ", ", Zc(z));
          address += ", s";
        }
        const std::string read = absl::StrCat("args.src_tensor.Read<", u1,
                                              ">(", address, ")");
        // Advancing by ds<id> keeps an out-of-range address at -1 on every later slice, because
        // that stride is 0.
        if (select_form) {
          absl::StrAppend(c, "    src", id, " = ", read, ";\n", "    ",
                          address, " += ", trivial ? "ds" : "ds" + id, ";\n");
          continue;
        }
        const std::string check = GenerateCheck(x, y, z);
        if (!check.empty()) {
          // The conditional form on every GPU: a tap outside the source adds
          // exactly zero, even where the clamped edge holds an Inf.
          absl::StrAppend(c, "    src", id, " = ", check, " ? ", read,
                          " : ucl::Init<", u4, ">(0.0f);\n");
        } else {
          absl::StrAppend(c, "    src", id, " = ", read, ";\n");
        }
        // Only linear addresses move; texture reads take the slice from s, which the loop
        // increments.
        if (linear) absl::StrAppend(c, "    ", address, " += ds;\n");
      }
    }
  }
}

// Rescales each source vector to exp(src - pair.y) * pair.x using the pair read once per x, y
// before the slice loop. The id is built with z = 0, matching the names that read declared.
void ConvCodeGenerator::AppendExponent(std::string* c) const {
  if (!conv_.has_src_exp) return;
  const Vec4<int>& b = kernel_.block_size;
  for (int y = 0; y < b.y; ++y) {
    for (int x = 0; x < b.x; ++x) {
      const std::string id = GenerateIdSpatial(x, y, 0);
      absl::StrAppend(c, "  src", id, " = exp(src", id, " - exp_val", id,
                      ".y) * exp_val", id, ".x;\n");
    }
  }
}

std::string ConvCodeGenerator::GenerateConv() {
  const Vec4<int>& b = kernel_.block_size;
  const Vec3<int>& wg = kernel_.work_group_size;
  const Vec3<int>& order = kernel_.work_group_launch_order;
  const Access access = kernel_.weights_access;
  const bool batch = Has(Axis::BATCH);
  const bool depth = Has(Axis::DEPTH);
  const bool pointers = gpu_info_.SupportsPointersInKernels();
  const bool trivial = conv_.IsTrivialKernelSize();
  const bool groups = conv_.groups_support;
  const DataType summable = GetSummableType();
  const std::string cl4 = ToCLDataType(summable, 4);
  const int work_items = wg.x * wg.y * wg.z;
  // Weight vectors used per slice-loop iteration; with b.w = 2 and 2 source slices per iteration,
  // n = 16. This is the local cache size and the amount the filter position advances each
  // iteration.
  const int n = b.w * kernel_.src_slices_per_iteration * 4;
  const bool local = UsesLocalMemory(access);
  // Pointer type for weights reached through a kernel pointer: __constant for constant-buffer
  // access, __global otherwise.
  const std::string pointer_type = absl::StrCat(
      access == Access::kConstantBuffer ? "__constant" : "__global", " ",
      ToCLDataType(conv_.weights_data_type, 4), "*");

  std::string c;
  // 1 to 3: OpenCL heads.
  if (gpu_info_.IsApiOpenCl() && access == Access::kSubGroupBroadcast) {
    if (gpu_info_.opencl_info.cl_version == 3 ||
        gpu_info_.SupportsExtension("cl_khr_subgroups")) {
      c += "#pragma OPENCL EXTENSION cl_khr_subgroups : enable\n";
    } else if (gpu_info_.SupportsExtension("cl_intel_subgroups")) {
      c += "#pragma OPENCL EXTENSION cl_intel_subgroups : enable\n";
    }
  }
  // The fixed size is baked into the text, so the launch must use exactly wg.
  if (gpu_info_.IsApiOpenCl() && kernel_.fixed_work_group_size) {
    absl::StrAppend(&c, "__attribute__((reqd_work_group_size(", wg.x, ", ",
                    wg.y, ", ", wg.z, ")))\n");
  }
  // The Intel sub-group width can be pinned only when the kernel has a single variant, that is
  // exactly one entry in sub_group_sizes.
  if (gpu_info_.IsApiOpenCl() && gpu_info_.IsIntel() &&
      access == Access::kSubGroupBroadcast &&
      kernel_.sub_group_sizes.size() == 1 &&
      gpu_info_.SupportsExtension("cl_intel_required_subgroup_size")) {
    absl::StrAppend(&c, "__attribute__((intel_reqd_sub_group_size(",
                    kernel_.sub_group_sizes[0], ")))\n");
  }
  c += "MAIN_FUNCTION($0) {\n";

  // 5: work-item indices.
  const bool single_slice_group =
      kernel_.fixed_work_group_size && !kernel_.linear_all &&
      (kernel_.linear_spatial ? wg.y : wg.z) == 1;
  // Rebuilds a global index when the launch order moves an axis: the group id comes from the slot
  // given by Inverse and the size and local id from the axis itself. The global string is used
  // only for the identity order, so slice_index can pass an empty one.
  const auto grid_index = [&](int axis, const std::string& global) {
    if (order[axis] == axis) return global;
    return absl::StrCat("ucl::GetGroupId<", Inverse(axis),
                        ">() * ucl::GetGroupSize<", axis,
                        ">() + ucl::GetLocalId<", axis, ">()");
  };
  // Builds the DST_S line. With one work item per group along the slice axis, the group id alone
  // is the slice index.
  const auto slice_index = [&](int axis) {
    if (order[axis] == axis) {
      return single_slice_group
                 ? absl::StrCat("  int DST_S = ucl::GetGroupId<", axis,
                                ">();\n")
                 : absl::StrCat("  int DST_S = ucl::GetGlobalId<", axis,
                                ">();\n");
    }
    return single_slice_group
               ? absl::StrCat("  int DST_S = ucl::GetGroupId<", Inverse(axis),
                              ">();\n")
               : absl::StrCat("  int DST_S = ", grid_index(axis, ""), ";\n");
  };
  // Everything sits in dimension 0, with batch fastest, then X, Y, Z and slices slowest. With task
  // sizes b = 1, x = 3, y = 2 and no depth, id 7 gives X = 7 % 3 = 1, then 2 gives Y = 0, then 1
  // gives S = 1.
  if (kernel_.linear_all) {
    c += "  int linear_all = ucl::GetGlobalId<0>();\n";
    if (batch) {
      c += "  int B = linear_all % args.task_size_b;\n"
           "  linear_all = linear_all / args.task_size_b;\n";
    }
    c += "  int DST_X = linear_all % args.task_size_x;\n"
         "  linear_all = linear_all / args.task_size_x;\n"
         "  int DST_Y = linear_all % args.task_size_y;\n"
         "  linear_all = linear_all / args.task_size_y;\n";
    if (depth) {
      c += "  int DST_Z = linear_all % args.task_size_z;\n"
           "  linear_all = linear_all / args.task_size_z;\n";
    }
    c += "  int DST_S = linear_all;\n";
  } else if (kernel_.linear_spatial) {
    absl::StrAppend(&c, "  int linear_spatial = ",
                    grid_index(0, "ucl::GetGlobalId<0>()"), ";\n");
    if (batch) {
      c += "  int B = linear_spatial % args.task_size_b;\n"
           "  linear_spatial = linear_spatial / args.task_size_b;\n";
    }
    c += "  int DST_X = linear_spatial % args.task_size_x;\n"
         "  linear_spatial = linear_spatial / args.task_size_x;\n"
         "  int DST_Y = linear_spatial % args.task_size_y;\n"
         "  linear_spatial = linear_spatial / args.task_size_y;\n";
    if (depth) c += "  int DST_Z = linear_spatial;\n";
    c += slice_index(1);
  } else {
    // X and batch share dimension 0, Y and Z share dimension 1 through task_size_y, and slices use
    // dimension 2, the same split GetGridSize uses.
    absl::StrAppend(&c, "  int DST_X = ",
                    grid_index(0, "ucl::GetGlobalId<0>()"), ";\n");
    if (batch) {
      c += "  int B = DST_X % args.task_size_b;\n"
           "  DST_X = DST_X / args.task_size_b;\n";
    }
    const std::string i1 = grid_index(1, "ucl::GetGlobalId<1>()");
    if (depth) {
      absl::StrAppend(&c, "  int linear_id_1 = ", i1, ";\n",
                      "  int DST_Y = linear_id_1 % args.task_size_y;\n",
                      "  int DST_Z = linear_id_1 / args.task_size_y;\n");
    } else {
      absl::StrAppend(&c, "  int DST_Y = ", i1, ";\n");
    }
    c += slice_index(2);
  }

  // 6 to 10.
  if (b.x != 1) absl::StrAppend(&c, "  DST_X *= ", b.x, ";\n");
  // Block indices become the first coordinate of each block; with b.y = 2, index 3 covers rows 6
  // and 7.
  if (b.y != 1) absl::StrAppend(&c, "  DST_Y *= ", b.y, ";\n");
  if (depth && b.z != 1) absl::StrAppend(&c, "  DST_Z *= ", b.z, ";\n");
  if (b.w != 1) absl::StrAppend(&c, "  DST_S *= ", b.w, ";\n");
  // Batch is fixed once through SetBatchRef, so later reads and writes carry no batch coordinate.
  if (batch) {
    c += "  args.src_tensor.SetBatchRef(B);\n"
         "  args.dst_tensor.SetBatchRef(B);\n";
  }
  // When dst_loop_needed is false every work item starts at destination slice 0.
  if (!kernel_.dst_loop_needed) c += "  DST_S = 0;\n";
  c += "  if (DST_S >= args.dst_tensor.Slices()) return;\n";
  // Rounds the run-time channel count up to slices; 10 channels give (10 + 3) / 4 = 3.
  if (conv_.runtime_check.dst_runtime) {
    // A count past the bound tensor would write outside it.
    c += "  int dst_slices_dynamic = min((args.params.Read("
         "args.dst_ch_runtime_index) + 3) / 4, args.dst_tensor.Slices());\n"
         "  if (DST_S >= dst_slices_dynamic) return;\n";
  }
  const std::string condition = BlockCondition();
  // The early return is taken only when no barrier or broadcast needs this work item later.
  if (!DefersReturn(access)) {
    absl::StrAppend(&c, "  if (", condition, ") {\n", "    return;\n",
                    "  }\n");
  }

  // 11: groups and the slice range.
  std::string start = "0";
  std::string end = "args.src_tensor.Slices()";
  std::string slices = "args.src_tensor.Slices()";
  // A group's destination slices map to one run of source slices. With dst_group_size 2 and
  // src_group_size 3, DST_S 5 is group 2 and reads slices 6 to 8. slices then sizes the per-slice
  // weight offset.
  if (groups) {
    c += "      int conv_group_id = DST_S / args.dst_group_size;\n"
         "      int src_start_slice = conv_group_id * args.src_group_size;\n"
         "      int src_end_slice = src_start_slice + args.src_group_size;\n";
    start = "src_start_slice";
    end = "src_end_slice";
    slices = "args.src_group_size";
  }
  // The run-time bound replaces end, including a group's end when groups are on.
  if (conv_.runtime_check.src_runtime) {
    c += "  int src_slices_dynamic = min((args.params.Read("
         "args.src_ch_runtime_index) + 3) / 4, args.src_tensor.Slices());\n";
    end = "src_slices_dynamic";
  }

  // 12, 13.
  if (access == Access::kLocalByThreads) {
    if (kernel_.linear_spatial) {
      c += "  int lid = ucl::GetLocalId<0>();\n";
    } else {
      absl::StrAppend(&c, "  int lid = ucl::GetLocalId<1>() * ", wg.x,
                      " + ucl::GetLocalId<0>();\n");
    }
  } else if (access == Access::kSubGroupBroadcast) {
    c += "  int simd_id = ucl::GetSubGroupLocalId();\n";
  }
  // One zeroed accumulator per block position and destination slice, named r<id>.
  for (int s = 0; s < b.w; ++s) {
    for (int z = 0; z < b.z; ++z) {
      for (int y = 0; y < b.y; ++y) {
        for (int x = 0; x < b.x; ++x) {
          absl::StrAppend(&c, "  AccType r", GenerateIdFull(x, y, z, s),
                          " = ucl::Init<AccType>(0.0f);\n");
        }
      }
    }
  }

  // 14: source coordinates.
  struct AxisText {
    Axis axis;
    int kernel_axis;
    int block;
    const char* name;  // "x"
    const char* dst;   // "DST_X"
    const char* size;  // "Width()"
  };
  // Per-axis text for the coordinate steps; depth is skipped on tensors without that axis.
  const AxisText axes[] = {{Axis::WIDTH, 0, b.x, "x", "DST_X", "Width()"},
                           {Axis::HEIGHT, 1, b.y, "y", "DST_Y", "Height()"},
                           {Axis::DEPTH, 2, b.z, "z", "DST_Z", "Depth()"}};
  for (const AxisText& a : axes) {
    if (a.axis == Axis::DEPTH && !depth) continue;
    // On a trivial axis the coordinate is the destination one, clamped when the source cannot be
    // read past its border; the writes are guarded later. Otherwise it is (DST + i) * stride plus
    // padding_x, which InitArgs stores negated. Stride 2 and padding 1 give (4 + 1) * 2 - 1 = 9
    // for DST_X 4, i 1.
    for (int i = 0; i < a.block; ++i) {
      if (conv_.IsTrivialAxis(a.kernel_axis)) {
        absl::StrAppend(&c, "  int ", a.name, "c", i, " = ", a.dst, " + ", i,
                        ";\n");
        if (!src_.CanReadOutOfBorder(a.axis, gpu_info_)) {
          absl::StrAppend(&c, "  ", a.name, "c", i, " = clamp(", a.name, "c",
                          i, ", 0, args.src_tensor.", a.size, " - 1);\n");
        }
      } else {
        absl::StrAppend(&c, "  int ", a.name, "c", i, " = (", a.dst, " + ", i,
                        ") * args.stride_", a.name, " + args.padding_", a.name,
                        ";\n");
      }
    }
  }

  // 15, 16: weights storage and start.
  if (local) {
    absl::StrAppend(&c, "  __local ", cl4, " weights_cache[", n, "];\n");
  } else if (access != Access::kFourTextures && pointers) {
    absl::StrAppend(&c, "    ", pointer_type, " weights_cache;\n");
  } else if (!trivial) {
    c += "  int filter_offset = 0;\n";
  }
  // Each destination slice owns 4 vectors per source slice and window tap; DST_S 2 with 8 slices
  // and a 3x3 kernel starts at 2 * 4 * 8 * 9 = 576. Height-dependent weights are indexed by DST_S
  // and DST_Y instead.
  if (access != Access::kFourTextures) {
    std::string offset;
    if (conv_.different_weights_for_height) {
      offset = absl::StrCat(
          "(DST_S * args.src_tensor.Height() + DST_Y * ", b.w,
          ") * 4 * args.src_tensor.Slices()");
    } else {
      offset = absl::StrCat("DST_S * 4 * ", slices);
      if (!conv_.IsTrivialAxis(0)) offset += " * args.kernel_size_x";
      if (!conv_.IsTrivialAxis(1)) offset += " * args.kernel_size_y";
      if (depth && !conv_.IsTrivialAxis(2)) offset += " * args.kernel_size_z";
    }
    if (pointers) {
      absl::StrAppend(&c, "  ", pointer_type,
                      " filters_loc = args.weights.GetPtr() + ", offset, ";\n");
    } else {
      absl::StrAppend(&c, "  int filters_offset = ", offset, ";\n");
    }
  }

  // 17: kernel-window loops, z outermost.
  int loops = 0;
  // Window loops are opened z first, and all of them stay open around the slice loop until the
  // closing step. loops counts them so that step emits that many braces.
  for (int a = 2; a >= 0; --a) {
    const AxisText& t = axes[a];
    if (t.axis == Axis::DEPTH && !depth) continue;
    if (conv_.IsTrivialAxis(t.kernel_axis)) continue;
    ++loops;
    absl::StrAppend(&c, "  for (int k", t.name, " = 0; k", t.name,
                    " < args.kernel_size_", t.name, "; ++k", t.name, ") {\n");
    // Tap coordinate is k * dilation + base; dilation 2, k 1 and base -1 give 1. Where zero
    // clamping is absent an in_ flag records whether the tap is inside, and the coordinate is
    // clamped for the read when border reads are not allowed.
    for (int i = 0; i < t.block; ++i) {
      const std::string name = absl::StrCat(t.name, "ck", i);
      absl::StrAppend(&c, "  int ", name, " = k", t.name, " * args.dilation_",
                      t.name, " + ", t.name, "c", i, ";\n");
      if (!src_.SupportsZeroClamp(t.axis, gpu_info_)) {
        absl::StrAppend(&c, "  bool in_", t.name, i, " = ", name, " >= 0 && ",
                        name, " < args.src_tensor.", t.size, ";\n");
        if (!src_.CanReadOutOfBorder(t.axis, gpu_info_)) {
          absl::StrAppend(&c, "  ", name, " = clamp(", name,
                          ", 0, args.src_tensor.", t.size, " - 1);\n");
        }
      }
    }
  }

  // 18: addresses of a linear source.
  if (src_.IsLinear()) {
    const bool select_form =
        src_.ReturnsZeroForNegOneRead(gpu_info_) && !trivial;
    for (int z = 0; z < b.z; ++z) {
      for (int y = 0; y < b.y; ++y) {
        for (int x = 0; x < b.x; ++x) {
          const std::string id = GenerateIdSpatial(x, y, z);
          absl::StrAppend(&c, "  int addr", id,
                          " = args.src_tensor.GetAddress(", Xc(x), ", ", Yc(y),
                          depth ? ", " + Zc(z) : "", ", ", start, ");\n");
          if (select_form) {
            const std::string check = GenerateCheck(x, y, z);
            absl::StrAppend(&c, "  addr", id, " = select(-1, addr", id, ", (",
                            check, "));\n", "  int ds", id,
                            " = select(0, args.src_tensor.SliceStride(), (",
                            check, "));\n");
          }
        }
      }
    }
    if (!select_form) c += "  int ds = args.src_tensor.SliceStride();\n";
  }

  // 19: exponent pairs.
  if (conv_.has_src_exp) {
    for (int y = 0; y < b.y; ++y) {
      for (int x = 0; x < b.x; ++x) {
        absl::StrAppend(&c, "  ScalarType2 exp_val", GenerateIdSpatial(x, y, 0),
                        " = args.src_exp.Read(", Xc(x), ", ", Yc(y),
                        ", 0).xy;\n");
      }
    }
  }

  // 20, 21: the slice loop, once per sub-group size.
  absl::StrAppend(&c, "  int s = ", start, ";\n");
  const std::vector<int>& sizes = kernel_.sub_group_sizes;
  // One copy of the slice loop per sub-group width. Each copy is chosen at run time with == for
  // every size but the last, which uses >=. Sizes {8, 16} give "== 8u" and then ">= 16u"; a single
  // size needs no test.
  for (size_t gi = 0; gi < sizes.size(); ++gi) {
    const int g = sizes[gi];
    if (sizes.size() > 1) {
      absl::StrAppend(&c, "  if (ucl::GetSubGroupSize() ",
                      gi + 1 < sizes.size() ? "==" : ">=", " ", g, "u) {\n");
    }
    // A do-while, so the body runs at least once even if start already equals end.
    if (kernel_.src_loop_needed) c += "  do {\n";
    for (int z = 0; z < b.z; ++z) {
      for (int y = 0; y < b.y; ++y) {
        for (int x = 0; x < b.x; ++x) {
          absl::StrAppend(&c, "    ", cl4, " src", GenerateIdSpatial(x, y, z),
                          ";\n");
        }
      }
    }
    // The first barrier keeps a work item from overwriting cache entries another item still reads
    // from the previous iteration. A Metal wave-32 group of 32 items only syncs its sub-group.
    if (access == Access::kLocalByThreads) {
      if (work_items == 32 && gpu_info_.IsApiMetal() &&
          gpu_info_.IsWaveSizeEqualTo32()) {
        c += "    ucl::SyncThreads<SubGroup, None>();\n";
      } else {
        absl::StrAppend(&c, "    ", Barrier(), ";\n");
      }
      c += ConvGeneric::GenerateUploadByThreads(
          "weights_cache", pointers ? "filters_loc" : "args.weights", pointers,
          pointers ? "" : "filters_offset", ToUclDataType(summable, 4), "lid",
          work_items, n);
    } else if (access == Access::kSubGroupBroadcast) {
      // Each lane loads one weight vector per register, n in all. n = 20 with g = 16 gives simd_w0
      // from every lane and simd_w1 only in lanes 0 to 3. Only those lanes are broadcast from,
      // since k % g < 4 for k 16 to 19.
      const std::string reader =
          pointers ? "filters_loc[" : "args.weights.Read(filters_offset + ";
      const std::string closing = pointers ? "]" : ")";
      const int q = n / g;
      const int r = n % g;
      for (int k = 0; k < q; ++k) {
        absl::StrAppend(&c, "    Type simd_w", k, " = ", reader, "simd_id + ",
                        k * g, closing, ";\n");
      }
      if (r > 0) {
        absl::StrAppend(&c, "    Type simd_w", q, ";\n", "    if (simd_id < ", r,
                        ") {\n", "      simd_w", q, " = ", reader, "simd_id + ",
                        q * g, closing, ";\n", "    }\n");
      }
    } else if (access == Access::kFourTextures) {
      // Texture t holds component t of each weight; column DST_S + s selects the destination
      // slice, and row selects the source slice or window tap.
      for (int s = 0; s < b.w; ++s) {
        std::string row;
        if (conv_.different_weights_for_height) {
          // The kernel's source slice, not the destination one.
          row = "DST_Y * args.src_tensor.Slices() + s";
        } else if (!trivial) {
          row = "filter_offset";
        } else if (groups) {
          row = "s - src_start_slice";
        } else {
          row = "s";
        }
        for (int t = 0; t < 4; ++t) {
          absl::StrAppend(&c, "      Type f", 4 * s + t, " = args.weights", t,
                          ".Read(DST_S + ", s, ", ", row, ");\n");
        }
        c += "  ";
      }
      if (!trivial) c += "    filter_offset++;\n";
    } else if (pointers && (access == Access::kGlobalBuffer ||
                            access == Access::kConstantBuffer)) {
      // The pointer is re-aimed each iteration, and the reads index weights_cache from it.
      c += "    weights_cache = filters_loc;\n";
    } else if (access == Access::kLocalAsyncCopy) {
      // The barrier keeps the copy from overwriting weights a work item
      // still reads; the wait and the barrier after it make the whole copy
      // visible before the multiply-accumulates.
      absl::StrAppend(&c, "    ", Barrier(), ";\n",
                      "    event_t weights_copy = async_work_group_copy("
                      "weights_cache, filters_loc, ",
                      n, ", 0);\n",
                      "    wait_group_events(1, &weights_copy);\n", "    ",
                      Barrier(), ";\n");
    }
    // Source reads come before the second local-by-threads barrier so they can overlap the upload;
    // that barrier makes the whole cache visible before the multiply-accumulates.
    AppendSourceReads(&c);
    AppendExponent(&c);
    c += "    s += 1;\n";
    if (access == Access::kLocalByThreads) {
      absl::StrAppend(&c, "    ", Barrier(), ";\n");
    }
    c += GenerateConvCore(0, local, g);
    // Further source slices of the same iteration use later cache entries; with b.w = 2, slice i =
    // 1 starts at offset 8.
    for (int i = 1; i < kernel_.src_slices_per_iteration; ++i) {
      AppendSourceReads(&c);
      AppendExponent(&c);
      c += GenerateConvCore(b.w * i * 4, local, g);
      c += "    s += 1;\n";
    }
    // Advances by n, the vectors just consumed, so the next iteration's position lines up with the
    // next cache fill.
    if (access != Access::kFourTextures) {
      absl::StrAppend(&c, pointers ? "    filters_loc += " : "    filters_offset += ",
                      n, ";\n");
    }
    if (kernel_.src_loop_needed) absl::StrAppend(&c, "  } while (s < ", end, ");\n");
    if (sizes.size() > 1) c += "  }\n";
  }

  // 22: close the window loops, then the deferred return.
  for (int i = 0; i < loops; ++i) c += "  };\n";
  // Deferred until every work item has taken part in all barriers and broadcasts.
  if (DefersReturn(access)) {
    absl::StrAppend(&c, "  if (", condition, ") {\n", "    return;\n",
                    "  }\n");
  }

  // 23 to 26: bias and writes.
  for (int s = 0; s < b.w; ++s) {
    // Later slices of the block are also out of range, so the return ends the work item.
    absl::StrAppend(&c, "  if (DST_S + ", s,
                    " >= args.dst_tensor.Slices()) return;\n", "  {\n",
                    "    Type bias_val = ucl::Init<Type>(0.0f);\n");
    if (conv_.has_bias) {
      absl::StrAppend(&c, "    bias_val = args.biases.Read(DST_S + ", s, ");\n");
    } else {
      // Never taken; it keeps the source bound in every kernel. As many
      // coordinates as the source has.
      absl::StrAppend(&c, "    if (DST_S < 0) {\n",
                      "      bias_val = args.src_tensor.Read(0, 0, ",
                      depth ? "0, " : "", "0);\n", "    }\n");
    }
    for (int z = 0; z < b.z; ++z) {
      for (int y = 0; y < b.y; ++y) {
        for (int x = 0; x < b.x; ++x) {
          std::string guard;
          // The block's first element was checked earlier, so only offsets above 0 add a bound; x
          // = 1, y = 0 gives "DST_X + 1 < args.dst_tensor.Width()".
          const auto term = [&](bool use, const char* dst, int i,
                                const char* size) {
            if (!use || i == 0) return;
            if (!guard.empty()) guard += " && ";
            absl::StrAppend(&guard, dst, " + ", i, " < args.dst_tensor.", size);
          };
          term(Has(Axis::WIDTH), "DST_X", x, "Width()");
          term(Has(Axis::HEIGHT), "DST_Y", y, "Height()");
          term(depth, "DST_Z", z, "Depth()");
          absl::StrAppend(&c, guard.empty() ? "  {\n" : "  if (" + guard + ") {\n",
                          "    Type res = ucl::Convert<Type>(r",
                          GenerateIdFull(x, y, z, s), ");\n",
                          "    res += bias_val;\n",
                          "    args.dst_tensor.Write(res, DST_X + ", x,
                          ", DST_Y + ", y,
                          depth ? absl::StrCat(", DST_Z + ", z) : "",
                          ", DST_S + ", s, ");\n", "  }\n");
        }
      }
    }
    c += "  }\n";
  }
  c += "}\n";

  // 27: one pass, so that ScalarType and AccType are never taken through
  // their ending "Type".
  const DataType type = definition_.GetDataType();
  // Only F16 precision accumulates in half; F32 and F32_F16 accumulate in float.
  const DataType acc = conv_.precision == CalculationsPrecision::F16
                           ? DataType::FLOAT16
                           : DataType::FLOAT32;
  return ReplaceAllInOnePass(c, {{"ScalarType", ToUclDataType(type, 1)},
                                 {"AccType", ToUclDataType(acc, 4)},
                                 {"Type", ToUclDataType(type, 4)}});
}

}  // namespace

// Spreads copies over the work items. Each item copies q entries spaced work_items apart, and
// items below r copy one more. With 40 elements and 32 items, q = 1 and r = 8, so item 5 copies
// entries 5 and 37. Values are converted to type_name.
std::string ConvGeneric::GenerateUploadByThreads(
    const std::string& local_name, const std::string& global_name,
    bool pointer_access, const std::string& offset_name,
    const std::string& type_name, const std::string& index_name,
    int work_items, int elements) {
  const int q = elements / work_items;
  const int r = elements % work_items;
  std::string prefix = global_name + (pointer_access ? "[" : ".Read(");
  if (!offset_name.empty()) prefix += offset_name + " + ";
  const std::string closing = pointer_access ? "]" : ")";
  std::string c;
  for (int k = 0; k < q; ++k) {
    absl::StrAppend(&c, "    ", local_name, "[", index_name, " + ",
                    k * work_items, "] = ucl::Convert<", type_name, ">(",
                    prefix, index_name, " + ", k * work_items, closing, ");\n");
  }
  if (r > 0) {
    absl::StrAppend(&c, "    if (", index_name, " < ", r, ") {\n", "      ",
                    local_name, "[", index_name, " + ", q * work_items,
                    "] = ucl::Convert<", type_name, ">(", prefix, index_name,
                    " + ", q * work_items, closing, ");\n", "    }\n");
  }
  return c;
}

// Runs a fresh generator over the given parameters.
std::string ConvGeneric::GenerateConv(const GpuInfo& gpu_info,
                                      const OperationDef& definition,
                                      const ConvParams& conv,
                                      const KernelParams& kernel) {
  return ConvCodeGenerator(gpu_info, definition, conv, kernel).GenerateConv();
}

// Zeroed sizes mark kernel parameters not yet chosen; the matrix-multiplication and Winograd
// factories fill them through GuessBestParams.
ConvGeneric::ConvGeneric() {
  kernel_params_.block_size = Vec4<int>(0, 0, 0, 0);
  kernel_params_.work_group_size = Vec3<int>(0, 0, 0);
  kernel_params_.work_group_launch_order = Vec3<int>(0, 0, 0);
}

namespace {

// Maps 2D attributes onto the 4-wide parameters, with z and the fourth component at stride, size
// and dilation 1 and padding 0.
void SetConvolutionAxes(const Convolution2DAttributes& attr,
                        const OHWI& weights_shape,
                        ConvGenericConvParams* conv) {
  conv->stride = Vec4<int>(attr.strides.w, attr.strides.h, 1, 1);
  conv->padding = Vec4<int>(attr.padding.prepended.w,
                            attr.padding.prepended.h, 0, 0);
  conv->padding_end =
      Vec4<int>(attr.padding.appended.w, attr.padding.appended.h, 0, 0);
  conv->kernel_size = Vec4<int>(weights_shape.w, weights_shape.h, 1, 1);
  conv->dilation = Vec4<int>(attr.dilations.w, attr.dilations.h, 1, 1);
}

// The weights type follows the calculation precision.
void SetPrecision(const OperationDef& definition,
                  ConvGenericConvParams* conv) {
  conv->weights_data_type = DeduceDataTypeFromPrecision(definition.precision);
  conv->precision = definition.precision;
}

}  // namespace

ConvGeneric::ConvGeneric(const OperationDef& definition,
                         const Convolution2DAttributes& attr,
                         const GpuInfo& gpu_info, const BHWC* dst_shape)
    : ConvGeneric(definition, attr, attr.weights.shape, gpu_info, dst_shape) {
  // A block of destination slices must not cross a group, because the group is derived from DST_S.
  // b.w is kept when it divides q, becomes 2 when it was 4 and q is even, and otherwise 1. 48
  // outputs in 2 groups give q = 6, and b.w 4 becomes 2.
  if (attr.groups != 1 && attr.groups > 0) {
    conv_params_.groups_support = true;
    const int dst_slices = CeilDiv(attr.weights.shape.o, 4);
    const int q = dst_slices / attr.groups;
    int& s = kernel_params_.block_size.w;
    if (q % s != 0) s = s == 4 && q % 2 == 0 ? 2 : 1;
    args_.AddInt("src_group_size", CeilDiv(attr.weights.shape.i, 4));
    args_.AddInt("dst_group_size", q);
  }
}

// Takes the weights shape separately so callers without uploaded weights can still size the
// kernel.
ConvGeneric::ConvGeneric(const OperationDef& definition,
                         const Convolution2DAttributes& attr,
                         const OHWI& weights_shape, const GpuInfo& gpu_info,
                         const BHWC* dst_shape) {
  SetConvolutionAxes(attr, weights_shape, &conv_params_);
  SetPrecision(definition, &conv_params_);
  kernel_params_ = GuessBestParams(
      gpu_info, definition, CeilDiv(weights_shape.i, 4),
      CeilDiv(weights_shape.o, 4), conv_params_, dst_shape);
}

// Sets no window parameters, so the trivial-axis defaults of conv_params_ apply.
ConvGeneric::ConvGeneric(const OperationDef& definition,
                         const FullyConnectedAttributes& attr,
                         const GpuInfo& gpu_info, const BHWC* dst_shape) {
  SetPrecision(definition, &conv_params_);
  kernel_params_ = GuessBestParams(
      gpu_info, definition, CeilDiv(attr.weights.shape.i, 4),
      CeilDiv(attr.weights.shape.o, 4), conv_params_, dst_shape);
}

// Adds stride, negated padding, size and dilation only for non-trivial axes the source has,
// matching the names the text uses. Task sizes start at 0 and are set in BindArguments.
void ConvGeneric::InitArgs(const OperationDef& definition) {
  const bool depth = definition.src_tensors[0].HasAxis(Axis::DEPTH);
  const char* names[] = {"x", "y", "z"};
  const int strides[] = {conv_params_.stride.x, conv_params_.stride.y,
                         conv_params_.stride.z};
  const int paddings[] = {conv_params_.padding.x, conv_params_.padding.y,
                          conv_params_.padding.z};
  const int kernels[] = {conv_params_.kernel_size.x,
                         conv_params_.kernel_size.y,
                         conv_params_.kernel_size.z};
  const int dilations[] = {conv_params_.dilation.x, conv_params_.dilation.y,
                           conv_params_.dilation.z};
  for (int a = 0; a < 3; ++a) {
    if (conv_params_.IsTrivialAxis(a) || (a == 2 && !depth)) continue;
    args_.AddInt(absl::StrCat("stride_", names[a]), strides[a]);
    args_.AddInt(absl::StrCat("padding_", names[a]), -paddings[a]);
    args_.AddInt(absl::StrCat("kernel_size_", names[a]), kernels[a]);
    args_.AddInt(absl::StrCat("dilation_", names[a]), dilations[a]);
  }
  args_.AddInt("task_size_b", 0);
  args_.AddInt("task_size_x", 0);
  args_.AddInt("task_size_y", 0);
  args_.AddInt("task_size_z", 0);
}

// Everything the text reads, including run-time checks, exponent and bias flags, must be set
// before this call. The grid dimension is lowered for the linear modes and left as is otherwise.
void ConvGeneric::GenerateCode(const OperationDef& definition,
                               const GpuInfo& gpu_info) {
  work_group_size_ = kernel_params_.work_group_size;
  launch_order_ = kernel_params_.work_group_launch_order;
  if (kernel_params_.linear_all) {
    grid_dimension_ = 1;
  } else if (kernel_params_.linear_spatial) {
    grid_dimension_ = 2;
  }
  InitArgs(definition);
  AddSrcTensor("src_tensor", definition.src_tensors[0]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  code_ = GenerateConv(gpu_info, definition, conv_params_, kernel_params_);
}

// Task sizes are blocks per axis; width 10 with b.x 4 gives 3.
absl::Status ConvGeneric::BindArguments(ArgumentsBinder* args) {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return absl::FailedPreconditionError(
        "The convolution has no destination bound");
  }
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  // Zero means no counts were recorded, as for run-time weights, and the check is skipped.
  // Otherwise weights for 8 input channels, or 2 slices, reject a source with 3 slices.
  if (weights_dst_slices_ != 0) {
    const GpuSpatialTensor* src =
        src_tensors_.empty() ? nullptr : src_tensors_[0];
    if (src == nullptr) {
      return absl::FailedPreconditionError(
          "The convolution has no source bound");
    }
    if (src->Slices() != weights_src_slices_ ||
        dst.Slices() != weights_dst_slices_) {
      return absl::FailedPreconditionError(absl::StrCat(
          "The convolution weights take ", weights_src_slices_,
          " source and give ", weights_dst_slices_,
          " destination slices; the bound tensors have ", src->Slices(),
          " and ", dst.Slices()));
    }
  }
  const Vec4<int>& b = kernel_params_.block_size;
  RETURN_IF_ERROR(args->SetInt("task_size_b", dst.Batch()));
  RETURN_IF_ERROR(args->SetInt("task_size_x", CeilDiv(dst.Width(), b.x)));
  RETURN_IF_ERROR(args->SetInt("task_size_y", CeilDiv(dst.Height(), b.y)));
  RETURN_IF_ERROR(args->SetInt("task_size_z", CeilDiv(dst.Depth(), b.z)));
  return absl::OkStatus();
}

Vec3<int> ConvGeneric::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  const Vec4<int>& b = kernel_params_.block_size;
  const int64_t w = CeilDiv(dst.Width(), b.x);
  const int64_t h = CeilDiv(dst.Height(), b.y);
  const int64_t d = CeilDiv(dst.Depth(), b.z);
  const int64_t s = CeilDiv(dst.Slices(), b.w);
  const int64_t batch = dst.Batch();
  if (kernel_params_.linear_all) {
    return Vec3<int>(ClampToInt(batch * w * h * d * s), 1, 1);
  }
  if (kernel_params_.linear_spatial) {
    return Vec3<int>(ClampToInt(w * batch * h * d), ClampToInt(s), 1);
  }
  return Vec3<int>(ClampToInt(w * batch), ClampToInt(h * d), ClampToInt(s));
}

void ConvGeneric::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  // The text bakes in the group size through n, lid and the required-size attribute, so these
  // kernels offer only their own group.
  if (UsesLocalMemory(kernel_params_.weights_access) ||
      kernel_params_.fixed_work_group_size) {
    work_groups->push_back(work_group_size_);
    return;
  }
  GetPossibleWorkGroupsConv(tuning_type, gpu_info, kernel_info, grid_size_,
                            work_groups);
}

// The output group equals b.w so the relaid weights group destination slices as one work item
// consumes them.
WeightsDescription ConvGeneric::GetWeightsDescription() const {
  WeightsDescription desc;
  desc.type = conv_params_.weights_data_type;
  desc.layout = kernel_params_.weights_layout;
  desc.output_group_size = kernel_params_.block_size.w;
  return desc;
}

// A constant buffer is requested only for constant-buffer access. On GLSL the limit is Vulkan's
// reported uniform range or the 16 KiB default when that is 0 or the API is not Vulkan. 20000
// bytes exceed 16384 and fall back to GLOBAL.
MemoryType ConvGeneric::WeightsMemoryType(const GpuInfo& gpu_info,
                                          int64_t bytes) const {
  if (kernel_params_.weights_access != Access::kConstantBuffer) {
    return MemoryType::GLOBAL;
  }
  if (gpu_info.IsGlsl()) {
    // A uniform block past the interface's range would not bind.
    uint64_t range = gpu_info.IsApiVulkan()
                         ? gpu_info.vulkan_info.max_uniform_buffer_range
                         : 0;
    if (range == 0) range = kDefaultUniformRange;
    if (static_cast<uint64_t>(bytes) > range) return MemoryType::GLOBAL;
  }
  return MemoryType::CONSTANT;
}

// Relays the float weights into the chosen layout. Non-linear layouts go to AddWeightsObjects, and
// linear ones become one "weights" buffer of 4-element vectors.
absl::Status ConvGeneric::UploadWeights(
    const GpuInfo& gpu_info, const Tensor<OHWI, DataType::FLOAT32>& weights) {
  const WeightsDescription desc = GetWeightsDescription();
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, RelayWeights(weights, desc));
  if (!desc.IsLinearLayout()) {
    return AddWeightsObjects(gpu_info, desc, weights.shape, std::move(bytes),
                             &args_);
  }
  auto buffer = std::make_unique<BufferDescriptor>();
  buffer->element_type = desc.type;
  buffer->element_size = 4;
  buffer->memory_type =
      WeightsMemoryType(gpu_info, static_cast<int64_t>(bytes.size()));
  buffer->size = static_cast<int>(bytes.size());
  buffer->data = std::move(bytes);
  args_.AddObject("weights", std::move(buffer));
  return absl::OkStatus();
}

// Transforms the weights for the tile size t before the ordinary upload.
absl::Status ConvGeneric::UploadWeightsForWinograd3x3(
    const GpuInfo& gpu_info, const Tensor<OHWI, DataType::FLOAT32>& weights,
    int t) {
  Tensor<OHWI, DataType::FLOAT32> transformed;
  RETURN_IF_ERROR(
      RearrangeWeightsToWinograd3x3TileNxN(weights, &transformed, t));
  return UploadWeights(gpu_info, transformed);
}

// A float weights type is reused for the bias; any other falls back to the precision's type. The
// bias is padded to length.
void ConvGeneric::UploadBias(const GpuInfo& gpu_info,
                             const Tensor<Linear, DataType::FLOAT32>& bias,
                             int length) {
  const DataType w = conv_params_.weights_data_type;
  const DataType type = w == DataType::FLOAT16 || w == DataType::FLOAT32
                            ? w
                            : DeduceDataTypeFromPrecision(conv_params_.precision);
  args_.AddObject("biases",
                  std::make_unique<TensorDescriptor>(
                      CreateConstantLinearTensorDescriptor(
                          gpu_info, type, PaddedBias(bias, length))));
}

// Declares where run-time weights will be bound. The two grouped linear layouts use one buffer,
// and any other layout uses four 2D textures, weights0 to weights3, which the four-texture reads
// address.
void ConvGeneric::AddRuntimeWeightsDef(const GpuInfo& gpu_info) {
  const DataType type = conv_params_.weights_data_type;
  const WeightsLayout layout = kernel_params_.weights_layout;
  if (layout == WeightsLayout::kOSpatialIOGroupI4O4 ||
      layout == WeightsLayout::kOSpatialIOGroupO4I4) {
    BufferDescriptor buffer;
    buffer.element_type = type;
    buffer.element_size = 4;
    // The size is not known here: a constant buffer only where the
    // interface has no uniform-range limit to break.
    buffer.memory_type =
        kernel_params_.weights_access == Access::kConstantBuffer &&
                !gpu_info.IsGlsl()
            ? MemoryType::CONSTANT
            : MemoryType::GLOBAL;
    AddSrcBuffer("weights", buffer);
    return;
  }
  for (int t = 0; t < 4; ++t) {
    AddSrcTensor(absl::StrCat("weights", t),
                 TensorDescriptor(type, TensorStorageType::TEXTURE_2D,
                                  Layout::HW));
  }
}

namespace {

// The generator and GenerateCode index src_tensors[0] and dst_tensors[0], which this check ensures
// exist.
absl::Status CheckDefinition(const OperationDef& definition) {
  if (definition.src_tensors.empty() || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "A convolution takes a source and a destination");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<ConvGeneric> CreateConvGeneric(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, const BHWC* dst_shape) {
  RETURN_IF_ERROR(CheckDefinition(definition));
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  const OHWI& w = attr.weights.shape;
  if (attr.strides.h < 1 || attr.strides.w < 1 || attr.dilations.h < 1 ||
      attr.dilations.w < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "A convolution needs positive strides and dilations; it has strides ",
        attr.strides.h, "x", attr.strides.w, " and dilations ",
        attr.dilations.h, "x", attr.dilations.w));
  }
  if (attr.groups < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("A convolution of ", attr.groups, " groups"));
  }
  // Output channels must split evenly, and each group's input and output channels must fill whole
  // slices. Two groups with 4 inputs and 16 outputs pass; 12 outputs give 6 per group and fail.
  if (attr.groups > 1) {
    if (w.o % attr.groups != 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("The ", w.o, " output channels do not divide into ",
                       attr.groups, " groups"));
    }
    // A group that straddles slices would read another group's channels.
    if (w.i % 4 != 0 || (w.o / attr.groups) % 4 != 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "A grouped convolution needs multiples of 4 channels per group; "
          "it has ",
          w.i, " input and ", w.o / attr.groups, " output channels per group"));
    }
  }
  // Order matters: code first, then weights, bias and the slice counts BindArguments checks. The
  // source count spans all groups, so CeilDiv(w.i, 4) * groups.
  ConvGeneric op(definition, attr, gpu_info, dst_shape);
  op.GenerateCode(definition, gpu_info);
  RETURN_IF_ERROR(op.UploadWeights(gpu_info, attr.weights));
  op.UploadBias(gpu_info, attr.bias, w.o);
  op.weights_src_slices_ = CeilDiv(w.i, 4) * attr.groups;
  op.weights_dst_slices_ = CeilDiv(w.o, 4);
  return op;
}

absl::StatusOr<ConvGeneric> CreateConvGeneric(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const FullyConnectedAttributes& attr, const BHWC* dst_shape) {
  RETURN_IF_ERROR(CheckDefinition(definition));
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  // A fully connected layer is a convolution with a single 1x1 tap.
  if (attr.weights.shape.h != 1 || attr.weights.shape.w != 1) {
    return absl::InvalidArgumentError(
        "Fully connected weights have one kernel position");
  }
  ConvGeneric op(definition, attr, gpu_info, dst_shape);
  op.GenerateCode(definition, gpu_info);
  RETURN_IF_ERROR(op.UploadWeights(gpu_info, attr.weights));
  op.UploadBias(gpu_info, attr.bias, attr.weights.shape.o);
  op.weights_src_slices_ = CeilDiv(attr.weights.shape.i, 4);
  op.weights_dst_slices_ = CeilDiv(attr.weights.shape.o, 4);
  return op;
}

absl::StatusOr<ConvGeneric> CreateConvGenericExternalWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, const TensorDescriptor* bias,
    const BHWC* dst_shape, const TensorDescriptor* src_exp,
    bool matrix_multiplication, const ConvRuntimeCheckDesc& runtime_check) {
  RETURN_IF_ERROR(CheckDefinition(definition));
  const OHWI& w = attr.weights.shape;
  if (w.o < 1 || w.h < 1 || w.w < 1 || w.i < 1) {
    return absl::InvalidArgumentError(
        "Run-time weights need a shape of positive dimensions");
  }
  ConvGeneric op(definition, attr, w, gpu_info, dst_shape);
  // A matrix multiplication discards the window set-up and indexes weights by destination row, as
  // different_weights_for_height selects.
  if (matrix_multiplication) {
    op = ConvGeneric();
    SetPrecision(definition, &op.conv_params_);
    op.conv_params_.different_weights_for_height = true;
    op.kernel_params_ =
        GuessBestParams(gpu_info, definition, CeilDiv(w.i, 4),
                        CeilDiv(w.o, 4), op.conv_params_, dst_shape);
  }
  // These flags change the text, so they are set before GenerateCode; weight slice counts stay 0,
  // so BindArguments skips its check.
  op.conv_params_.runtime_check = runtime_check;
  op.conv_params_.has_src_exp = src_exp != nullptr;
  op.conv_params_.has_bias = bias != nullptr;
  op.GenerateCode(definition, gpu_info);
  op.AddRuntimeWeightsDef(gpu_info);
  if (bias != nullptr) op.AddSrcTensor("biases", *bias);
  if (src_exp != nullptr) op.AddSrcTensor("src_exp", *src_exp);
  // The run-time channel counts are read from an int32 params buffer at the given indices.
  if (runtime_check.src_runtime || runtime_check.dst_runtime) {
    op.args_.AddInt("src_ch_runtime_index", runtime_check.src_index);
    op.args_.AddInt("dst_ch_runtime_index", runtime_check.dst_index);
    BufferDescriptor params;
    params.element_type = DataType::INT32;
    params.element_size = 1;
    op.AddSrcBuffer("params", params);
  }
  return op;
}

absl::StatusOr<ConvGeneric> CreateConvGenericWinograd3x3(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, int t, const BHWC* dst_shape) {
  RETURN_IF_ERROR(CheckDefinition(definition));
  RETURN_IF_ERROR(CheckWinogradTileSize(t));
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  if (!IsSuitableForWinograd3x3(attr)) {
    return absl::InvalidArgumentError(
        "The Winograd matrix step takes a 3x3 convolution of stride 1, "
        "dilation 1 and one group");
  }
  const OHWI& w = attr.weights.shape;
  // The matrix step has no window and no bias, and its weights are indexed by row through
  // different_weights_for_height.
  ConvGeneric op;
  SetPrecision(definition, &op.conv_params_);
  op.conv_params_.different_weights_for_height = true;
  op.conv_params_.has_bias = false;
  op.kernel_params_ =
      GuessBestParams(gpu_info, definition, CeilDiv(w.i, 4), CeilDiv(w.o, 4),
                      op.conv_params_, dst_shape);
  op.GenerateCode(definition, gpu_info);
  RETURN_IF_ERROR(op.UploadWeightsForWinograd3x3(gpu_info, attr.weights, t));
  op.weights_src_slices_ = CeilDiv(w.i, 4);
  op.weights_dst_slices_ = CeilDiv(w.o, 4);
  return op;
}

}  // namespace sorvane
