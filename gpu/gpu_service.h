#ifndef GPU_GPU_SERVICE_H_
#define GPU_GPU_SERVICE_H_

#include "absl/status/statusor.h"
#include "framework/graph_service.h"
#include "framework/packet.h"

namespace orvanta {

class GpuResources;

// A graph given no GPU resources makes its own, with an unshared context.
template <>
absl::StatusOr<Packet> GraphService<GpuResources>::CreateDefaultObject() const;

// The graph's GPU resources: its GL contexts, their executors and the
// texture pool.
inline constexpr GraphService<GpuResources> kGpuService(
    "kGpuService", GraphServiceBase::kAllowDefaultInitialization);

}  // namespace orvanta

#endif  // GPU_GPU_SERVICE_H_
