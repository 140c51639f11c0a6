#ifndef FRAMEWORK_GRAPH_SERVICE_MANAGER_H_
#define FRAMEWORK_GRAPH_SERVICE_MANAGER_H_

#include <map>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "framework/graph_service.h"
#include "framework/packet.h"

namespace orvanta {

// A graph's service objects, keyed by service key. Written before a run and
// only read during it.
class GraphServiceManager {
 public:
  // Stores or replaces the packet of `service`. Always OK.
  absl::Status SetServicePacket(const GraphServiceBase& service, Packet packet);
  // The stored packet, or an empty packet.
  Packet GetServicePacket(const GraphServiceBase& service) const;

  template <typename T>
  absl::Status SetServiceObject(const GraphService<T>& service,
                                std::shared_ptr<T> object) {
    return SetServicePacket(service,
                            MakePacket<std::shared_ptr<T>>(std::move(object)));
  }

  // Null when the service was never set.
  template <typename T>
  std::shared_ptr<T> GetServiceObject(const GraphService<T>& service) const {
    Packet packet = GetServicePacket(service);
    if (packet.IsEmpty()) return nullptr;
    return packet.Get<std::shared_ptr<T>>();
  }

  const std::map<std::string, Packet>& ServicePackets() const {
    return service_packets_;
  }

 private:
  std::map<std::string, Packet> service_packets_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_GRAPH_SERVICE_MANAGER_H_
