/*
 * Builds depthwise 2D convolution kernels, both for constant weights and for weights that arrive
 * as a second source. The constant factory picks one of three forms: a plain loop per output; an
 * AMD form that first copies a 16x16 group's source window and the slice's weights into local
 * memory; and a CPU-device form that unrolls a block of outputs per work item. It fixes the form's
 * parameters, then chooses and uploads texture or buffer weights before GenerateCode writes the
 * text that reads them, and it adds the bias last. BindArguments refuses more than one batch for
 * the cached and CPU forms, and the CPU form has its own grid.
 */
#include "sorvane/common/tasks/depthwise_conv.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// The local memory assumed for the cache check wherever Vulkan does not report its size.
constexpr int kDepthwiseMinLocalMemoryBytes = 16 * 1024;
// The largest window the CPU form takes (5x5): its text holds a line for
// every tap of every output in the block.
constexpr int kDepthwiseCpuMaxTaps = 25;

// Source, and for constant weights the weights, must be usable as given.
absl::Status CheckDepthwiseDefinition(const OperationDef& definition, int sources) {
  // Requires exactly `sources` sources and at least one destination; only the first destination is
  // checked for a depth axis.
  if (static_cast<int>(definition.src_tensors.size()) != sources ||
      definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "A depthwise convolution takes ", sources,
        " source(s) and a destination"));
  }
  for (const TensorDescriptor& desc : definition.src_tensors) {
    if (desc.HasAxis(Axis::DEPTH)) {
      return absl::UnimplementedError(
          "No depthwise convolution over tensors with a depth axis");
    }
  }
  if (definition.dst_tensors[0].HasAxis(Axis::DEPTH)) {
    return absl::UnimplementedError(
        "No depthwise convolution over tensors with a depth axis");
  }
  return absl::OkStatus();
}

absl::Status CheckDepthwiseStridesAndDilations(
    const DepthwiseConvolution2DAttributes& attr) {
  // Zero or negative strides and dilations are rejected, not clamped.
  if (attr.strides.h < 1 || attr.strides.w < 1 || attr.dilations.h < 1 ||
      attr.dilations.w < 1) {
    return absl::InvalidArgumentError(
        "Strides and dilations of a depthwise convolution must be positive");
  }
  return absl::OkStatus();
}

// The size of one 4-vector of the operation's data type, for example 16 bytes for 32-bit floats.
int DepthwiseTypeBytes(const OperationDef& definition) {
  return 4 * static_cast<int>(SizeOf(definition.GetDataType()));
}

// Both caches of a 16x16 work group for a W x H kernel at stride and
// dilation 1, in bytes.
int DepthwiseCacheBytes(const OperationDef& definition, int w, int h) {
  // The source window is the group plus the kernel less one in each direction, as
  // GenerateSrcUpload sizes it: 5x5 at 32-bit floats gives 20 * 20 = 400 texels plus 25 weights,
  // and 425 * 16 = 6800 bytes.
  const int spatial = (w + 16 - 1) * (h + 16 - 1);
  return (spatial + w * h) * DepthwiseTypeBytes(definition);
}

}  // namespace

// Returns text that puts into `target` the source 4-vector feeding output slice S, read at
// `coords`. Output channel c reads input channel c / m, where m is the multiplier, the same
// mapping the weights layout uses; so slice S = q * m + r reads source slice q at lanes (4 * r +
// l) / m. At m = 3 and S = 4 these are lanes 1, 1, 2, 2 of slice 1 (y, y, z, z).
std::string GetSrcValue(int channel_multiplier, const std::string& coords,
                        const std::string& target) {
  const int m = channel_multiplier;
  if (m == 1) {
    return absl::StrCat("  ", target, " = args.src_tensor.Read(", coords,
                        ", S);\n");
  }
  // The multiplier forms declare locals, so they sit in their own block: GenerateSrcUpload emits
  // this text once per cache cell within one scope.
  std::string c = "  {\n";
  if (m == 2 || m == 4) {
    absl::StrAppend(&c, "    int s_layer = S / ", m, ";\n");
  } else {
    c += "    int s_layer = S / args.ch_multiplier;\n";
  }
  absl::StrAppend(&c, "    Type src = args.src_tensor.Read(", coords,
                  ", s_layer);\n");
  if (m == 2) {
    // At m = 2 one output slice takes two input channels: S = 3 takes z and w of slice 1 as (z, z,
    // w, w).
    absl::StrAppend(&c, "    ScalarType2 t0 = S % 2 == 0 ? src.xy : src.zw;\n",
                    "    ", target,
                    " = ucl::Init<Type>(t0.x, t0.x, t0.y, t0.y);\n");
  } else if (m == 4) {
    // At m = 4 one input channel fills the whole slice: lane S % 4 of slice S / 4, broadcast.
    absl::StrAppend(&c, "    int ch = S % 4;\n",
                    "    ScalarType t0 = ch == 0 ? src.x : ch == 1 ? src.y : "
                    "ch == 2 ? src.z : src.w;\n",
                    "    ", target, " = ucl::Init<Type>(t0);\n");
  } else {
    c += "    int s_offset = (S % args.ch_multiplier) * 4;\n";
    for (int l = 0; l < 4; ++l) {
      absl::StrAppend(&c, "    int c", l, " = (s_offset + ", l,
                      ") / args.ch_multiplier;\n");
    }
    std::vector<std::string> lanes;
    for (int l = 0; l < 4; ++l) {
      lanes.push_back(absl::StrCat("c", l, " == 0 ? src.x : c", l,
                                   " == 1 ? src.y : c", l, " == 2 ? src.z : ",
                                   "src.w"));
    }
    absl::StrAppend(&c, "    ", target, " = ucl::Init<Type>(", lanes[0],
                    ", ", lanes[1], ", ", lanes[2], ", ", lanes[3], ");\n");
  }
  c += "  }\n";
  return c;
}

template <typename T>
std::vector<T> RearrangeWeightsForDWConv2D(
    const Tensor<OHWI, DataType::FLOAT32>& weights) {
  const OHWI& s = weights.shape;
  const int channels = s.o * s.i;
  const int slices = static_cast<int>(DivideRoundUp(channels, 4));
  std::vector<T> out;
  out.reserve(static_cast<size_t>(slices) * s.h * s.w * 4);
  for (int slice = 0; slice < slices; ++slice) {
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w; ++x) {
        for (int l = 0; l < 4; ++l) {
          const int c = 4 * slice + l;
          out.push_back(c < channels ? T(weights.data[s.LinearIndex(
                                           {c % s.o, y, x, c / s.o})])
                                     : T(0.0f));
        }
      }
    }
  }
  return out;
}

template std::vector<float> RearrangeWeightsForDWConv2D<float>(
    const Tensor<OHWI, DataType::FLOAT32>&);
template std::vector<half> RearrangeWeightsForDWConv2D<half>(
    const Tensor<OHWI, DataType::FLOAT32>&);

// Any type other than FLOAT32 is stored as half.
std::vector<uint8_t> RearrangeWeightsForDWConv2DBytes(
    const Tensor<OHWI, DataType::FLOAT32>& weights, DataType type) {
  std::vector<uint8_t> bytes;
  const auto store = [&](const auto& values) {
    bytes.resize(values.size() * sizeof(values[0]));
    std::memcpy(bytes.data(), values.data(), bytes.size());
  };
  if (type == DataType::FLOAT32) {
    store(RearrangeWeightsForDWConv2D<float>(weights));
  } else {
    store(RearrangeWeightsForDWConv2D<half>(weights));
  }
  return bytes;
}

// Returns whether the weights ended up in a buffer. A texture is one column per tap and one row
// per slice. A texture past the GPU's 2D limits falls back to a buffer even when a texture was
// asked for, and a buffer that CheckBufferBytes refuses fails the whole call.
absl::StatusOr<bool> AddDepthwiseWeights(const GpuInfo& gpu_info,
                                         DataType type, int width, int height,
                                         std::vector<uint8_t> bytes,
                                         bool use_buffer, Arguments* args) {
  if (!use_buffer && !CheckTexture2dSize(gpu_info, width, height).ok()) {
    use_buffer = true;
  }
  if (use_buffer) {
    RETURN_IF_ERROR(CheckBufferBytes(static_cast<int64_t>(bytes.size())));
    auto buffer = std::make_unique<BufferDescriptor>();
    buffer->element_type = type;
    buffer->element_size = 4;
    buffer->memory_type = MemoryType::GLOBAL;
    buffer->size = static_cast<int>(bytes.size());
    // The bytes move into the descriptor, which owns them from here on.
    buffer->data = std::move(bytes);
    args->AddObject("weights", std::move(buffer));
    return true;
  }
  args->AddObject("weights", std::make_unique<TensorDescriptor>(
                                 CreateConstantHWVec4TensorDescriptor(
                                     type, TensorStorageType::TEXTURE_2D, width,
                                     height, bytes.data())));
  return false;
}

// Replacing in one pass keeps the "Type" inside "ScalarType" and "AccType" from being replaced
// twice; "ScalarType2" becomes the scalar's name with the 2 kept after it. The accumulator is half
// only at F16 precision.
std::string ReplaceDepthwiseTypes(const std::string& code,
                                  const OperationDef& definition) {
  const DataType type = definition.GetDataType();
  const DataType acc = definition.precision == CalculationsPrecision::F16
                           ? DataType::FLOAT16
                           : DataType::FLOAT32;
  return ReplaceAllInOnePass(code, {{"ScalarType", ToUclDataType(type, 1)},
                                    {"AccType", ToUclDataType(acc, 4)},
                                    {"Type", ToUclDataType(type, 4)}});
}

Vec2<int> GuessDepthwiseCpuBlock(const TensorDescriptor& dst, int stride_x,
                                 int span_x) {
  const BHWDC shape = dst.GetBHWDCShape();
  // Lanes of a work group of 8 run along x, and those past the width still
  // cost their reads: the width per work item (3 to 5) that reads the fewest
  // source columns and writes the fewest outputs, idle lanes counted (33
  // columns take 5, 7 lanes of 8 busy, where 4 keeps 9 of 16).
  int best_x = 4;
  int64_t best_cost = 0;
  // The candidates come in the order 4, 5, 3 and the test is a strict less-than, so a tie keeps
  // the earlier one and 4 wins ties. A zero width makes every cost 0, which leaves 3.
  for (int x : {4, 5, 3}) {
    const int64_t lanes = DivideRoundUp(DivideRoundUp(shape.w, x), 8) * 8;
    // The cost per lane is the source columns read, (x - 1) * stride + 1 + span, plus the x
    // outputs written.
    const int64_t cost = lanes * ((x - 1) * stride_x + 1 + span_x + x);
    if (best_cost == 0 || cost < best_cost) {
      best_cost = cost;
      best_x = x;
    }
  }
  // Outputs per work item while the dispatch keeps a few work groups of 8
  // per thread of the device: a 4x4 block reads 6x6 source texels for 16
  // outputs at stride 1 where 4x2 reads 6x4 for 8.
  Vec2<int> block(best_x, 4);
  // Counts the CPU grid's work groups: eight work items along x, one block of rows each, and one
  // slice per group on z.
  const auto groups = [&](const Vec2<int>& b) {
    return DivideRoundUp(DivideRoundUp(shape.w, b.x), 8) *
           DivideRoundUp(shape.h, b.y) * DivideRoundUp(shape.c, 4);
  };
  while (block.y > 1 && groups(block) < kCpuDeviceMinWorkGroups) block.y /= 2;
  while (block.x > 1 && groups(block) < kCpuDeviceMinWorkGroups) block.x /= 2;
  // Rows are halved first (4, 2, 1), then the width (for example 5, 2, 1); each loop stops at 1
  // even if the groups stay below the minimum.
  return block;
}

// Uses the shared memory Vulkan reports when it is positive; every other API, and Vulkan without a
// figure, gets 16 KiB.
int DepthwiseLocalMemoryBytes(const GpuInfo& gpu_info) {
  const int known = gpu_info.vulkan_info.max_compute_shared_memory_size;
  return gpu_info.IsApiVulkan() && known > 0 ? known : kDepthwiseMinLocalMemoryBytes;
}

// Only the cached and CPU forms fix the work group; the plain form leaves it to tuning.
DepthwiseConv::DepthwiseConv(const OperationDef& /*definition*/,
                             const DepthwiseConvParams& params)
    : params_(params) {
  if (params_.use_spatial_caching || params_.use_weights_caching ||
      params_.cpu_block.x > 0) {
    work_group_size_ = params_.work_group_size;
  }
}

// Returns buffer (true) or texture (false) as the preferred home of constant weights. Apple family
// 2 and lower is tested before the Apple rule, so it keeps textures. A GPU without images, Mali,
// later Apple GPUs and AMD take buffers. AddDepthwiseWeights may still turn a texture into a
// buffer.
bool DepthwiseConv::UseBuffersForWeights(const GpuInfo& gpu_info) {
  if (gpu_info.IsApple() &&
      gpu_info.apple_info.IsFamilyOrLower(AppleInfo::Family::kApple2)) {
    return false;
  }
  if (!gpu_info.SupportsImages()) return true;
  if (gpu_info.IsMali() || gpu_info.IsApple()) return true;
  return gpu_info.IsAMD();
}

absl::Status DepthwiseConv::BindArguments(ArgumentsBinder* /*args*/) {
  // The factory saw only the definition's batch. The CPU form reads and writes batch 0 alone, and
  // the caches hold one batch's columns, so a bound destination with more batches is refused here.
  if ((params_.use_spatial_caching || params_.use_weights_caching ||
       params_.cpu_block.x > 0) &&
      !dst_tensors_.empty() && dst_tensors_[0] != nullptr &&
      dst_tensors_[0]->Batch() > 1) {
    return absl::FailedPreconditionError(
        "The cached or CPU-device depthwise convolution was made for one "
        "batch");
  }
  return absl::OkStatus();
}

Vec3<int> DepthwiseConv::GetGridSize() const {
  // The CPU form has one work item per output block: width 33 at blocks of 5 gives 7 columns,
  // height 20 at blocks of 4 gives 5 rows, and there is one slice per step on z. Without a bound
  // destination the grid is empty.
  if (params_.cpu_block.x <= 0) return GPUOperation::GetGridSize();
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  return Vec3<int>(
      static_cast<int>(DivideRoundUp(dst.Width(), params_.cpu_block.x)),
      static_cast<int>(DivideRoundUp(dst.Height(), params_.cpu_block.y)),
      dst.Slices());
}

void DepthwiseConv::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  // The fixed group is the only candidate, because the caches are sized for it and the CPU text
  // derives Y and S from the group id.
  if (params_.use_spatial_caching || params_.use_weights_caching ||
      params_.cpu_block.x > 0) {
    work_groups->push_back(work_group_size_);
    return;
  }
  GPUOperation::GetPossibleKernelWorkGroups(tuning_type, gpu_info, kernel_info,
                                            work_groups);
}

// Returns text that fills the group's source window cache, one cell per thread per pass, at the
// local id plus multiples of the group size. A 5x5 kernel in a 16x16 group gives a 20x20 cache
// filled in 2x2 passes, and in the later passes only local ids below 4 write. Cell (lx, ly) takes
// the thread's own x_src plus j * group.x; this lines up with the group's window only at stride 1,
// which is what the factory chooses.
std::string DepthwiseConv::GenerateSrcUpload(
    const GpuInfo& gpu_info, const OperationDef& definition) const {
  const Vec3<int>& group = params_.work_group_size;
  const int cache_w = params_.dilation.x * params_.kernel_size.x + group.x - 1;
  const int cache_h = group.y + params_.dilation.y * params_.kernel_size.y - 1;
  const TensorDescriptor& src = definition.src_tensors[0];
  const bool check_x = !src.SupportsZeroClamp(Axis::WIDTH, gpu_info);
  const bool check_y = !src.SupportsZeroClamp(Axis::HEIGHT, gpu_info);
  std::string c = absl::StrCat("  __local Type spatial_cache[", cache_h, "][",
                               cache_w, "];\n");
  for (int i = 0; i < static_cast<int>(DivideRoundUp(cache_h, group.y));
       ++i) {
    for (int j = 0; j < static_cast<int>(DivideRoundUp(cache_w, group.x));
         ++j) {
      const std::string lx =
          absl::StrCat("(ucl::GetLocalId<0>() + ", j * group.x, ")");
      const std::string ly =
          absl::StrCat("(ucl::GetLocalId<1>() + ", i * group.y, ")");
      const std::string sx = absl::StrCat("(x_src + ", j * group.x, ")");
      const std::string sy = absl::StrCat("(y_src + ", i * group.y, ")");
      const std::string cell = absl::StrCat("spatial_cache[", ly, "][", lx, "]");
      // Threads that land past the cache's edge in a later pass write nothing.
      absl::StrAppend(&c, "  if (", lx, " < ", cache_w, " && ", ly, " < ",
                      cache_h, ") {\n");
      std::string test;
      if (check_x) {
        absl::StrAppend(&test, sx, " >= 0 && ", sx,
                        " < args.src_tensor.Width()");
      }
      if (check_y) {
        absl::StrAppend(&test, test.empty() ? "" : " && ", sy, " >= 0 && ", sy,
                        " < args.src_tensor.Height()");
      }
      const std::string read =
          GetSrcValue(params_.channel_multiplier, sx + ", " + sy, cell);
      // Where the source clamps to zero by itself, the read needs no test; otherwise cells outside
      // the source are set to zero.
      if (test.empty()) {
        c += read;
      } else {
        absl::StrAppend(&c, "  if (", test, ") {\n", read, "  } else {\n    ",
                        cell, " = ucl::Init<Type>(0.0f);\n  }\n");
      }
      c += "  }\n";
    }
  }
  return c;
}

// Returns text that copies the kernel's taps for slice S into local memory, with thread t copying
// taps t, t + threads and so on. For example, 25 taps over 256 threads make no full pass and one
// guarded pass for ids below 25. Buffer weights sit at S * kernels_total_size + tap, and texture
// weights at (tap, S).
std::string DepthwiseConv::GenerateWeightsUpload(
    const GpuInfo& /*gpu_info*/) const {
  const Vec3<int>& group = params_.work_group_size;
  const Vec3<int>& k = params_.kernel_size;
  const int taps = k.x * k.y * k.z;
  const int threads = group.x * group.y * group.z;
  std::string c = absl::StrCat("  __local Type weights_cache[", taps, "];\n");
  c += "  int linear_local_id = (ucl::GetLocalId<2>() * ucl::GetGroupSize<1>() "
       "+ ucl::GetLocalId<1>()) * ucl::GetGroupSize<0>() + "
       "ucl::GetLocalId<0>();\n";
  const auto store = [&](int offset) {
    const std::string index = absl::StrCat("linear_local_id + ", offset);
    return absl::StrCat(
        "weights_cache[", index, "] = args.weights.Read(",
        weights_in_buffer_ ? absl::StrCat("S * args.kernels_total_size + ",
                                          index)
                           : absl::StrCat(index, ", S"),
        ");\n");
  };
  for (int pass = 0; pass < taps / threads; ++pass) {
    c += "  " + store(pass * threads);
  }
  if (taps % threads != 0) {
    absl::StrAppend(&c, "  if (linear_local_id < ", taps % threads, ") {\n    ",
                    store(taps / threads * threads), "  }\n");
  }
  return c;
}

// Returns the text of the CPU form. It loads the kernel's taps into registers once and keeps one
// accumulator per output of the block. It then reads each source texel the block touches once,
// adds it into every accumulator whose window covers it, and ends with a guarded write per output.
// The text uses float4 and the destination's own type directly, so no type replacement follows it.
std::string DepthwiseConv::GenerateCpuDeviceCode(
    const OperationDef& definition) const {
  const Vec2<int>& block = params_.cpu_block;
  const Vec2<int>& stride = params_.cpu_stride;
  const Vec2<int>& pad = params_.cpu_padding;
  const Vec3<int>& k = params_.kernel_size;
  const Vec3<int>& dil = params_.dilation;
  const std::string dst_type = ToUclDataType(definition.GetDataType(), 4);
  std::string c = "MAIN_FUNCTION($0) {\n";
  // One batch: BindArguments checks it.
  if (definition.src_tensors[0].HasAxis(Axis::BATCH)) {
    c += "  args.src_tensor.SetBatchRef(0);\n";
  }
  if (definition.dst_tensors[0].HasAxis(Axis::BATCH)) {
    c += "  args.dst_tensor.SetBatchRef(0);\n";
  }
  // No early return: on a CPU device it puts the rest of the kernel under a
  // lane mask. The work group is a row along x, so its row and slice come
  // from the group id (uniform across the lanes) and are always inside the
  // destination; lanes past its width read clamped texels and skip their
  // writes.
  absl::StrAppend(&c, "  int X = ucl::GetGlobalId<0>() * ", block.x, ";\n",
                  "  int Y = ucl::GetGroupId<1>() * ", block.y, ";\n",
                  "  int S = ucl::GetGroupId<2>();\n");
  // Padding arrives as the positive prepended amount and is subtracted here, whereas the plain
  // form adds a negated push constant.
  absl::StrAppend(&c, "  int x_src = X * ", stride.x, " - ", pad.x, ";\n",
                  "  int y_src = Y * ", stride.y, " - ", pad.y, ";\n");
  // Weights are read in buffer order: tap t of slice S sits at S * taps + t.
  for (int t = 0; t < k.x * k.y; ++t) {
    absl::StrAppend(&c, "  float4 w", t,
                    weights_in_buffer_
                        ? absl::StrCat(" = args.weights.Read<float>(S * ",
                                       k.x * k.y, " + ", t, ");\n")
                        : absl::StrCat(" = args.weights.Read<float>(", t,
                                       ", S);\n"));
  }
  for (int y = 0; y < block.y; ++y) {
    for (int x = 0; x < block.x; ++x) {
      absl::StrAppend(&c, "  float4 r", y, "_", x,
                      " = ucl::Init<float4>(0.0f);\n");
    }
  }
  // Each source row and column the block's windows touch, read once.
  std::vector<int> rows, columns;
  // Collects the offsets from x_src and y_src of every tap of every output. At stride 2, a 4-wide
  // block with a 3-wide kernel gives offsets 0 to 8, so nine columns serve twelve taps because
  // neighbours share their edge columns.
  for (int y = 0; y < block.y; ++y) {
    for (int ky = 0; ky < k.y; ++ky) rows.push_back(y * stride.y + ky * dil.y);
  }
  for (int x = 0; x < block.x; ++x) {
    for (int kx = 0; kx < k.x; ++kx) {
      columns.push_back(x * stride.x + kx * dil.x);
    }
  }
  for (std::vector<int>* v : {&rows, &columns}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  // Each column's clamped coordinate and border flag are declared once, outside the row loop, and
  // every row reuses them.
  for (int column : columns) {
    absl::StrAppend(&c, "  int xc", column, " = x_src + ", column, ";\n",
                    "  bool in_x", column, " = xc", column, " >= 0 && xc",
                    column, " < args.src_tensor.Width();\n", "  xc", column,
                    " = clamp(xc", column,
                    ", 0, args.src_tensor.Width() - 1);\n");
  }
  for (int row : rows) {
    // Each row gets its own block, so yc and in_y can be declared again.
    absl::StrAppend(&c, "  {\n    int yc = clamp(y_src + ", row,
                    ", 0, args.src_tensor.Height() - 1);\n",
                    "    bool in_y = y_src + ", row, " >= 0 && y_src + ", row,
                    " < args.src_tensor.Height();\n");
    for (int column : columns) {
      // Gathers every (output, tap) pair that lands on this texel; a texel that no window uses is
      // never read.
      std::string taps;
      for (int y = 0; y < block.y; ++y) {
        for (int ky = 0; ky < k.y; ++ky) {
          if (y * stride.y + ky * dil.y != row) continue;
          for (int x = 0; x < block.x; ++x) {
            for (int kx = 0; kx < k.x; ++kx) {
              if (x * stride.x + kx * dil.x != column) continue;
              absl::StrAppend(&taps, "    r", y, "_", x, " += v * w",
                              ky * k.x + kx, ";\n");
            }
          }
        }
      }
      if (taps.empty()) continue;
      // A tap outside the source adds exactly zero, even next to an Inf.
      absl::StrAppend(&c, "    {\n",
                      "    float4 v = args.src_tensor.Read<float>(xc", column,
                      ", yc, S);\n", "    v = in_y && in_x", column,
                      " ? v : ucl::Init<float4>(0.0f);\n", taps, "    }\n");
    }
    c += "  }\n";
  }
  // One bias vector serves the whole block, since all its outputs share slice S.
  c += "  float4 bias = args.biases.Read<float>(S);\n";
  for (int y = 0; y < block.y; ++y) {
    for (int x = 0; x < block.x; ++x) {
      // Outputs of the last block that fall past the destination's edge are skipped one by one.
      absl::StrAppend(&c, "  if (X + ", x, " < args.dst_tensor.Width() && Y + ",
                      y, " < args.dst_tensor.Height()) {\n", "    ", dst_type,
                      " res = ucl::Convert<", dst_type, ">(r", y, "_", x,
                      " + bias);\n", "    args.dst_tensor.Write(res, X + ", x,
                      ", Y + ", y, ", S);\n  }\n");
    }
  }
  c += "}\n";
  return c;
}

// Registers the tensors first (source, optional weights, destination) so every form has them. The
// CPU form then returns its own text, which skips the type replacement at the end.
std::string DepthwiseConv::GenerateCode(const GpuInfo& gpu_info,
                                        const OperationDef& definition) {
  const bool two_sources = definition.src_tensors.size() == 2;
  const TensorDescriptor& src = definition.src_tensors[0];
  AddSrcTensor("src_tensor", src);
  if (two_sources) AddSrcTensor("weights", definition.src_tensors[1]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  if (params_.cpu_block.x > 0) return GenerateCpuDeviceCode(definition);
  const bool caches =
      params_.use_spatial_caching || params_.use_weights_caching;
  const bool batch = src.HasAxis(Axis::BATCH) ||
                     definition.dst_tensors[0].HasAxis(Axis::BATCH);

  std::string c = "MAIN_FUNCTION($0) {\n";
  if (batch) {
    // With a batch, B runs fastest on grid coordinate 0, and both tensors are pointed at it.
    c += "  int linear_id = ucl::GetGlobalId<0>();\n"
         "  int X = linear_id / args.dst_tensor.Batch();\n"
         "  int B = linear_id % args.dst_tensor.Batch();\n"
         "  args.src_tensor.SetBatchRef(B);\n"
         "  args.dst_tensor.SetBatchRef(B);\n";
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  c += "  int Y = ucl::GetGlobalId<1>();\n"
       "  int S = ucl::GetGlobalId<2>();\n"
       "  int x_src = X * args.stride_x + args.padding_x;\n"
       "  int y_src = Y * args.stride_y + args.padding_y;\n";
  // Every thread of the group fills the caches before any returns.
  if (params_.use_spatial_caching) c += GenerateSrcUpload(gpu_info, definition);
  if (params_.use_weights_caching) c += GenerateWeightsUpload(gpu_info);
  // The barrier comes after both uploads and before the bound check, so no thread reads a cache
  // before every cell is written.
  if (caches) c += "  ucl::SyncThreads<WorkGroup, Local>();\n";
  c += "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height() || "
       "S >= args.dst_tensor.Slices()) return;\n"
       "  AccType r = ucl::Init<AccType>(0.0f);\n";
  // Sets the loop bounds: push constants in the plain form, the weights tensor's extent for
  // run-time weights, and literals in the cached form, matching the literal index into
  // weights_cache.
  std::string bound_x = "args.kernel_size_x";
  std::string bound_y = "args.kernel_size_y";
  if (two_sources) {
    bound_x = "args.weights.Width()";
    bound_y = "args.weights.Height()";
  } else if (caches) {
    bound_x = absl::StrCat(params_.kernel_size.x);
    bound_y = absl::StrCat(params_.kernel_size.y);
  }
  // fx_c counts taps in row-major order, the order RearrangeWeightsForDWConv2D stores them. In a
  // buffer it starts at the slice's first tap; in a texture, which takes S as the row, it starts
  // at 0.
  const bool running_index = !two_sources && !params_.use_weights_caching;
  if (running_index) {
    c += weights_in_buffer_ ? "  int fx_c = S * args.kernels_total_size;\n"
                            : "  int fx_c = 0;\n";
  }
  const bool check_x = !src.SupportsZeroClamp(Axis::WIDTH, gpu_info);
  const bool check_y = !src.SupportsZeroClamp(Axis::HEIGHT, gpu_info);
  std::string flags;
  absl::StrAppend(&c, "  for (int ky = 0; ky < ", bound_y, "; ++ky) {\n");
  // With the spatial cache the borders are already zeros inside it, so no coordinates or flags are
  // computed.
  if (!params_.use_spatial_caching) {
    c += "    int y_c = y_src + ky * args.dilation_y;\n";
    if (check_y) {
      c += "    bool inside_y = y_c >= 0 && y_c < args.src_tensor.Height();\n"
           "    y_c = clamp(y_c, 0, args.src_tensor.Height() - 1);\n";
      flags = "inside_y";
    }
  }
  absl::StrAppend(&c, "    for (int kx = 0; kx < ", bound_x, "; ++kx) {\n");
  if (!params_.use_spatial_caching) {
    c += "      int x_c = x_src + kx * args.dilation_x;\n";
    if (check_x) {
      c += "      bool inside_x = x_c >= 0 && x_c < args.src_tensor.Width();\n"
           "      x_c = clamp(x_c, 0, args.src_tensor.Width() - 1);\n";
      absl::StrAppend(&flags, flags.empty() ? "" : " && ", "inside_x");
    }
  }
  // The weight is the cached tap, or f read from the weights tensor at (kx, ky, S), from the
  // buffer at fx_c, or from the texture at (fx_c, S).
  std::string weight = "f";
  if (params_.use_weights_caching) {
    weight = absl::StrCat("weights_cache[ky * ", params_.kernel_size.x,
                          " + kx]");
  } else if (two_sources) {
    // The weights tensor is 1 x H x W x C: its batch, where it has one, is 0.
    absl::StrAppend(&c, "      Type f = args.weights.Read(kx, ky, S",
                    definition.src_tensors[1].HasAxis(Axis::BATCH) ? ", 0" : "",
                    ");\n");
  } else if (weights_in_buffer_) {
    c += "      Type f = args.weights.Read(fx_c);\n";
  } else {
    c += "      Type f = args.weights.Read(fx_c, S);\n";
  }
  std::string source = "src_final";
  if (params_.use_spatial_caching) {
    const auto term = [](const char* k, int dilation) {
      return dilation == 1 ? std::string(k) : absl::StrCat(k, " * ", dilation);
    };
    // The thread's own window corner is its local id within the cache; with dilation 1, as the
    // cached form sets, the terms are plain ky and kx.
    source = absl::StrCat("spatial_cache[ucl::GetLocalId<1>() + ",
                          term("ky", params_.dilation.y),
                          "][ucl::GetLocalId<0>() + ",
                          term("kx", params_.dilation.x), "]");
  } else {
    c += "      Type src_final;\n";
    c += GetSrcValue(params_.channel_multiplier, "x_c, y_c", "src_final");
    // A tap outside the source adds exactly zero: a product with a zero
    // flag would turn an infinity at the clamped edge into NaN.
    if (!flags.empty()) {
      absl::StrAppend(&c, "      if (!(", flags,
                      ")) src_final = ucl::Init<Type>(0.0f);\n");
    }
  }
  // The product is formed in Type and only then converted to AccType.
  absl::StrAppend(&c, "      r += ucl::Convert<AccType>(", source, " * ", weight,
                  ");\n");
  if (running_index) c += "      fx_c++;\n";
  // The accumulator goes back to Type before the bias is added, so the bias sum is computed in the
  // storage type.
  c += "    }\n  }\n"
       "  Type res0 = ucl::Convert<Type>(r) + args.biases.Read(S);\n"
       "  args.dst_tensor.Write(res0, X, Y, S);\n"
       "}\n";
  return ReplaceDepthwiseTypes(c, definition);
}

// The weights texture is H * W taps wide and one row per slice tall. The current
// weights_in_buffer_ goes in as the preference, and the placement that results is stored back for
// GenerateCode to read.
absl::Status DepthwiseConv::UploadWeightsForDWConv2D(
    const GpuInfo& gpu_info, const Tensor<OHWI, DataType::FLOAT32>& weights,
    DataType type) {
  const OHWI& s = weights.shape;
  const int slices = static_cast<int>(DivideRoundUp(s.o * s.i, 4));
  ASSIGN_OR_RETURN(weights_in_buffer_,
                   AddDepthwiseWeights(gpu_info, type, s.h * s.w, slices,
                                       RearrangeWeightsForDWConv2DBytes(
                                           weights, type),
                                       weights_in_buffer_,
                                       &args_));
  return absl::OkStatus();
}

// Checks for one source, valid weights and positive steps, then fixes the form's parameters before
// building the operation.
absl::StatusOr<DepthwiseConv> CreateDepthwiseConvolution2D(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr) {
  RETURN_IF_ERROR(CheckDepthwiseDefinition(definition, 1));
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  RETURN_IF_ERROR(CheckDepthwiseStridesAndDilations(attr));
  const OHWI& w = attr.weights.shape;
  DepthwiseConv::DepthwiseConvParams params;
  // The weights' O is the channel multiplier: each input channel makes O output channels.
  params.channel_multiplier = w.o;
  // Needs at least ten taps: 5x5 and 3x4 qualify, 3x3 does not.
  const bool large_unit_kernel = attr.strides.h == 1 && attr.strides.w == 1 &&
                                 attr.dilations.h == 1 &&
                                 attr.dilations.w == 1 && w.h * w.w >= 10;
  // The caches take a 16x16 work group and must fit local memory; a kernel
  // whose caches do not fit goes without them.
  // The caches map a work group's threads to consecutive columns of one
  // batch: batches would interleave in it.
  const bool one_batch = definition.src_tensors[0].GetBHWDCShape().b <= 1 &&
                         definition.dst_tensors[0].GetBHWDCShape().b <= 1;
  // The cached form runs on AMD only, with stride and dilation 1, one batch, room for a 16x16
  // group and caches that fit; a 5x5 kernel at 32-bit floats needs 6800 bytes.
  if (gpu_info.IsAMD() && large_unit_kernel && one_batch &&
      gpu_info.GetMaxWorkGroupTotalSize() >= 256 &&
      DepthwiseCacheBytes(definition, w.w, w.h) <= DepthwiseLocalMemoryBytes(gpu_info)) {
    params.use_spatial_caching = true;
    params.use_weights_caching = true;
    params.work_group_size = Vec3<int>(16, 16, 1);
    params.kernel_size = Vec3<int>(w.w, w.h, 1);
    params.dilation = Vec3<int>(1, 1, 1);
  }
  // The CPU form writes out every tap of its block: small windows only.
  if (gpu_info.IsCpuDevice() && w.o == 1 && one_batch &&
      w.h * w.w <= kDepthwiseCpuMaxTaps) {
    // The CPU form reads the source at S directly, hence the multiplier must be 1. The span passed
    // on is the dilated kernel width less one, for example 4 for 3 taps at dilation 2.
    params.cpu_block =
        GuessDepthwiseCpuBlock(definition.dst_tensors[0], attr.strides.w,
                               (w.w - 1) * attr.dilations.w);
    params.cpu_stride = Vec2<int>(attr.strides.w, attr.strides.h);
    params.cpu_padding =
        Vec2<int>(attr.padding.prepended.w, attr.padding.prepended.h);
    params.kernel_size = Vec3<int>(w.w, w.h, 1);
    params.dilation = Vec3<int>(attr.dilations.w, attr.dilations.h, 1);
    // Groups are 8 along x, one row and one slice, as GetGridSize and the group-id arithmetic of
    // the text expect.
    params.work_group_size = Vec3<int>(8, 1, 1);
  }
  DepthwiseConv op(definition, params);
  // Set before the upload, which takes it as the preferred placement.
  op.weights_in_buffer_ = DepthwiseConv::UseBuffersForWeights(gpu_info);
  // The CPU form has the window in its text; without these push constants
  // the activation that follows still fits into the kernel.
  if (params.cpu_block.x == 0) {
    op.args_.AddInt("kernel_size_x", w.w);
    op.args_.AddInt("stride_x", attr.strides.w);
    op.args_.AddInt("padding_x", -attr.padding.prepended.w);
    op.args_.AddInt("dilation_x", attr.dilations.w);
    op.args_.AddInt("kernel_size_y", w.h);
    op.args_.AddInt("stride_y", attr.strides.h);
    op.args_.AddInt("padding_y", -attr.padding.prepended.h);
    op.args_.AddInt("dilation_y", attr.dilations.h);
    op.args_.AddInt("kernels_total_size", w.h * w.w);
  }
  // Multipliers 1, 2 and 4 are written into the text; any other is read from this push constant.
  if (w.o != 1 && w.o != 2 && w.o != 4) {
    op.args_.AddInt("ch_multiplier", w.o);
  }
  // The upload settles the weights' form (a texture past the GPU's limits
  // becomes a buffer) before the text that reads them is written.
  RETURN_IF_ERROR(op.UploadWeightsForDWConv2D(
      gpu_info, attr.weights,
      definition.precision == CalculationsPrecision::F32 ? DataType::FLOAT32
                                                         : DataType::FLOAT16));
  op.code_ = op.GenerateCode(gpu_info, definition);
  // The CPU form maps the grid through its own GetGridSize instead.
  if (params.cpu_block.x == 0) {
    op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  }
  op.args_.AddObject(
      "biases", std::make_unique<TensorDescriptor>(
                    CreateConstantLinearTensorDescriptor(
                        gpu_info, definition.src_tensors[0].GetDataType(),
                        PaddedBias(attr.bias, w.o * w.i))));
  return op;
}

// Run-time weights use the plain form, with the window bounds taken from the weights tensor, so no
// kernel size is pushed.
absl::StatusOr<DepthwiseConv> CreateDepthwiseConvolution2DDynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr) {
  RETURN_IF_ERROR(CheckDepthwiseDefinition(definition, 2));
  RETURN_IF_ERROR(CheckDepthwiseStridesAndDilations(attr));
  DepthwiseConv op(definition, DepthwiseConv::DepthwiseConvParams());
  op.args_.AddInt("stride_x", attr.strides.w);
  op.args_.AddInt("padding_x", -attr.padding.prepended.w);
  op.args_.AddInt("dilation_x", attr.dilations.w);
  op.args_.AddInt("stride_y", attr.strides.h);
  op.args_.AddInt("padding_y", -attr.padding.prepended.h);
  op.args_.AddInt("dilation_y", attr.dilations.h);
  op.code_ = op.GenerateCode(gpu_info, definition);
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  // The bias covers the channels the weights tensor will have.
  const int channels =
      std::max(attr.weights.shape.o * attr.weights.shape.i,
               definition.dst_tensors[0].GetBHWDCShape().c);
  op.args_.AddObject(
      "biases", std::make_unique<TensorDescriptor>(
                    CreateConstantLinearTensorDescriptor(
                        gpu_info, definition.src_tensors[0].GetDataType(),
                        PaddedBias(attr.bias, channels))));
  return op;
}

}  // namespace sorvane
