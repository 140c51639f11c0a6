/*
 * Holds two small factories for the resources a processor needs: an operation queue, and GPU
 * resources built from the host's GL context.
 */
#include "effect/internal/processor_resources.h"

#include <utility>

#include "util/task/status_macros.h"

namespace ombrix::effect {

absl::StatusOr<std::unique_ptr<shared::OperationQueue>> MakeOperationQueue(
    const std::string& name, ProcessingMode mode) {
  // Only kAsynchronous asks for a threaded queue, so every other mode value, including ones
  // outside the enum, gives an inline queue.
  return shared::OperationQueue::Make(name, mode == kAsynchronous);
}

namespace internal {

absl::StatusOr<std::shared_ptr<orvanta::GpuResources>> CreateGpuResources(
    const ExternalGraphComponents& components) {
  // A missing context is not an error: the result is OK and holds an empty pointer, so callers
  // must check for null.
  if (components.gl_context == nullptr) {
    return std::shared_ptr<orvanta::GpuResources>();
  }
  auto status_or_resources =
      orvanta::GpuResources::Create(components.gl_context);
  // A creation failure becomes an error status that carries the text below.
  RET_CHECK_OK(status_or_resources)
      << "Failed to create GPU resources from gl context";
  return std::move(status_or_resources).value();
}

}  // namespace internal
}  // namespace ombrix::effect
