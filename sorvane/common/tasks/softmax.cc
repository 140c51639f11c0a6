/*
 * Generates two softmax kernels over the channel axis. Softmax runs one work item per pixel; when
 * the source has many slices, it instead spreads each pixel's slices over the group's Z dimension
 * and merges partial results through local memory. Softmax1x1 gives each pixel a whole work group
 * along X and reduces in a tree. Both keep a running (sum, maximum) pair in one pass, rescaling
 * the sum whenever the maximum rises, then write exp(value - maximum) / sum in a second pass.
 * EXP_FUNC is replaced last by the API's exponential, and UseGeneralSoftmax picks the class.
 */
#include "sorvane/common/tasks/softmax.h"

#include <algorithm>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/util.h"

namespace sorvane {
namespace {

// Ceiling division for positive d: 10 channels give SoftmaxCeilDiv(10, 4) = 3 slices.
int SoftmaxCeilDiv(int n, int d) { return (n + d - 1) / d; }

constexpr char kSync[] = "ucl::SyncThreads<WorkGroup, Local>();";

// The channel count in the text, with the run-time check's arguments.
std::string ChannelsText(const SoftmaxRuntimeCheckDesc& check,
                         GPUOperation* op) {
  // Without the run-time check, no argument or buffer is added and the count is the source's own.
  if (!check.check_runtime) return "args.src_tensor.Channels()";
  op->args_.AddInt("ch_runtime_index", check.index);
  BufferDescriptor params;
  params.element_type = DataType::INT32;
  params.element_size = 1;
  op->AddSrcBuffer("params", params);
  // A count past the source's would read beyond it; none would divide by
  // zero.
  return "clamp(args.params.Read(args.ch_runtime_index), 1, "
         "args.src_tensor.Channels())";
}

// "channels" must be declared; declares slices, mask, sum and maximum,
// reading the start maximum at (x, y).
std::string MaskSetUp(const std::string& x, const std::string& y) {
  std::string c;
  c += "  float sum = 0.0f;\n";
  // Seeding the maximum with channel 0, one of the reduced values, keeps it from starting above
  // the true maximum.
  absl::StrAppend(&c, "  float maximum = args.src_tensor.Read<float>(", x,
                  ", ", y, ", 0).x;\n");
  // For channels = 10: slices = 3, remainder = 2, mask (1, 1, 0, 0), so lanes z and w of slice 2
  // are padding. A multiple of 4 gives remainder 4 and an all-ones mask.
  c += "  int slices = (channels + 3) / 4;\n";
  c += "  float4 mask = ucl::Init<float4>(1.0f);\n";
  c += "  int remainder = channels % 4 == 0 ? 4 : channels % 4;\n";
  c += "  mask.y = remainder > 1 ? 1.0f : 0.0f;\n";
  c += "  mask.z = remainder > 2 ? 1.0f : 0.0f;\n";
  c += "  mask.w = remainder > 3 ? 1.0f : 0.0f;\n";
  return c;
}

// Sets the lanes of `value` that the last slice's mask leaves out to
// `replacement`, by selection: multiplying by the mask would turn an
// infinity there (exp of a padding lane, or lane x's value) into NaN.
std::string SelectMaskedLanes(const std::string& value,
                              const std::string& replacement,
                              const std::string& indent) {
  std::string c;
  // Lane x is never tested because mask.x is set to 1 in every case.
  for (const char* lane : {"y", "z", "w"}) {
    absl::StrAppend(&c, indent, "if (mask.", lane, " == 0.0f) ", value, ".",
                    lane, " = ", replacement, ";\n");
  }
  return c;
}

// Below it only -Inf: a maximum that is still -Inf has met nothing that
// counts, and exp(-Inf - -Inf) would be NaN.
constexpr char kLowest[] = "-3.402823466e+38f";

// One slice `d` into the running (sum, maximum). Padding lanes take lane
// x's value, so they never raise the maximum, and do not count in the sum.
std::string Accumulate(const std::string& d, const std::string& x,
                       const std::string& y) {
  std::string c;
  absl::StrAppend(&c, "    float4 src = args.src_tensor.Read<float>(", x, ", ",
                  y, ", ", d, ");\n");
  absl::StrAppend(&c, "    bool last_slice = ", d, " == slices - 1;\n");
  c += "    if (last_slice) {\n";
  c += SelectMaskedLanes("src", "src.x", "      ");
  c += "    }\n";
  // The padding lanes already hold lane x's value here, so the four-lane max ignores whatever the
  // padding contained.
  c += "    float new_max = max(src.x, src.y);\n";
  c += "    new_max = max(new_max, src.z);\n";
  c += "    new_max = max(new_max, src.w);\n";
  c += "    new_max = max(new_max, maximum);\n";
  absl::StrAppend(&c, "    if (new_max >= ", kLowest, ") {\n");
  // The old sum was relative to the old maximum, so it is rescaled by exp(old - new): sum 2 at
  // maximum 1, then a slice peaking at 3, gives 2*exp(-2) before the new exponentials are added.
  c += "      sum *= EXP_FUNC(maximum - new_max);\n";
  c += "      float4 e = EXP_FUNC(src - ucl::Init<float4>(new_max));\n";
  c += "      if (last_slice) {\n";
  // The padding lanes were copied from lane x, so their exponentials are zeroed to count lane x
  // only once.
  c += SelectMaskedLanes("e", "0.0f", "        ");
  c += "      }\n";
  c += "      sum += e.x + e.y + e.z + e.w;\n";
  c += "    }\n";
  // The maximum is updated even when the sum step is skipped, so the next slice rescales from the
  // current value.
  c += "    maximum = new_max;\n";
  return c;
}

// Sets the lanes of `value` that the last slice's mask leaves out to zero:
// exp(padding - maximum) overflows when every logit lies far below zero.
std::string ZeroMaskedLanes(const std::string& value,
                            const std::string& indent) {
  return SelectMaskedLanes(
      value, "ucl::Init<args.dst_tensor::scalar_type>(0)", indent);
}

// Folds the (sum, maximum) pair new_value into value. A pair whose maximum
// is -Inf has a sum of 0.
std::string Combine(const std::string& indent) {
  std::string c;
  // Both sums are rescaled to the joint maximum before adding: (2, 1) and (1, 3) give 2*exp(-2) +
  // 1 at maximum 3. When both maxima are -Inf, rescaling is skipped and the zero sums add to 0.
  absl::StrAppend(&c, indent, "float new_max = max(value.y, new_value.y);\n",
                  indent, "if (new_max >= ", kLowest, ") {\n");
  for (const char* line : {"new_value.x *= EXP_FUNC(new_value.y - new_max);",
                           "value.x *= EXP_FUNC(value.y - new_max);"}) {
    absl::StrAppend(&c, indent, "  ", line, "\n");
  }
  absl::StrAppend(&c, indent, "}\n");
  for (const char* line : {"value.x = value.x + new_value.x;",
                           "value.y = new_max;"}) {
    absl::StrAppend(&c, indent, line, "\n");
  }
  return c;
}

std::string ReplaceExp(const GpuInfo& gpu_info, const std::string& code) {
  // This runs once on the finished text, so every helper can write EXP_FUNC; OpenCL gets
  // native_exp and other APIs get exp.
  return ReplaceAllInOnePass(
      code, {{"EXP_FUNC", gpu_info.IsApiOpenCl() ? "native_exp" : "exp"}});
}

// Opens the kernel with a $0 placeholder and derives X from the id. With a batch axis, the id
// packs X * Batch + B (id 7 with batch 2 gives X = 3, B = 1), and both tensors are pointed at
// batch B.
std::string BatchHead(const TensorDescriptor& dst, const std::string& id,
                      bool batch_guard) {
  std::string c = "MAIN_FUNCTION($0) {\n";
  if (dst.HasAxis(Axis::BATCH)) {
    absl::StrAppend(&c, "  int linear_id = ", id, ";\n");
    c += "  int X = linear_id / args.dst_tensor.Batch();\n";
    c += "  int B = linear_id % args.dst_tensor.Batch();\n";
    if (batch_guard) c += "  if (B >= args.dst_tensor.Batch()) return;\n";
    c += "  args.src_tensor.SetBatchRef(B);\n";
    c += "  args.dst_tensor.SetBatchRef(B);\n";
  } else {
    absl::StrAppend(&c, "  int X = ", id, ";\n");
  }
  return c;
}

}  // namespace

bool UseGeneralSoftmax(const BHWC& shape) {
  // n counts pixels. More than 31 pixels, or 8 to 31 with at least 8192 channels, take the general
  // kernel; a 1x1x4x10000 source has n = 4 and uses Softmax1x1.
  const int n = shape.b * shape.h * shape.w;
  return n > 31 || (n >= 8 && shape.c >= 8192);
}

Vec3<int> SoftmaxLocalMemoryWorkGroup(const GpuInfo& gpu_info,
                                      const BHWC& shape) {
  const std::vector<int> candidates =
      gpu_info.IsMali() ? std::vector<int>{64, 32, 16, 8, 4}
                        : std::vector<int>{32, 16, 8, 4};
  const float threshold = gpu_info.IsMali() ? 6.0f : 4.0f;
  const int w = shape.b * shape.w;
  const int h = shape.h;
  const int units = std::max(gpu_info.GetComputeUnitsCount(), 1);
  for (int o : candidates) {
    int x = o;
    int y = 1;
    // For each candidate o, the group keeps x*y = o and trades width for height to cover the b*w
    // by h grid in the fewest groups, keeping the earlier shape on ties. With o = 32, w = 4, h =
    // 64: 32x1 needs 64 groups and 4x8 needs 8.
    int groups = SoftmaxCeilDiv(w, o) * h;
    for (int d = 2; d <= o; d *= 2) {
      const int g = SoftmaxCeilDiv(w, o / d) * SoftmaxCeilDiv(h, d);
      if (g < groups) {
        x = o / d;
        y = d;
        groups = g;
      }
    }
    // The first candidate reaching threshold groups per compute unit is used, and z = 128 / o
    // keeps 128 work items per group. If none qualifies, the fallback is 4x1x64.
    if (static_cast<float>(groups) / units >= threshold) {
      return Vec3<int>(x, y, 128 / o);
    }
  }
  return Vec3<int>(4, 1, 64);
}

Softmax::Softmax(const OperationDef& definition, const GpuInfo& gpu_info,
                 const BHWC& shape, const SoftmaxRuntimeCheckDesc& check) {
  AddSrcTensor("src_tensor", definition.src_tensors[0]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  // The switch happens at 64 slices, which 253 or more channels reach.
  use_local_memory_ = SoftmaxCeilDiv(shape.c, 4) >= 64;
  if (use_local_memory_) {
    // This must precede GetSoftmaxKernelCode, which sizes the local array and the slice stride
    // from work_group_size_.
    work_group_size_ = SoftmaxLocalMemoryWorkGroup(gpu_info, shape);
  }
  const std::string channels = ChannelsText(check, this);
  code_ = GetSoftmaxKernelCode(definition, gpu_info, channels);
  grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_OneZ;
}

Softmax::Softmax(Softmax&& operation) noexcept
    : GPUOperation(std::move(operation)),
      use_local_memory_(operation.use_local_memory_) {}

Softmax& Softmax::operator=(Softmax&& operation) noexcept {
  if (this != &operation) {
    use_local_memory_ = operation.use_local_memory_;
    GPUOperation::operator=(std::move(operation));
  }
  return *this;
}

std::string Softmax::GetSoftmaxKernelCode(const OperationDef& definition,
                                          const GpuInfo& gpu_info,
                                          const std::string& channels) {
  const TensorDescriptor& dst = definition.dst_tensors[0];
  // X comes from global id 0, and the grid mapping puts width times batch there and height on Y.
  std::string c = BatchHead(dst, "ucl::GetGlobalId<0>()", false);
  c += "  int Y = ucl::GetGlobalId<1>();\n";
  const Vec3<int>& wg = work_group_size_;
  std::string rx = "X";
  std::string ry = "Y";
  if (!use_local_memory_) {
    // Each work item owns one pixel and walks all its slices, so items past the tensor can leave
    // at once.
    c += "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height()) "
         "return;\n";
    c += "  int start_slice = 0;\n";
    c += "  int slice_stride = 1;\n";
  } else {
    // One (sum, maximum) pair per local Z and per position in the group's x*y plane; a 4x8x4 group
    // gives loc_mem[4][32].
    absl::StrAppend(&c, "  __local float2 loc_mem[", wg.z, "][", wg.x * wg.y,
                    "];\n");
    // Items sharing a pixel take interleaved slices: with wg.z = 4, item z = 1 takes slices 1, 5,
    // 9 and so on.
    c += "  int start_slice = ucl::GetLocalId<2>();\n";
    absl::StrAppend(&c, "  int slice_stride = ", wg.z, ";\n");
    // The bounds test waits for the last barrier; until then work items
    // past the tensor read its last column or row.
    c += "  int read_x = min(X, args.src_tensor.Width() - 1);\n";
    c += "  int read_y = min(Y, args.src_tensor.Height() - 1);\n";
    rx = "read_x";
    ry = "read_y";
  }
  absl::StrAppend(&c, "  int channels = ", channels, ";\n");
  c += MaskSetUp(rx, ry);
  c += "  for (int d = start_slice; d < slices; d += slice_stride) {\n";
  c += Accumulate("d", rx, ry);
  c += "  }\n";
  if (use_local_memory_) {
    c += "  float2 value;\n";
    c += "  value.x = sum;\n";
    c += "  value.y = maximum;\n";
    absl::StrAppend(&c, "  int local_xy = ucl::GetLocalId<1>() * ", wg.x,
                    " + ucl::GetLocalId<0>();\n");
    c += "  loc_mem[ucl::GetLocalId<2>()][local_xy] = value;\n";
    absl::StrAppend(&c, "  ", kSync, "\n");
    // Only z = 0 merges the wg.z partial pairs in order; the other items keep their partial values
    // until the broadcast below.
    c += "  if (ucl::GetLocalId<2>() == 0) {\n";
    for (int i = 1; i < wg.z; ++i) {
      c += "    {\n";
      absl::StrAppend(&c, "      float2 new_value = loc_mem[", i,
                      "][local_xy];\n");
      c += Combine("      ");
      c += "    }\n";
    }
    c += "    sum = value.x;\n";
    c += "    maximum = value.y;\n";
    c += "  }\n";
  }
  // For items with z != 0 this is the inverse of a partial sum, and it is replaced after the
  // broadcast.
  c += "  float inv_sum = 1.0f / sum;\n";
  if (use_local_memory_) {
    // Three barriers order the broadcast: z = 0 stores the inverse sum and maximum in loc_mem[0]
    // between the second and third, and every item reads them after the third.
    absl::StrAppend(&c, "  ", kSync, "\n");
    c += "  if (ucl::GetLocalId<2>() == 0) {\n";
    c += "    float2 value_to_share;\n";
    c += "    value_to_share.x = inv_sum;\n";
    c += "    value_to_share.y = maximum;\n";
    c += "    loc_mem[0][local_xy] = value_to_share;\n";
    c += "  }\n";
    absl::StrAppend(&c, "  ", kSync, "\n");
    c += "  value = loc_mem[0][local_xy];\n";
    c += "  inv_sum = value.x;\n";
    c += "  maximum = value.y;\n";
    // The bounds return comes only after the last barrier, so out-of-range items still take part
    // in every barrier.
    c += "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height()) "
         "return;\n";
  }
  // The second pass uses the same slice split, so each item writes exactly the slices it read.
  c += "  for (int d = start_slice; d < slices; d += slice_stride) {\n";
  c += "    float4 t = args.src_tensor.Read<float>(X, Y, d) - "
       "ucl::Init<float4>(maximum);\n";
  c += "    t = EXP_FUNC(t) * inv_sum;\n";
  c += "    args.dst_tensor::type result = "
       "ucl::Convert<args.dst_tensor::type>(t);\n";
  c += "    if (d == slices - 1) {\n";
  c += ZeroMaskedLanes("result", "      ");
  c += "    }\n";
  c += "    args.dst_tensor.Write(result, X, Y, d);\n";
  c += "  }\n";
  c += "}\n";
  return ReplaceExp(gpu_info, c);
}

void Softmax::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  // The local-memory kernel's array sizes and strides are built for work_group_size_, so tuning is
  // limited to that size.
  if (use_local_memory_) {
    work_groups->push_back(work_group_size_);
    return;
  }
  GPUOperation::GetPossibleKernelWorkGroups(tuning_type, gpu_info, kernel_info,
                                            work_groups);
}

int Softmax1x1ThreadsPerPixel(const GpuInfo& gpu_info, int slices) {
  // A starting size per vendor generation is halved while it is at least twice the slices; 256
  // with 20 slices goes to 128, 64, then 32, since 32 < 40. It is then reduced to the device's X
  // limit, ending strictly below it on Adreno.
  int x = 256;
  if (gpu_info.IsAdreno()) {
    const AdrenoInfo& adreno = gpu_info.adreno_info;
    x = adreno.IsAdreno3xx()   ? 32
        : adreno.IsAdreno4xx() ? 64
        : adreno.IsAdreno5xx() ? 128
                               : 512;
  } else if (gpu_info.IsMali()) {
    x = gpu_info.mali_info.IsMidgard() ? 128 : 1024;
  }
  while (x > 1 && x >= 2 * slices) x /= 2;
  const int limit = gpu_info.GetMaxWorkGroupSizeForX();
  if (gpu_info.IsAdreno()) {
    while (x > 1 && x >= limit) x /= 2;
  } else {
    while (x > 1 && x > limit) x /= 2;
  }
  return x;
}

std::vector<int> Softmax1x1ReductionFactors(int threads) {
  // Each factor is one tree level, and the factors multiply to the thread count (128 = 8*4*4). Any
  // other count reduces in a single level of that size.
  switch (threads) {
    case 16: return {4, 4};
    case 32: return {8, 4};
    case 64: return {8, 8};
    case 128: return {8, 4, 4};
    case 256: return {8, 8, 4};
    case 512: return {8, 8, 8};
    case 1024: return {8, 8, 4, 4};
    default: return {threads};
  }
}

Softmax1x1::Softmax1x1(const OperationDef& definition, const GpuInfo& gpu_info,
                       const BHWC& shape,
                       const SoftmaxRuntimeCheckDesc& check) {
  // The thread count is fixed before generation because the kernel text embeds it as the slice
  // stride and array size.
  work_group_size_ =
      Vec3<int>(Softmax1x1ThreadsPerPixel(gpu_info, SoftmaxCeilDiv(shape.c, 4)),
                1, 1);
  const std::string channels = ChannelsText(check, this);
  code_ = GetSoftmaxKernelCode(definition, gpu_info, channels);
}

std::string Softmax1x1::GetSoftmaxKernelCode(const OperationDef& definition,
                                             const GpuInfo& gpu_info,
                                             const std::string& channels) {
  AddSrcTensor("src_tensor", definition.src_tensors[0]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  const int x = work_group_size_.x;
  // Each group serves one pixel: X and B come from group id 1 and Y from group id 2, while global
  // id 0 runs over slices.
  std::string c =
      BatchHead(definition.dst_tensors[0], "ucl::GetGroupId<1>()", true);
  c += "  int Y = ucl::GetGroupId<2>();\n";
  // Uniform for the whole group: no work item skips a barrier alone.
  c += "  if (X >= args.dst_tensor.Width()) return;\n";
  c += "  if (Y >= args.dst_tensor.Height()) return;\n";
  c += "  int tid = ucl::GetLocalId<0>();\n";
  absl::StrAppend(&c, "  int channels = ", channels, ";\n");
  c += MaskSetUp("X", "Y");
  // Thread tid reads slices tid, tid + x and so on. Threads beyond the slices read nothing and
  // keep sum 0 with the seeded maximum, which Combine absorbs.
  absl::StrAppend(&c, "  for (int s = tid; s < slices; s += ", x, ") {\n");
  c += Accumulate("s", "X", "Y");
  c += "  }\n";
  c += "  float2 value;\n";
  c += "  value.x = sum;\n";
  c += "  value.y = maximum;\n";
  absl::StrAppend(&c, "  __local float2 loc_mem[", x, "];\n");
  c += "  loc_mem[tid] = value;\n";
  const std::vector<int> factors = Softmax1x1ReductionFactors(x);
  int stride = 1;
  // At each level, threads at multiples of f*stride fold the f - 1 slots that lie stride apart
  // into their own value. With 128 threads and factors {8,4,4}, thread 0 folds 1..7, then 8, 16,
  // 24, then 32, 64, 96 into loc_mem[0].
  for (size_t i = 0; i < factors.size(); ++i) {
    const int f = factors[i];
    const bool last = i + 1 == factors.size();
    absl::StrAppend(&c, "  ", kSync, "\n");
    if (last) {
      c += "  if (tid == 0) {\n";
    } else {
      absl::StrAppend(&c, "  if (tid % ", f * stride, " == 0) {\n");
    }
    for (int j = 1; j < f; ++j) {
      c += "    {\n";
      absl::StrAppend(&c, "      float2 new_value = loc_mem[tid + ", j * stride,
                      "];\n");
      c += Combine("      ");
      c += "    }\n";
    }
    absl::StrAppend(&c, "    ", last ? "loc_mem[0]" : "loc_mem[tid]",
                    " = value;\n");
    c += "  }\n";
    stride *= f;
  }
  absl::StrAppend(&c, "  ", kSync, "\n");
  c += "  value = loc_mem[0];\n";
  // sum now holds the inverse of the total, read by every thread after the final barrier.
  c += "  sum = 1.0f / value.x;\n";
  c += "  maximum = value.y;\n";
  // Thread dst_s writes slice dst_s, and threads at or past slices write nothing.
  c += "  int dst_s = ucl::GetGlobalId<0>();\n";
  c += "  if (dst_s < slices) {\n";
  c += "    float4 src = args.src_tensor.Read<float>(X, Y, dst_s) - "
       "ucl::Init<float4>(maximum);\n";
  c += "    args.dst_tensor::type res = "
       "ucl::Convert<args.dst_tensor::type>(EXP_FUNC(src) * sum);\n";
  c += "    if (dst_s == slices - 1) {\n";
  c += ZeroMaskedLanes("res", "      ");
  c += "    }\n";
  c += "    args.dst_tensor.Write(res, X, Y, dst_s);\n";
  c += "  }\n";
  c += "}\n";
  return ReplaceExp(gpu_info, c);
}

Vec3<int> Softmax1x1::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& d = *dst_tensors_[0];
  // Slices lie on X so that a group's threads span one pixel's slices, while width times batch and
  // height choose the pixel through group ids 1 and 2.
  return Vec3<int>(d.Slices(), d.Width() * d.Batch(), d.Height());
}

void Softmax1x1::GetPossibleKernelWorkGroups(
    TuningType, const GpuInfo&, const KernelInfo&,
    std::vector<Vec3<int>>* work_groups) const {
  // Only this size is offered, because the reduction tree and local array are built for it.
  work_groups->push_back(work_group_size_);
}

Softmax CreateSoftmax(const OperationDef& definition, const GpuInfo& gpu_info,
                      const BHWC& shape, const SoftmaxRuntimeCheckDesc& check) {
  return Softmax(definition, gpu_info, shape, check);
}

Softmax1x1 CreateSoftmax1x1(const OperationDef& definition,
                            const GpuInfo& gpu_info, const BHWC& shape,
                            const SoftmaxRuntimeCheckDesc& check) {
  return Softmax1x1(definition, gpu_info, shape, check);
}

}  // namespace sorvane
