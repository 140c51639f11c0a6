/*
 * Turns a vk::Result into an absl::Status. Memory exhaustion, timeout and incompatible-driver
 * results get matching codes, and the message carries the caller's source location.
 */
#include "gpu/vulkan/vulkan_status.h"

#include "absl/strings/str_cat.h"

namespace orvanta {

absl::Status StatusFromVulkan(vk::Result result,
                              absl::SourceLocation location) {
  if (result == vk::Result::eSuccess) return absl::OkStatus();
  // Only eSuccess is OK. Every unlisted result, positive ones such as eNotReady included, keeps
  // kUnknown.
  absl::StatusCode code = absl::StatusCode::kUnknown;
  switch (result) {
    case vk::Result::eErrorOutOfHostMemory:
    case vk::Result::eErrorOutOfDeviceMemory:
      code = absl::StatusCode::kResourceExhausted;
      break;
    case vk::Result::eTimeout:
      code = absl::StatusCode::kDeadlineExceeded;
      break;
    case vk::Result::eErrorIncompatibleDriver:
      code = absl::StatusCode::kFailedPrecondition;
      break;
    default:
      break;
  }
  return absl::Status(code, absl::StrCat("Vulkan ", vk::to_string(result),
                                         " at ", location.file_name(), ":",
                                         location.line()));
}

}  // namespace orvanta
