#ifndef FRAMEWORK_MESSAGE_HOLDER_REGISTRY_H_
#define FRAMEWORK_MESSAGE_HOLDER_REGISTRY_H_

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "framework/deps/registration.h"
#include "framework/packet.h"

namespace orvanta {

// A packet holding an empty message of the registered type `full_name`
// ("kavemi.JointList"); NotFound when no such message type is registered.
absl::StatusOr<Packet> MakeEmptyMessagePacket(absl::string_view full_name);

}  // namespace orvanta

#define KAVEMI_CONCAT_MESSAGE_INNER(a, b) a##b
#define KAVEMI_CONCAT_MESSAGE(a, b) KAVEMI_CONCAT_MESSAGE_INNER(a, b)

// Makes packets of message type `type` creatable by its full name, e.g.
//   KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::JointList);
// Put it in an ALWAYSLINK library: the type registers once however many
// translation units name it.
#define KAVEMI_REGISTER_MESSAGE_HOLDER(type)                           \
  [[maybe_unused]] static const ::orvanta::RegistrationToken*          \
      KAVEMI_CONCAT_MESSAGE(kavemi_message_holder_, __COUNTER__) =     \
          &::orvanta::packet_internal::InternalMessageRegistrator<     \
              type>::registration

#endif  // FRAMEWORK_MESSAGE_HOLDER_REGISTRY_H_
