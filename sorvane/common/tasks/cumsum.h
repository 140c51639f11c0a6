#ifndef SORVANE_COMMON_TASKS_CUMSUM_H_
#define SORVANE_COMMON_TASKS_CUMSUM_H_

#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Inclusive running sum along one axis: one work item walks the whole axis,
// summing in float whatever the tensors' type. Lanes past the destination's
// channels are zero.
class Cumsum : public GPUOperation {
 public:
  Cumsum() = default;
  explicit Cumsum(Axis axis) : axis_(axis) {}
  Cumsum(Cumsum&& operation) = default;
  Cumsum& operator=(Cumsum&& operation) = default;
  Cumsum(const Cumsum&) = delete;
  Cumsum& operator=(const Cumsum&) = delete;

  // Adds "src_tensor" and "dst_tensor" and sets the kernel text.
  void GetCumsumCode(const OperationDef& definition);
  // From the first source: its extents with the summed axis as 1, as (W*B,
  // H*D, S).
  Vec3<int> GetGridSize() const override;

 private:
  Axis axis_ = Axis::UNKNOWN;
};

Cumsum CreateCumsum(const OperationDef& definition,
                    const CumsumAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CUMSUM_H_
