#ifndef FRAMEWORK_MESSAGE_HOLDER_REGISTRY_H_
#define FRAMEWORK_MESSAGE_HOLDER_REGISTRY_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "framework/packet.h"

namespace orvanta::packet_internal {

// Makes packet holders of message types by their full type name, so packets
// of a registered message type can be made and read by reflection without
// its C++ type.
class MessageHolderRegistry {
 public:
  using Factory = std::function<std::unique_ptr<HolderBase>()>;

  // A later registration of the same name replaces the earlier factory.
  static void Register(const std::string& type_name, Factory factory);
  // A holder owning a new empty message; null for an unregistered name.
  static std::unique_ptr<HolderBase> CreateByName(absl::string_view type_name);
};

// Registers message type T under its full name; run once at load through a
// namespace-scope token: `static const bool kToken =
// InternalMessageRegistrator<Foo>::Make();`.
template <typename T>
struct InternalMessageRegistrator {
  static bool Make() {
    MessageHolderRegistry::Register(T().GetTypeName(), [] {
      return std::unique_ptr<HolderBase>(new Holder<T>(new T()));
    });
    return true;
  }
};

}  // namespace orvanta::packet_internal

#endif  // FRAMEWORK_MESSAGE_HOLDER_REGISTRY_H_
