#ifndef FRAMEWORK_MESSAGE_HOLDER_REGISTRY_H_
#define FRAMEWORK_MESSAGE_HOLDER_REGISTRY_H_

#include <memory>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "framework/deps/registration.h"
#include "framework/packet.h"

namespace orvanta {
namespace packet_internal {

// Factories of holders of an empty message, by full message name
// ("kavemi.JointList"), so that packets can be made from a type name.
using MessageHolderRegistry =
    GlobalFactoryRegistry<std::unique_ptr<HolderBase>>;

// Registers message type T under its full name. A class template static,
// so T is registered once however many translation units name it.
template <typename T>
struct MessageHolderRegistration {
  static inline const RegistrationToken token = MessageHolderRegistry::Register(
      T::descriptor()->full_name(),
      [] { return std::make_unique<Holder<T>>(new T); });
};

}  // namespace packet_internal

// A packet holding an empty message of the registered type `full_name`;
// NotFound when no such message type is registered.
absl::StatusOr<Packet> MakeEmptyMessagePacket(absl::string_view full_name);

}  // namespace orvanta

#define KAVEMI_CONCAT_MESSAGE_INNER(a, b) a##b
#define KAVEMI_CONCAT_MESSAGE(a, b) KAVEMI_CONCAT_MESSAGE_INNER(a, b)

// Makes packets of message type `type` creatable by its full name, e.g.
//   KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::JointList);
#define KAVEMI_REGISTER_MESSAGE_HOLDER(type)                  \
  [[maybe_unused]] static const ::orvanta::RegistrationToken* \
  KAVEMI_CONCAT_MESSAGE(kavemi_message_holder_, __LINE__) =   \
      &::orvanta::packet_internal::MessageHolderRegistration<type>::token

#endif  // FRAMEWORK_MESSAGE_HOLDER_REGISTRY_H_
