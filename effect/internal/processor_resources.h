#ifndef EFFECT_INTERNAL_PROCESSOR_RESOURCES_H_
#define EFFECT_INTERNAL_PROCESSOR_RESOURCES_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "effect/processor_types.h"
#include "effect/shared/operation_queue.h"
#include "gpu/gpu_resources.h"

namespace ombrix::effect {

// A threaded queue exactly for kAsynchronous; every other mode runs inline.
// Fails when the queue's thread cannot start.
absl::StatusOr<std::unique_ptr<shared::OperationQueue>> MakeOperationQueue(
    const std::string& name, ProcessingMode mode);

namespace internal {

// New GPU resources (a GL context of their own, on its own thread) sharing
// the host's context; empty when the components carry no GL context. Each
// call makes new resources.
absl::StatusOr<std::shared_ptr<orvanta::GpuResources>> CreateGpuResources(
    const ExternalGraphComponents& components);

}  // namespace internal
}  // namespace ombrix::effect

#endif  // EFFECT_INTERNAL_PROCESSOR_RESOURCES_H_
