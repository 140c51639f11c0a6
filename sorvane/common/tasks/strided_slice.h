#ifndef SORVANE_COMMON_TASKS_STRIDED_SLICE_H_
#define SORVANE_COMMON_TASKS_STRIDED_SLICE_H_

#include "absl/status/status.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Copies a strided window of the source: per axis an offset and a stride,
// bound at run time from the attributes and the bound source's extents.
// Whole slices when the channel stride is 1 and the channel start a
// multiple of 4; otherwise channel by channel, the channel read clamped
// into the source and the lanes past the destination's channels zero.
class StridedSlice : public GPUOperation {
 public:
  StridedSlice() = default;
  StridedSlice(const OperationDef& definition, const SliceAttributes& attr);
  StridedSlice(StridedSlice&& operation) = default;
  StridedSlice& operator=(StridedSlice&& operation) = default;
  StridedSlice(const StridedSlice&) = delete;
  StridedSlice& operator=(const StridedSlice&) = delete;

  // InvalidArgument, naming the axis, when the window's first or last
  // position on an axis lies outside the bound source; the arguments are
  // then left as they were.
  absl::Status BindArguments(ArgumentsBinder* args) override;
  Vec3<int> GetGridSize() const override;

 private:
  std::string GetStridedSliceCode(const OperationDef& definition, bool aligned);

  SliceAttributes attributes_;
};

StridedSlice CreateStridedSlice(const OperationDef& definition,
                                const SliceAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_STRIDED_SLICE_H_
