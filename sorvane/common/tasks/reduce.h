#ifndef SORVANE_COMMON_TASKS_REDUCE_H_
#define SORVANE_COMMON_TASKS_REDUCE_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/model.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/subgraph.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {

// Mean, sum, product, maximum or minimum over a set of axes, of one tensor
// or of the sum of two of equal shape. Long reductions share one output
// element among a work group that combines its partials in local memory;
// half-precision sources still accumulate in float.
class Reduce : public GPUOperation {
 public:
  enum class Type { MEAN, SUM, PRODUCT, MAXIMUM, MINIMUM };

  Reduce() = default;
  // `axis_to_reduce` maps each reduced axis to its extent in the source.
  Reduce(const std::map<Axis, int>& axis_to_reduce, Type type,
         const OperationDef& definition, const GpuInfo& gpu_info,
         bool two_inputs);
  Reduce(Reduce&& operation) noexcept;
  Reduce& operator=(Reduce&& operation) noexcept;

  // The multipliers of the mean for the bound tensors' sizes.
  absl::Status BindArguments(ArgumentsBinder* args) override;
  Vec3<int> GetGridSize() const override;
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  bool use_wg_reduction() const { return use_wg_reduction_; }

 private:
  std::string GetReduceKernelCode(const OperationDef& definition,
                                  const GpuInfo& gpu_info,
                                  const Vec3<int>& work_group_size,
                                  const std::vector<Axis>& axes_to_reduce,
                                  Type type, bool two_inputs);

  bool use_wg_reduction_ = false;
};

// "reduce_maximum", "reduce_minimum", "reduce_product", "reduce_sum"; any
// other type reduces by the mean.
Reduce CreateReduce(const std::set<Axis>& axis_to_reduce,
                    const BHWC& src_shape, OperationType op_type,
                    const OperationDef& definition, const GpuInfo& gpu_info);
// The same over the sum of the definition's two sources.
Reduce Create2InputReduce(const std::set<Axis>& axis_to_reduce,
                          const BHWC& src_shape, OperationType op_type,
                          const OperationDef& definition,
                          const GpuInfo& gpu_info);

// An "add" of two run-time tensors of one shape whose only consumer is a
// mean or reduction, as one two-input Reduce named
// "ReduceNodes_<add>_<reduce>". NotFound "AddThenReduce not suitable." on
// any mismatch, with `consumed_nodes` and `gpu_subgraph` untouched.
absl::Status TryAddThenReduce(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    const GraphFloat32& graph, NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_REDUCE_H_
