/*
 * Normalizes each spatial position of a tensor over its channels to zero mean and unit variance,
 * and recognizes two graph patterns that compute the same thing so they can be replaced by this
 * one kernel. The kernel sums a position's channels in registers and can combine partial sums
 * across the z threads of a work group through shared memory. It then writes (x - mean) *
 * rsqrt(variance + bias). UseWorkGroupReduction and GetRecommendedWorkGroupSize choose between
 * that shared reduction and one thread per position; GetGridSize and GetPossibleKernelWorkGroups
 * follow the same choice. TryMeanStdDevNormalization tries a subtract-then-square chain, then a
 * mean-of-squares chain, and both end in Commit.
 */
#include "sorvane/common/tasks/mean_stddev_normalization.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/tasks/special/chain_nodes.h"
#include "sorvane/common/tasks/special/pattern_checks.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

constexpr char kSync[] = "ucl::SyncThreads<WorkGroup, Local>();";
constexpr char kNormalizationNotSuitable[] = "MeanStdDevNormalization not suitable.";

// Rounds up. For example, CeilDiv(5, 4) = 2, the slice count for 5 channels.
int CeilDiv(int n, int d) { return (n + d - 1) / d; }

// The vendor's cap on a work group's total size.
int VendorWorkGroupCap(const GpuInfo& gpu_info) {
  if (gpu_info.IsIntel()) return 128;
  if (gpu_info.IsAMD()) return 512;
  if (gpu_info.IsPowerVR() || gpu_info.IsApple() || gpu_info.IsMali()) {
    return 64;
  }
  if (gpu_info.IsAdreno()) {
    const AdrenoInfo& adreno = gpu_info.adreno_info;
    // Models named here take precedence over their series rule below. For example, a 430 gets 256
    // while other 4xx parts get 128.
    switch (adreno.adreno_gpu) {
      case AdrenoGpu::kAdreno320:
      case AdrenoGpu::kAdreno330:
        return 128;
      case AdrenoGpu::kAdreno430:
      case AdrenoGpu::kAdreno530:
      case AdrenoGpu::kAdreno540:
        return 256;
      default:
        break;
    }
    if (adreno.IsAdreno3xx()) return 64;
    if (adreno.IsAdreno4xx() || adreno.IsAdreno5xx()) return 128;
    return 256;
  }
  // Any vendor not matched above falls back to the device's own z limit.
  return gpu_info.GetMaxWorkGroupSizeForZ();
}

// Threads per position along z for S slices over many positions.
int ThreadsPerPosition(int slices) {
  // From 10 slices up the count is a fixed 4 or 8. Below 10 the table is indexed by slice count: 5
  // slices give 3 threads, and 0 or negative counts are read as 1.
  if (slices >= 16) return 8;
  if (slices >= 10) return 4;
  static constexpr int kBySlices[] = {1, 1, 2, 3, 4, 3, 3, 4, 4, 3};
  return kBySlices[std::max(slices, 1)];
}

// Combines `value` over the z threads of a position; every thread ends with
// the total. The tree is unrolled: z is fixed at creation, and the
// barriers then stand in straight-line code.
std::string GetReduceCode(const std::string& value, const Vec3<int>& wg,
                          bool two_step) {
  // With a single position per group the shared array is a flat z entries. Otherwise each (x, y)
  // position has its own z entries, indexed by local ids 1 and 0. This matches the declaration in
  // GetVarianceCalculationCode.
  const std::string mem =
      wg.x * wg.y == 1
          ? std::string("shared_mem")
          : std::string("shared_mem[ucl::GetLocalId<1>()][ucl::GetLocalId<0>()]");
  const int z = wg.z;
  std::string c;
  absl::StrAppend(&c, "  ", mem, "[local_id] = ", value, ";\n");
  absl::StrAppend(&c, "  ", kSync, "\n");
  // With up to 8 threads, thread 0 adds every entry in turn and stores the total in entry 0. For
  // example, z = 3 emits mem[0] + mem[1] + mem[2].
  if (z <= 8) {
    c += "  if (ucl::GetLocalId<2>() == 0) {\n";
    absl::StrAppend(&c, "    ", value, " = ", mem, "[0]");
    for (int i = 1; i < z; ++i) absl::StrAppend(&c, " + ", mem, "[", i, "]");
    c += ";\n";
    absl::StrAppend(&c, "    ", mem, "[0] = ", value, ";\n");
    c += "  }\n";
    absl::StrAppend(&c, "  ", kSync, "\n");
  } else {
    // With more threads, a halving tree runs: the lower size / 2 threads add the entry (size + 1)
    // / 2 above them, and an odd middle entry waits for the next round. For z = 12, the sizes 12,
    // 6, 3 and 2 use 6, 3, 1 and 1 adding threads, leaving the total in entry 0.
    for (int size = z; size > 1; size = (size + 1) / 2) {
      absl::StrAppend(&c, "  if (local_id < ", size / 2, ") {\n");
      absl::StrAppend(&c, "    ", value, " += ", mem, "[local_id + ",
                      (size + 1) / 2, "];\n");
      absl::StrAppend(&c, "    ", mem, "[local_id] = ", value, ";\n");
      c += "  }\n";
      absl::StrAppend(&c, "  ", kSync, "\n");
    }
  }
  // Every thread reads entry 0 after the last barrier, so all z threads of a position hold the
  // same total.
  absl::StrAppend(&c, "  ", value, " = ", mem, "[0];\n");
  // The next combination writes the array again.
  if (two_step) absl::StrAppend(&c, "  ", kSync, "\n");
  return c;
}

// Zeroes the lanes of `value` past the channels on the last slice.
std::string MaskPaddingLanes(const std::string& value, int channels) {
  // Lane k of slice S holds channel S * 4 + k. Lane x is never tested, since slice S exists only
  // if channel S * 4 does.
  if (channels % 4 == 0) return "";
  std::string c;
  const char* lanes[] = {"y", "z", "w"};
  for (int k = 1; k < 4; ++k) {
    absl::StrAppend(&c, "    if (S * 4 + ", k,
                    " >= args.src_tensor.Channels()) ", value, ".",
                    lanes[k - 1], " = 0.0f;\n");
  }
  return c;
}

std::string GetVarianceCalculationCode(const GpuInfo& gpu_info,
                                       const TensorDescriptor& dst,
                                       bool reduction, const Vec3<int>& wg,
                                       int channels, bool two_step) {
  std::string c;
  // The shared arrays and the unrolled reduction below are sized for exactly wg, so OpenCL is told
  // that the launch size is fixed.
  if (reduction && gpu_info.IsApiOpenCl()) {
    absl::StrAppend(&c, "__attribute__((reqd_work_group_size(", wg.x, ", ",
                    wg.y, ", ", wg.z, ")))\n");
  }
  c += "MAIN_FUNCTION($0) {\n";
  if (reduction) {
    // The two-step path combines one float per pass. The one-step path combines the sum and the
    // sum of squares together as a float2.
    const char* type = two_step ? "float" : "float2";
    if (wg.x * wg.y == 1) {
      absl::StrAppend(&c, "  __local ", type, " shared_mem[", wg.z, "];\n");
    } else {
      absl::StrAppend(&c, "  __local ", type, " shared_mem[", wg.y, "][",
                      wg.x, "][", wg.z, "];\n");
    }
  }
  // Global x packs width and batch. For example, linear_id 7 with batch 2 gives X = 3 and B = 1,
  // matching the width times batch that GetGridSize returns.
  if (dst.HasAxis(Axis::BATCH)) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n";
    c += "  int X = linear_id / args.dst_tensor.Batch();\n";
    c += "  int B = linear_id % args.dst_tensor.Batch();\n";
    c += "  args.src_tensor.SetBatchRef(B);\n";
    c += "  args.dst_tensor.SetBatchRef(B);\n";
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  c += "  int Y = ucl::GetGlobalId<1>();\n";
  // The z threads split a position's slices by stride: thread l reads slices l, l + z, and so on.
  // Without reduction, one thread reads all slices.
  if (reduction) {
    c += "  int local_id = ucl::GetLocalId<2>();\n";
    c += "  int reduction_group_size = ucl::GetGroupSize<2>();\n";
  } else {
    c += "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height()) "
         "return;\n";
    c += "  int local_id = 0;\n";
    c += "  int reduction_group_size = 1;\n";
  }
  // Threads past the tensor read its last column or row: they must reach
  // every barrier.
  c += "  int read_x = min(X, args.src_tensor.Width() - 1);\n";
  c += "  int read_y = min(Y, args.src_tensor.Height() - 1);\n";
  c += "  float4 private_sum4 = ucl::Init<float4>(0.0f);\n";
  if (!two_step) c += "  float4 private_sum4_sq = ucl::Init<float4>(0.0f);\n";
  c += "  for (int S = local_id; S < args.src_tensor.Slices(); S += "
       "reduction_group_size) {\n";
  c += "    float4 t = args.src_tensor.Read<float>(read_x, read_y, S);\n";
  c += MaskPaddingLanes("t", channels);
  c += "    private_sum4 += t;\n";
  if (!two_step) c += "    private_sum4_sq += t * t;\n";
  c += "  }\n";
  // The first pass reduces the sum to get the mean; the second rereads the source and sums squared
  // differences from that mean. The one-step path instead gets the variance as mean(x^2) - mean^2
  // from a single pass.
  if (two_step) {
    c += "  float sum = dot(private_sum4, ucl::Init<float4>(1.0f));\n";
    if (reduction) c += GetReduceCode("sum", wg, two_step);
    // inv_ch_count is 1 / C for the real channel count. For example, C = 5 divides by 5, not by
    // the 8 lanes of its 2 slices.
    c += "  float mean = sum * args.inv_ch_count;\n";
    c += "  float4 private_sum_diff_sq4 = ucl::Init<float4>(0.0f);\n";
    c += "  for (int S = local_id; S < args.src_tensor.Slices(); S += "
         "reduction_group_size) {\n";
    c += "    float4 t = args.src_tensor.Read<float>(read_x, read_y, S);\n";
    c += "    float4 diff = t - ucl::Init<float4>(mean);\n";
    // diff is masked rather than t: subtracting the mean would make even a zero padding lane
    // nonzero and add mean^2 to the sum.
    c += MaskPaddingLanes("diff", channels);
    c += "    private_sum_diff_sq4 += diff * diff;\n";
    c += "  }\n";
    c += "  float sum_diff_sq = dot(private_sum_diff_sq4, "
         "ucl::Init<float4>(1.0f));\n";
    if (reduction) c += GetReduceCode("sum_diff_sq", wg, two_step);
    c += "  float variance = sum_diff_sq * args.inv_ch_count;\n";
  } else {
    c += "  float2 sum;\n";
    c += "  sum.x = dot(private_sum4, ucl::Init<float4>(1.0f));\n";
    c += "  sum.y = dot(private_sum4_sq, ucl::Init<float4>(1.0f));\n";
    if (reduction) c += GetReduceCode("sum", wg, two_step);
    c += "  float mean = sum.x * args.inv_ch_count;\n";
    c += "  float mean_sq = sum.y * args.inv_ch_count;\n";
    // Rounding can leave the difference below zero; rsqrt would then give
    // NaN.
    c += "  float variance = max(mean_sq - mean * mean, 0.0f);\n";
  }
  if (reduction) {
    c += "  // no more shared memory usage, 'useless' threads can exit now\n";
    c += "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height()) "
         "return;\n";
  }
  return c;
}

}  // namespace

// Only Adreno with at most 32 slices and at least 128 positions uses one thread per position. For
// example, a 1x16x16x64 tensor has 16 slices and 256 positions, so it gets no reduction there.
bool UseWorkGroupReduction(const GpuInfo& gpu_info, const BHWC& shape) {
  const int slices = CeilDiv(shape.c, 4);
  const int positions = shape.b * shape.h * shape.w;
  return !(gpu_info.IsAdreno() && slices <= 32 && positions >= 128);
}

Vec3<int> GetRecommendedWorkGroupSize(const GpuInfo& gpu_info,
                                      const BHWC& shape) {
  const int slices = CeilDiv(shape.c, 4);
  // With a single spatial position, z is halved while it is at least twice the slice count. For
  // example, a limit of 256 with 20 slices goes 256, 128, 64, 32 and stops at 32 < 40.
  if (shape.h * shape.w == 1) {
    int z = std::max(gpu_info.GetMaxWorkGroupSizeForZ(), 1);
    while (z >= 2 * slices && z > 1) z /= 2;
    return Vec3<int>(1, 1, z);
  }
  const int z = ThreadsPerPosition(slices);
  const int cap =
      std::min(gpu_info.GetMaxWorkGroupTotalSize(), VendorWorkGroupCap(gpu_info));
  // x is the cap over z rounded up to a multiple of 4. For example, cap 128 and z = 3 give x = 32.
  // x is then moved into y by halving while x is at least twice the width, and y is cut while it
  // is at least twice the height, so x * y * z stays within the cap.
  int x = std::max(cap / (4 * CeilDiv(z, 4)), 1);
  int y = 1;
  while (x >= 2 * shape.w) {
    x /= 2;
    y *= 2;
  }
  while (y >= 2 * shape.h) y /= 2;
  return Vec3<int>(x, y, z);
}

MeanStdDevNormalization::MeanStdDevNormalization(
    const OperationDef& definition, const GpuInfo& gpu_info, const BHWC& shape,
    float variance_bias, bool two_step) {
  // Both values are set before GetNormalizationCode runs, because it reads use_wg_reduction_ and
  // work_group_size_ to size the shared arrays and the reduction.
  use_wg_reduction_ = UseWorkGroupReduction(gpu_info, shape);
  work_group_size_ = use_wg_reduction_
                         ? GetRecommendedWorkGroupSize(gpu_info, shape)
                         : Vec3<int>(8, 8, 1);
  AddSrcTensor("src_tensor", definition.src_tensors[0]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  args_.AddFloat("variance_bias", variance_bias);
  // For example, this is 0.2 for 5 channels.
  args_.AddFloat("inv_ch_count", 1.0f / static_cast<float>(shape.c));
  code_ = GetNormalizationCode(definition, gpu_info, shape.c, two_step);
}

MeanStdDevNormalization::MeanStdDevNormalization(
    MeanStdDevNormalization&& operation) noexcept
    : GPUOperation(std::move(operation)),
      use_wg_reduction_(operation.use_wg_reduction_) {}

MeanStdDevNormalization& MeanStdDevNormalization::operator=(
    MeanStdDevNormalization&& operation) noexcept {
  if (this != &operation) {
    use_wg_reduction_ = operation.use_wg_reduction_;
    GPUOperation::operator=(std::move(operation));
  }
  return *this;
}

std::string MeanStdDevNormalization::GetNormalizationCode(
    const OperationDef& definition, const GpuInfo& gpu_info, int channels,
    bool two_step) {
  std::string c = GetVarianceCalculationCode(
      gpu_info, definition.dst_tensors[0], use_wg_reduction_,
      work_group_size_, channels, two_step);
  // variance_bias is added before rsqrt, so a position whose channels are all equal still gets a
  // finite scale when the bias is positive.
  c += "  float stddev_inv = rsqrt(variance + args.variance_bias);\n";
  // The slice stride is the same as in the sums, so each thread writes exactly the slices it read.
  // X and Y are used directly because threads out of range have already returned.
  c += "  for (int S = local_id; S < args.src_tensor.Slices(); S += "
       "reduction_group_size) {\n";
  c += "    float4 t = args.src_tensor.Read<float>(X, Y, S);\n";
  c += "    float4 t_normalized = (t - ucl::Init<float4>(mean)) * "
       "stddev_inv;\n";
  c += "    args.dst_tensor::type result = "
       "ucl::Convert<args.dst_tensor::type>(t_normalized);\n";
  // Padding lanes would hold -mean * stddev_inv.
  c += ZeroPaddingLanesCode("dst_tensor", "result", "S",
                            "args.dst_tensor::scalar_type");
  c += "    args.dst_tensor.Write(result, X, Y, S);\n";
  c += "  }\n";
  c += "}\n";
  return c;
}

// Global x spans width times batch and y spans height. z is the group's z size under reduction, so
// each position gets one group's worth of threads along z; otherwise it is 1.
Vec3<int> MeanStdDevNormalization::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  return Vec3<int>(dst.Width() * dst.Batch(), dst.Height(),
                   use_wg_reduction_ ? work_group_size_.z : 1);
}

void MeanStdDevNormalization::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  // The kernel is generated for one fixed size under reduction, so that size is the only
  // candidate. Otherwise the generic work group search picks.
  if (use_wg_reduction_) {
    work_groups->push_back(work_group_size_);
    return;
  }
  GetPossibleWorkGroups(tuning_type, gpu_info, kernel_info, grid_size_,
                        work_groups);
}

MeanStdDevNormalization CreateMeanStdDevNormalization(
    const OperationDef& definition, const GpuInfo& gpu_info,
    const BHWC& shape, float variance_bias, bool two_step) {
  return MeanStdDevNormalization(definition, gpu_info, shape, variance_bias,
                                 two_step);
}

namespace {

// Returns NotFound when the node has no elementwise attributes or its parameter holds another
// alternative than a float linear tensor.
absl::Status GetElementwiseLinearValue(const Node& node,
                                       Tensor<Linear, DataType::FLOAT32>* result) {
  const auto* attr = node.operation.TryGetAttributes<ElementwiseAttributes>();
  const auto* linear =
      attr == nullptr
          ? nullptr
          : std::get_if<Tensor<Linear, DataType::FLOAT32>>(&attr->param);
  if (linear == nullptr) {
    return absl::NotFoundError("Not a linear value inside attributes.");
  }
  *result = *linear;
  return absl::OkStatus();
}

bool IsChannelsMean(const Node& node) {
  const auto* attr = node.operation.TryGetAttributes<MeanAttributes>();
  // Only a mean over channels alone qualifies; a mean that also covers another axis is refused.
  return attr != nullptr && attr->dims == std::set<Axis>{Axis::CHANNELS};
}

// The add of a scalar epsilon to `variance` and the rsqrt after it.
absl::Status EpsilonAndRsqrt(const GraphFloat32& graph, const Node& variance,
                             Node** add, float* epsilon, Node** rsqrt) {
  RETURN_IF_ERROR(GetNextSingleNode(graph, variance, OperationType::ADD, add));
  RETURN_IF_ERROR(GetElementwiseScalarValue(**add, epsilon));
  return GetNextSingleNode(graph, **add, OperationType::RSQRT, rsqrt);
}

// Checks the pattern stays closed, then writes the kernel and commits.
absl::Status Commit(const GpuInfo& gpu_info, CalculationsPrecision precision,
                    const GraphFloat32& graph, const Node& mean,
                    const Node& product, float epsilon,
                    std::vector<NodeId> nodes,
                    const std::map<ValueId, TensorDescriptor>& descriptors,
                    std::set<NodeId>* consumed_nodes,
                    GPUOperationsSubgraph* gpu_subgraph) {
  // Inputs come from the chain's first mean and outputs from the final product. Only the first of
  // each supplies the descriptors and the shape.
  FusedPattern pattern;
  pattern.nodes = std::move(nodes);
  pattern.inputs = graph.FindInputs(mean.id);
  pattern.outputs = graph.FindOutputs(product.id);
  pattern.name = "mean_stddev_normalization";
  pattern.not_suitable = kNormalizationNotSuitable;
  if (pattern.inputs.empty() || pattern.outputs.empty()) {
    return absl::NotFoundError(kNormalizationNotSuitable);
  }
  auto src = descriptors.find(pattern.inputs[0]->id);
  auto dst = descriptors.find(pattern.outputs[0]->id);
  if (src == descriptors.end() || dst == descriptors.end()) {
    return absl::NotFoundError(kNormalizationNotSuitable);
  }
  // The closedness check runs before the kernel is built, so nothing is generated for a pattern it
  // refuses.
  RETURN_IF_ERROR(CheckPatternIsClosed(graph, pattern));
  OperationDef definition;
  definition.precision = precision;
  definition.src_tensors = {src->second};
  definition.dst_tensors = {dst->second};
  // Two passes: one pass cancels when the mean is large against the spread.
  auto operation = std::make_unique<MeanStdDevNormalization>(
      CreateMeanStdDevNormalization(definition, gpu_info,
                                    pattern.inputs[0]->tensor.shape, epsilon,
                                    /*two_step=*/true));
  // On success the listed nodes are handed over to the subgraph as one operation through
  // consumed_nodes.
  return CommitPattern(graph, pattern, std::move(operation), consumed_nodes,
                       gpu_subgraph);
}

// (x - mean(x)) * rsqrt(mean((x - mean(x))^2) + epsilon).
absl::Status TryDifferenceChain(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    const GraphFloat32& graph, NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph) {
  const absl::Status not_suitable = absl::NotFoundError(kNormalizationNotSuitable);
  Node* mean = graph.GetNode(first_node_id);
  RETURN_IF_ERROR(CheckIfValidNodeOfType(mean, OperationType::MEAN));
  if (!IsChannelsMean(*mean)) return not_suitable;
  Node* diff;
  RETURN_IF_ERROR(GetNextSingleNode(graph, *mean, OperationType::SUBTRACT, &diff));
  // The very value the mean reads, compared by id: two different graph
  // inputs have no producer either.
  if (!ReadsInOrder(graph, *diff, FirstInput(graph, *mean),
                    FirstOutput(graph, *mean))) {
    return not_suitable;
  }
  const Value* diff_out = FirstOutput(graph, *diff);
  if (diff_out == nullptr) return not_suitable;
  const std::vector<Node*> diff_consumers = graph.FindConsumers(diff_out->id);
  // The difference must feed exactly a square and the final product. Either order in the consumer
  // list is accepted by first testing which one is the square.
  if (diff_consumers.size() != 2) return not_suitable;
  const bool first_is_square =
      CheckIfValidNodeOfType(diff_consumers[0], OperationType::SQUARE).ok();
  Node* square = diff_consumers[first_is_square ? 0 : 1];
  Node* product = diff_consumers[first_is_square ? 1 : 0];
  RETURN_IF_ERROR(CheckIfValidNodeOfType(square, OperationType::SQUARE));
  RETURN_IF_ERROR(CheckIfValidNodeOfType(product, OperationType::MUL));
  Node* variance;
  RETURN_IF_ERROR(
      GetNextSingleNode(graph, *square, OperationType::MEAN, &variance));
  if (!IsChannelsMean(*variance)) return not_suitable;
  Node* add;
  float epsilon;
  Node* rsqrt;
  RETURN_IF_ERROR(EpsilonAndRsqrt(graph, *variance, &add, &epsilon, &rsqrt));
  Node* last;
  RETURN_IF_ERROR(GetNextSingleNode(graph, *rsqrt, OperationType::MUL, &last));
  // The rsqrt branch must rejoin at the very MUL that takes the difference, closing the pattern.
  if (last != product) return not_suitable;
  return Commit(gpu_info, precision, graph, *mean, *product, epsilon,
                {mean->id, diff->id, square->id, variance->id, add->id,
                 rsqrt->id, product->id},
                descriptors, consumed_nodes, gpu_subgraph);
}

// (x - mean(x)) * (rsqrt(mean(x^2) - mean(x)^2 + epsilon) * ones).
absl::Status TrySquaresChain(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    const GraphFloat32& graph, NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph) {
  const absl::Status not_suitable = absl::NotFoundError(kNormalizationNotSuitable);
  const Node* first = graph.GetNode(first_node_id);
  if (first == nullptr) return absl::NotFoundError("Invalid node.");
  const OperationType first_type = OperationTypeFromString(first->operation.type);
  // The search may start at either the mean or the square of x, since both read x directly.
  if (first_type != OperationType::MEAN && first_type != OperationType::SQUARE) {
    return not_suitable;
  }
  const std::vector<Value*> first_inputs = graph.FindInputs(first->id);
  if (first_inputs.size() != 1) return not_suitable;
  const Value* x = first_inputs[0];
  // Exactly one reader of each kind: with two, which one belongs to the
  // chain would hang on the order of the consumer list.
  Node* mean = nullptr;
  Node* diff = nullptr;
  Node* square = nullptr;
  for (Node* consumer : graph.FindConsumers(x->id)) {
    Node** slot = nullptr;
    switch (OperationTypeFromString(consumer->operation.type)) {
      case OperationType::MEAN: slot = &mean; break;
      case OperationType::SUBTRACT: slot = &diff; break;
      case OperationType::SQUARE: slot = &square; break;
      default: continue;
    }
    if (*slot != nullptr) return not_suitable;
    *slot = consumer;
  }
  if (mean == nullptr || diff == nullptr || square == nullptr) {
    return not_suitable;
  }
  // A mean or square already taken by an earlier pattern cannot be claimed a second time.
  if (consumed_nodes->count(square->id) != 0 ||
      consumed_nodes->count(mean->id) != 0) {
    return not_suitable;
  }
  if (!IsChannelsMean(*mean)) return not_suitable;
  const Value* mean_out = FirstOutput(graph, *mean);
  if (mean_out == nullptr) return not_suitable;
  const std::vector<Node*> mean_consumers = graph.FindConsumers(mean_out->id);
  // The mean must feed exactly two nodes: the difference found above and its own square.
  if (mean_consumers.size() != 2) return not_suitable;
  Node* mean_square = nullptr;
  for (Node* consumer : mean_consumers) {
    const OperationType type = OperationTypeFromString(consumer->operation.type);
    if (type == OperationType::SUBTRACT) {
      if (consumer != diff) return not_suitable;
    } else if (type == OperationType::SQUARE) {
      mean_square = consumer;
    } else {
      return not_suitable;
    }
  }
  if (mean_square == nullptr) return not_suitable;
  // x - mean: the other order would flip the sign of every output.
  if (!ReadsInOrder(graph, *diff, x, mean_out)) return not_suitable;
  Node* squares_mean;
  RETURN_IF_ERROR(
      GetNextSingleNode(graph, *square, OperationType::MEAN, &squares_mean));
  if (!IsChannelsMean(*squares_mean)) return not_suitable;
  Node* variance;
  RETURN_IF_ERROR(
      GetNextSingleNode(graph, *squares_mean, OperationType::SUBTRACT, &variance));
  Node* variance2;
  RETURN_IF_ERROR(
      GetNextSingleNode(graph, *mean_square, OperationType::SUBTRACT, &variance2));
  // Both branches must meet at one subtract.
  if (variance2 != variance) return not_suitable;
  // mean(x^2) - mean^2: the other order is a negative variance.
  if (!ReadsInOrder(graph, *variance, FirstOutput(graph, *squares_mean),
                    FirstOutput(graph, *mean_square))) {
    return not_suitable;
  }
  Node* product;
  RETURN_IF_ERROR(GetNextSingleNode(graph, *diff, OperationType::MUL, &product));
  Node* add;
  float epsilon;
  Node* rsqrt;
  RETURN_IF_ERROR(EpsilonAndRsqrt(graph, *variance, &add, &epsilon, &rsqrt));
  Node* scale;
  RETURN_IF_ERROR(GetNextSingleNode(graph, *rsqrt, OperationType::MUL, &scale));
  Tensor<Linear, DataType::FLOAT32> ones;
  // The extra multiply must be by a tensor of ones, which leaves the scale unchanged. An empty
  // tensor is refused because the loop alone would accept it.
  RETURN_IF_ERROR(GetElementwiseLinearValue(*scale, &ones));
  if (ones.data.empty()) return not_suitable;
  for (float v : ones.data) {
    if (v != 1.0f) return not_suitable;
  }
  Node* last;
  RETURN_IF_ERROR(GetNextSingleNode(graph, *scale, OperationType::MUL, &last));
  if (last != product) return not_suitable;
  // This chain also commits the two-pass kernel, so a matched mean-of-squares graph is still
  // computed by subtracting the mean first.
  return Commit(gpu_info, precision, graph, *mean, *product, epsilon,
                {mean->id, squares_mean->id, square->id, mean_square->id,
                 diff->id, variance->id, add->id, rsqrt->id, scale->id,
                 product->id},
                descriptors, consumed_nodes, gpu_subgraph);
}

}  // namespace

absl::Status TryMeanStdDevNormalization(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    const GraphFloat32& graph, NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph) {
  // A difference-chain failure of any kind falls through to the squares chain, and only the
  // squares chain's status is returned.
  if (TryDifferenceChain(gpu_info, precision, graph, first_node_id,
                         tensor_descriptors, consumed_nodes, gpu_subgraph)
          .ok()) {
    return absl::OkStatus();
  }
  return TrySquaresChain(gpu_info, precision, graph, first_node_id,
                         tensor_descriptors, consumed_nodes, gpu_subgraph);
}

}  // namespace sorvane
