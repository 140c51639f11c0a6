#include "framework/tool/callback_target.h"

#include <cstdio>
#include <map>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "framework/timestamp.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace tool {
namespace {

absl::Mutex registry_mutex(absl::kConstInit);

// Live registrations; an address may be registered more than once.
std::multimap<const void*, CallbackTargetType>& Registry()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mutex) {
  static auto* registry = new std::multimap<const void*, CallbackTargetType>;
  return *registry;
}

void Register(const void* address, CallbackTargetType type) {
  absl::MutexLock lock(&registry_mutex);
  Registry().emplace(address, type);
}

}  // namespace

CallbackTargetRegistration::CallbackTargetRegistration(
    std::vector<Packet>* target)
    : address_(target), type_(CallbackTargetType::kVectorPacket) {
  Register(address_, type_);
}

CallbackTargetRegistration::CallbackTargetRegistration(Packet* target)
    : address_(target), type_(CallbackTargetType::kPostStreamPacket) {
  Register(address_, type_);
}

CallbackTargetRegistration::~CallbackTargetRegistration() {
  absl::MutexLock lock(&registry_mutex);
  auto [begin, end] = Registry().equal_range(address_);
  for (auto it = begin; it != end; ++it) {
    if (it->second == type_) {
      Registry().erase(it);
      return;
    }
  }
}

std::string CallbackTargetRegistration::PointerText() const {
  return absl::StrFormat("%p", address_);
}

// Configurations that carry such addresses are built by the library itself;
// the address is used only after CheckCallbackTarget found it registered, so
// one coming from the host (or any other outside source) cannot make a
// callback write to memory of its choosing.
absl::StatusOr<void*> ParsePointerText(absl::string_view text) {
  const std::string terminated(text);
  void* address = nullptr;
  if (std::sscanf(terminated.c_str(), "%p", &address) != 1) {
    return absl::InvalidArgumentError(
        "Stored pointer value in options is invalid.");
  }
  return address;
}

absl::Status CheckCallbackTarget(const void* address, CallbackTargetType type) {
  absl::MutexLock lock(&registry_mutex);
  auto [begin, end] = Registry().equal_range(address);
  for (auto it = begin; it != end; ++it) {
    if (it->second == type) return absl::OkStatus();
  }
  return absl::InvalidArgumentError(absl::StrFormat(
      "Stored pointer value %p in options is not a callback target that "
      "this library registered.",
      address));
}

absl::StatusOr<std::function<void(const Packet&)>> CallbackToTarget(
    void* address, CallbackTargetType type) {
  RETURN_IF_ERROR(CheckCallbackTarget(address, type));
  switch (type) {
    case CallbackTargetType::kVectorPacket: {
      auto* target = static_cast<std::vector<Packet>*>(address);
      return [target](const Packet& packet) { target->push_back(packet); };
    }
    case CallbackTargetType::kPostStreamPacket: {
      auto* target = static_cast<Packet*>(address);
      return [target](const Packet& packet) {
        if (packet.Timestamp() == Timestamp::PostStream()) *target = packet;
      };
    }
  }
  return absl::InternalError("unknown callback target type");
}

}  // namespace tool
}  // namespace orvanta
