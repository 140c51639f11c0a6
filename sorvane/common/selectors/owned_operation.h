#ifndef SORVANE_COMMON_SELECTORS_OWNED_OPERATION_H_
#define SORVANE_COMMON_SELECTORS_OWNED_OPERATION_H_

// What every selector does with a factory's result: the kernel as an owned
// GPUOperation of its own class, or the factory's refusal unchanged.

#include <memory>
#include <type_traits>
#include <utility>

#include "absl/status/statusor.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// For factories that cannot fail.
template <typename K>
std::unique_ptr<GPUOperation> OwnedValue(K op) {
  return std::make_unique<K>(std::move(op));
}

template <typename K>
absl::StatusOr<std::unique_ptr<GPUOperation>> Own(absl::StatusOr<K> op) {
  if (!op.ok()) return op.status();
  return std::unique_ptr<GPUOperation>(std::make_unique<K>(std::move(*op)));
}

inline absl::StatusOr<std::unique_ptr<GPUOperation>> Own(
    absl::StatusOr<std::unique_ptr<GPUOperation>> op) {
  return op;
}

}  // namespace sorvane

#endif  // SORVANE_COMMON_SELECTORS_OWNED_OPERATION_H_
