#ifndef SORVANE_COMMON_TASKS_MEAN_STDDEV_NORMALIZATION_H_
#define SORVANE_COMMON_TASKS_MEAN_STDDEV_NORMALIZATION_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/model.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/subgraph.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {

// Normalizes every pixel over its channels: (value - mean) / sqrt(variance
// + bias), all arithmetic in float. The channels of a position are summed
// by one thread, or split among the z threads of a work group that combine
// their partial sums in local memory.
class MeanStdDevNormalization : public GPUOperation {
 public:
  MeanStdDevNormalization() = default;
  // `two_step`: the variance is the mean of squared differences from the
  // mean (a second pass over the slices); otherwise mean(x^2) - mean^2 from
  // one pass, clamped at 0, which loses everything to cancellation when the
  // mean is large against the spread.
  MeanStdDevNormalization(const OperationDef& definition,
                          const GpuInfo& gpu_info, const BHWC& shape,
                          float variance_bias, bool two_step);
  MeanStdDevNormalization(MeanStdDevNormalization&& operation) noexcept;
  MeanStdDevNormalization& operator=(
      MeanStdDevNormalization&& operation) noexcept;

  // (dst width * batch, dst height, z), z the work group's with the
  // reduction and 1 without.
  Vec3<int> GetGridSize() const override;
  // With the reduction only the fixed work group: the text depends on it.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  bool use_wg_reduction() const { return use_wg_reduction_; }

 private:
  std::string GetNormalizationCode(const OperationDef& definition,
                                   const GpuInfo& gpu_info, int channels,
                                   bool two_step);

  bool use_wg_reduction_ = false;
};

MeanStdDevNormalization CreateMeanStdDevNormalization(
    const OperationDef& definition, const GpuInfo& gpu_info,
    const BHWC& shape, float variance_bias = 1.0e-8f, bool two_step = true);

// Whether the slices of a position are split among a work group: always,
// except on Adreno with at most 32 slices and at least 128 positions.
bool UseWorkGroupReduction(const GpuInfo& gpu_info, const BHWC& shape);
// The work group used with the reduction: (1, 1, z) for a single position,
// otherwise z threads per position and as many positions along x (then y)
// as the vendor's cap allows.
Vec3<int> GetRecommendedWorkGroupSize(const GpuInfo& gpu_info,
                                      const BHWC& shape);

// The chains that spell the normalization out, as one kernel named
// "mean_stddev_normalization" (two-step variance, the graph's epsilon):
// mean, subtract, square, mean, add, rsqrt, mul over the differences; or
// mean and square of the input, the difference of the means of squares and
// the squared mean, add, rsqrt, a multiply by ones and the final mul.
// NotFound on a mismatch ("MeanStdDevNormalization not suitable." or the
// step's own message), leaving `consumed_nodes` and `gpu_subgraph` as they
// were.
absl::Status TryMeanStdDevNormalization(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    const GraphFloat32& graph, NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_MEAN_STDDEV_NORMALIZATION_H_
