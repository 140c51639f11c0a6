/*
 * Builds the default GPU service object: unless the service forbids default initialization, it
 * creates resources with an unshared context and returns them in a packet.
 */
#include "gpu/gpu_service.h"

#include <memory>

#include "gpu/gpu_resources.h"
#include "util/task/status_macros.h"

namespace orvanta {

template <>
absl::StatusOr<Packet> GraphService<GpuResources>::CreateDefaultObject() const {
  if (default_init != kAllowDefaultInitialization) {
    return DefaultInitializationUnsupported();
  }
  ASSIGN_OR_RETURN(std::shared_ptr<GpuResources> resources,
                   GpuResources::Create());
  return MakePacket<std::shared_ptr<GpuResources>>(std::move(resources));
}

}  // namespace orvanta
