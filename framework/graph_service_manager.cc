/*
 * Keeps service packets in a map keyed by the service's key string, so services sharing a key
 * share one slot; an unknown key reads back as an empty packet.
 */
#include "framework/graph_service_manager.h"

#include <utility>

namespace orvanta {

absl::Status GraphServiceManager::SetServicePacket(
    const GraphServiceBase& service, Packet packet) {
  service_packets_[service.key] = std::move(packet);
  return absl::OkStatus();
}

Packet GraphServiceManager::GetServicePacket(
    const GraphServiceBase& service) const {
  auto it = service_packets_.find(service.key);
  return it == service_packets_.end() ? Packet() : it->second;
}

}  // namespace orvanta
