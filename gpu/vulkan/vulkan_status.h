#ifndef GPU_VULKAN_VULKAN_STATUS_H_
#define GPU_VULKAN_VULKAN_STATUS_H_

#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "compat/source_location.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace orvanta {

// A Vulkan result as a status: OK for success, otherwise "Vulkan <name> at
// <file>:<line>" with the code of the result's class (out of memory:
// resource exhausted, timeout: deadline exceeded, incompatible driver: failed
// precondition, anything else, positive results included: unknown).
absl::Status StatusFromVulkan(
    vk::Result result,
    absl::SourceLocation location = absl::SourceLocation::current());

// The value of a successful call, or the call's status. The value is taken
// only on success; on failure it is destroyed with the result.
template <typename T>
absl::StatusOr<T> StatusOrFromVulkan(
    vk::ResultValue<T>&& result,
    absl::SourceLocation location = absl::SourceLocation::current()) {
  if (result.result != vk::Result::eSuccess) {
    return StatusFromVulkan(result.result, location);
  }
  return std::move(result.value);
}

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_STATUS_H_
