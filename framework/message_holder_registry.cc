/*
 * Creates an empty message packet from the holder factory registered under a full type name. A
 * failed lookup returns its status.
 */
#include "framework/message_holder_registry.h"

#include <utility>

namespace orvanta {

absl::StatusOr<Packet> MakeEmptyMessagePacket(absl::string_view full_name) {
  absl::StatusOr<std::unique_ptr<packet_internal::HolderBase>> holder =
      packet_internal::MessageHolderRegistry::functions()->Invoke(full_name);
  if (!holder.ok()) return holder.status();
  return packet_internal::Create(holder->release());
}

}  // namespace orvanta
