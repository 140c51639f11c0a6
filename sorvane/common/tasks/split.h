#ifndef SORVANE_COMMON_TASKS_SPLIT_H_
#define SORVANE_COMMON_TASKS_SPLIT_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Cuts the source along one axis into the destinations, in order. Along
// channels the text is unrolled from the destinations' channel counts and
// the lanes past each destination's channels are zero; along other axes
// each destination's extent is walked at run time, reads guarded by the
// source's extent.
class Split : public GPUOperation {
 public:
  Split() = default;
  Split(const GpuInfo& gpu_info, const OperationDef& definition,
        const SplitAttributes& attr, const std::vector<int>& channels);
  Split(Split&& operation) = default;
  Split& operator=(Split&& operation) = default;
  Split(const Split&) = delete;
  Split& operator=(const Split&) = delete;

  // From the first source: its extents with the split axis as 1, as (W*B,
  // H*D, S).
  Vec3<int> GetGridSize() const override;

 private:
  std::string GetSplitChannelsCode(const GpuInfo& gpu_info,
                                   const OperationDef& definition,
                                   const std::vector<int>& channels);
  std::string GetSplitCode(const OperationDef& definition);

  Axis axis_ = Axis::UNKNOWN;
};

// InvalidArgument when `channels` does not hold one count per destination
// matching its descriptor, or when the destinations' extents along the
// axis do not add up to the source's.
absl::StatusOr<Split> CreateSplit(const GpuInfo& gpu_info,
                                  const OperationDef& definition,
                                  const SplitAttributes& attr,
                                  const std::vector<int>& channels);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_SPLIT_H_
