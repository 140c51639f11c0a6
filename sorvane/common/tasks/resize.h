#ifndef SORVANE_COMMON_TASKS_RESIZE_H_
#define SORVANE_COMMON_TASKS_RESIZE_H_

#include <string>

#include "absl/status/status.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Scales width and height by nearest-neighbour (sampling type NEAREST) or
// bilinear sampling (any other type), with the aligned-corner and
// half-pixel-centre conventions. The scale factors follow the bound
// tensors' sizes.
class Resize : public GPUOperation {
 public:
  Resize() = default;
  Resize(const OperationDef& definition, const Resize2DAttributes& attr);
  Resize(Resize&& operation) noexcept;
  Resize& operator=(Resize&& operation) noexcept;

  absl::Status BindArguments(ArgumentsBinder* args) override;
  Vec3<int> GetGridSize() const override;

  // The kernel text; registers the tensors and the two scale factors.
  std::string GetResizeCode(const OperationDef& definition,
                            const Resize2DAttributes& attr);

 private:
  Resize2DAttributes attr_;
};

Resize CreateResize(const OperationDef& definition,
                    const Resize2DAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_RESIZE_H_
