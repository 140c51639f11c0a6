#include "framework/tool/callback_target.h"

#include <cstdio>
#include <map>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "framework/timestamp.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace tool {
namespace {

absl::Mutex registry_mutex(absl::kConstInit);

struct Target {
  CallbackTargetType type;
  // Serialises the callbacks writing to the target: several nodes may share
  // one callback and run at once.
  std::shared_ptr<absl::Mutex> write_mutex;
};

// Live registrations; an address may be registered more than once.
std::multimap<const void*, Target>& Registry()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mutex) {
  static auto* registry = new std::multimap<const void*, Target>;
  return *registry;
}

void Register(const void* address, CallbackTargetType type) {
  // All registrations of one address share the write lock.
  absl::MutexLock lock(&registry_mutex);
  auto it = Registry().find(address);
  Registry().emplace(address,
                     Target{type, it != Registry().end()
                                      ? it->second.write_mutex
                                      : std::make_shared<absl::Mutex>()});
}

// The write lock of the registration of `address` as `type`.
absl::StatusOr<std::shared_ptr<absl::Mutex>> FindTarget(
    const void* address, CallbackTargetType type) {
  absl::MutexLock lock(&registry_mutex);
  auto [begin, end] = Registry().equal_range(address);
  for (auto it = begin; it != end; ++it) {
    if (it->second.type == type) return it->second.write_mutex;
  }
  return absl::InvalidArgumentError(absl::StrFormat(
      "Stored pointer value %p in options is not a callback target that "
      "this library registered.",
      address));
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
    if (it->second.type == type_) {
      Registry().erase(it);
      return;
    }
  }
}

std::string CallbackTargetRegistration::PointerText() const {
  return absl::StrFormat("%p", address_);
}

// Configurations that carry such addresses are built by the library itself;
// the address is used only after FindTarget found it registered, so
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

absl::StatusOr<std::function<void(const Packet&)>> CallbackToTarget(
    void* address, CallbackTargetType type) {
  ASSIGN_OR_RETURN(std::shared_ptr<absl::Mutex> mutex,
                   FindTarget(address, type));
  switch (type) {
    case CallbackTargetType::kVectorPacket: {
      auto* target = static_cast<std::vector<Packet>*>(address);
      return [target, mutex](const Packet& packet) {
        absl::MutexLock lock(mutex.get());
        target->push_back(packet);
      };
    }
    case CallbackTargetType::kPostStreamPacket: {
      auto* target = static_cast<Packet*>(address);
      return [target, mutex](const Packet& packet) {
        if (packet.Timestamp() != Timestamp::PostStream()) return;
        absl::MutexLock lock(mutex.get());
        *target = packet;
      };
    }
  }
  return absl::InternalError("unknown callback target type");
}

}  // namespace tool
}  // namespace orvanta
