#ifndef FRAMEWORK_API2_PACKET_H_
#define FRAMEWORK_API2_PACKET_H_

#include <memory>
#include <type_traits>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "compat/log/check.h"
#include "framework/packet.h"
#include "framework/timestamp.h"

namespace orvanta {
namespace api2 {

// Payload type of a port or packet that takes any type.
struct AnyType {
  AnyType() = delete;
};

// Payload type of a port or packet that holds one of `T...`.
template <typename... T>
struct OneOf {
  OneOf() = delete;
};

template <typename T = AnyType>
class Packet;

namespace internal {

template <typename T>
inline constexpr bool kIsOneOf = false;
template <typename... T>
inline constexpr bool kIsOneOf<OneOf<T...>> = true;

// True when U is one of the alternatives of the OneOf T.
template <typename T, typename U>
inline constexpr bool kIsAlternative = false;
template <typename... T, typename U>
inline constexpr bool kIsAlternative<OneOf<T...>, U> =
    (std::is_same_v<T, U> || ...);

// One payload type, neither AnyType nor a OneOf.
template <typename T>
inline constexpr bool kIsConcrete = !std::is_same_v<T, AnyType> &&
                                    !kIsOneOf<T>;

// The payload of a typed packet. An empty packet or one of another type is a
// programming error: callers check IsEmpty() and rely on validated contracts.
template <typename T>
const T& CheckedPayload(const packet_internal::HolderBase* payload_) {
  CHECK(payload_);
  const auto* typed_payload =
      payload_->GetTypeId() == kTypeId<T>
          ? static_cast<const packet_internal::Holder<T>*>(payload_)
          : nullptr;
  CHECK(typed_payload) << "The Packet stores \"" << payload_->DebugTypeName()
                       << "\", but \"" << KavemiTypeStringOrDemangled<T>()
                       << "\" was requested.";
  return typed_payload->data();
}

template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace internal

// The packet of typed calculators: a shared holder and a timestamp, like
// orvanta::Packet, whose type the port or the template argument fixes.
// Copies share the payload; a move takes it and leaves the source without
// one (its timestamp stays).
class PacketBase {
 public:
  PacketBase() = default;

  bool IsEmpty() const { return payload_ == nullptr; }
  class Timestamp Timestamp() const {
    return timestamp_;
  }

  // A copy sharing the payload, stamped with `timestamp`.
  PacketBase At(class Timestamp timestamp) const& {
    return PacketBase(payload_, timestamp);
  }
  // Re-stamps and moves this packet out.
  PacketBase At(class Timestamp timestamp) && {
    return PacketBase(std::move(payload_), timestamp);
  }

  template <typename T>
  bool Has() const {
    return payload_ != nullptr && payload_->GetTypeId() == kTypeId<T>;
  }
  // The payload; the packet must hold a T.
  template <typename T>
  const T& Get() const {
    return internal::CheckedPayload<T>(payload_.get());
  }
  // The same packet seen as a Packet<T>; its type is checked by Get().
  template <typename T>
  Packet<T> As() const& {
    Packet<T> packet;
    packet.payload_ = payload_;
    packet.timestamp_ = timestamp_;
    return packet;
  }
  template <typename T>
  Packet<T> As() && {
    Packet<T> packet;
    packet.payload_ = std::move(payload_);
    packet.timestamp_ = timestamp_;
    return packet;
  }

 protected:
  PacketBase(std::shared_ptr<packet_internal::HolderBase> payload,
             class Timestamp timestamp)
      : payload_(std::move(payload)), timestamp_(timestamp) {}

  std::shared_ptr<packet_internal::HolderBase> payload_;
  class Timestamp timestamp_;

 private:
  friend PacketBase FromOldPacket(const orvanta::Packet& packet);
  friend PacketBase FromOldPacket(orvanta::Packet&& packet);
  friend orvanta::Packet ToOldPacket(const PacketBase& packet);
  friend orvanta::Packet ToOldPacket(PacketBase&& packet);
};

// A packet sharing the holder and the timestamp of `packet`.
inline PacketBase FromOldPacket(const orvanta::Packet& packet) {
  return PacketBase(packet_internal::GetHolderShared(packet),
                    packet.Timestamp());
}
// Takes the holder of `packet`.
inline PacketBase FromOldPacket(orvanta::Packet&& packet) {
  class Timestamp timestamp = packet.Timestamp();
  return PacketBase(packet_internal::GetHolderShared(std::move(packet)),
                    timestamp);
}
// An orvanta::Packet sharing the holder and the timestamp of `packet`.
inline orvanta::Packet ToOldPacket(const PacketBase& packet) {
  return packet_internal::Create(packet.payload_, packet.timestamp_);
}
// Takes the holder: `packet` ends without one, its timestamp unchanged.
inline orvanta::Packet ToOldPacket(PacketBase&& packet) {
  return packet_internal::Create(std::move(packet.payload_),
                                 packet.timestamp_);
}

// A packet of one payload type T.
template <typename T>
class Packet : public PacketBase {
  static_assert(internal::kIsConcrete<T>);

 public:
  Packet() = default;

  const T& Get() const { return internal::CheckedPayload<T>(payload_.get()); }
  const T& operator*() const { return Get(); }
  const T* operator->() const { return &Get(); }
  // The payload, or `fallback` when the packet is empty.
  template <typename U>
  T GetOr(U&& fallback) const {
    return IsEmpty() ? static_cast<T>(std::forward<U>(fallback)) : Get();
  }

  Packet At(class Timestamp timestamp) const& {
    return Packet(payload_, timestamp);
  }
  Packet At(class Timestamp timestamp) && {
    return Packet(std::move(payload_), timestamp);
  }

  // Moves the payload out when this packet is its sole owner; the packet
  // then ends empty and keeps its timestamp. Otherwise, or on a type
  // mismatch, an error and the packet is unchanged.
  absl::StatusOr<std::unique_ptr<T>> Consume();

 private:
  Packet(std::shared_ptr<packet_internal::HolderBase> payload,
         class Timestamp timestamp)
      : PacketBase(std::move(payload), timestamp) {}
};

// A packet of any payload type: PacketBase under the typed name.
template <>
class Packet<AnyType> : public PacketBase {
 public:
  Packet() = default;
  Packet(const PacketBase& packet) : PacketBase(packet) {}  // NOLINT
  Packet(PacketBase&& packet) : PacketBase(std::move(packet)) {}  // NOLINT

  Packet At(class Timestamp timestamp) const& {
    return PacketBase::At(timestamp);
  }
  Packet At(class Timestamp timestamp) && {
    return std::move(*this).PacketBase::At(timestamp);
  }
};

// A packet holding one of `T...`.
template <typename... T>
class Packet<OneOf<T...>> : public PacketBase {
 public:
  Packet() = default;
  // From a packet of one of the alternatives.
  template <typename U>
    requires internal::kIsAlternative<OneOf<T...>, U>
  Packet(const Packet<U>& packet) : PacketBase(packet) {}  // NOLINT
  template <typename U>
    requires internal::kIsAlternative<OneOf<T...>, U>
  Packet(Packet<U>&& packet) : PacketBase(std::move(packet)) {}  // NOLINT

  template <typename U>
  bool Has() const {
    static_assert(internal::kIsAlternative<OneOf<T...>, U>);
    return PacketBase::Has<U>();
  }
  template <typename U>
  const U& Get() const {
    static_assert(internal::kIsAlternative<OneOf<T...>, U>);
    return PacketBase::Get<U>();
  }

  // Calls the one of `visitors` that takes the held alternative; the packet
  // must not be empty. All visitors return the same type.
  template <typename... F>
  auto Visit(const F&... visitors) const {
    internal::Overload<F...> visitor{visitors...};
    return VisitAs<T...>(visitor);
  }

  Packet At(class Timestamp timestamp) const& {
    return Packet(payload_, timestamp);
  }
  Packet At(class Timestamp timestamp) && {
    return Packet(std::move(payload_), timestamp);
  }

 private:
  Packet(std::shared_ptr<packet_internal::HolderBase> payload,
         class Timestamp timestamp)
      : PacketBase(std::move(payload), timestamp) {}

  // The last alternative is not tested: its Get() reports an empty packet or
  // a payload that is none of the alternatives.
  template <typename U, typename... Rest, typename V>
  auto VisitAs(const V& visitor) const {
    if constexpr (sizeof...(Rest) == 0) {
      return visitor(PacketBase::Get<U>());
    } else {
      if (PacketBase::Has<U>()) return visitor(PacketBase::Get<U>());
      return VisitAs<Rest...>(visitor);
    }
  }
};

// A new packet owning a T made from `args`, timestamp Unset().
template <typename T, typename... Args>
Packet<T> MakePacket(Args&&... args) {
  return FromOldPacket(::orvanta::MakePacket<T>(std::forward<Args>(args)...))
      .template As<T>();
}

template <typename T>
absl::StatusOr<std::unique_ptr<T>> Packet<T>::Consume() {
  if (payload_ != nullptr && payload_->HasForeignOwner()) {
    return absl::InternalError(
        "Foreign holder can't release data ptr without ownership.");
  }
  // The untyped packet does the checks; the holder comes back unless the
  // payload was taken.
  orvanta::Packet old = ToOldPacket(std::move(*this));
  absl::StatusOr<std::unique_ptr<T>> payload = old.Consume<T>();
  payload_ = packet_internal::GetHolderShared(std::move(old));
  return payload;
}

}  // namespace api2
}  // namespace orvanta

#endif  // FRAMEWORK_API2_PACKET_H_
