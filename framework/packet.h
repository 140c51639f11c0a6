#ifndef FRAMEWORK_PACKET_H_
#define FRAMEWORK_PACKET_H_

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/deps/registration.h"
#include "framework/timestamp.h"
#include "framework/tool/type_util.h"
#include "framework/type_map.h"
#include "google/protobuf/message_lite.h"

namespace orvanta {

class Packet;

namespace packet_internal {

// Owns one payload. Payloads are immutable once in a holder; only Consume()
// takes one out, and only from a holder it is the sole owner of.
class HolderBase {
 public:
  HolderBase() = default;
  HolderBase(const HolderBase&) = delete;
  HolderBase& operator=(const HolderBase&) = delete;
  virtual ~HolderBase();

  // Registered name of the payload type, else its demangled name.
  virtual std::string DebugTypeName() const = 0;
  // Opaque identity of the payload, for diagnostics.
  virtual const void* DebugDataId() const = 0;
  // Registered name of the payload type, "" when not registered.
  virtual std::string RegisteredTypeName() const = 0;
  virtual TypeId GetTypeId() const = 0;
  // The payload as a message when it is one; null otherwise.
  virtual const google::protobuf::MessageLite* GetProtoMessageLite() const = 0;
  // One pointer per element when the payload is a vector of messages.
  virtual absl::StatusOr<std::vector<const google::protobuf::MessageLite*>>
  GetVectorOfProtoMessageLite() const = 0;
  virtual bool HasForeignOwner() const { return false; }
};

// Factories of empty message holders by the message's full type name
// ("kavemi.CalculatorOptions"): the message types that packets may carry and
// that can be made by name.
using MessageHolderRegistry =
    GlobalFactoryRegistry<std::unique_ptr<HolderBase>>;

// Registers the message type T with MessageHolderRegistry once per process,
// at load. Every holder of a T refers to `registration`, so any code that
// puts a T in a packet registers it; a type that must be known by name
// without that names `registration` in an ALWAYSLINK library.
template <typename T>
struct InternalMessageRegistrator {
  static RegistrationToken Make();
  static RegistrationToken registration;
};

template <typename T>
struct IsProtoVector : std::false_type {};
template <typename M, typename A>
struct IsProtoVector<std::vector<M, A>>
    : std::is_base_of<google::protobuf::MessageLite, M> {};

template <typename T>
class Holder : public HolderBase {
 public:
  // Takes ownership of `ptr`. Array payloads (T = U[N]) are deleted with
  // delete[].
  explicit Holder(const T* ptr) : ptr_(ptr) {
    if constexpr (std::is_base_of_v<google::protobuf::MessageLite, T> &&
                  requires { T::default_instance(); }) {
      (void)&InternalMessageRegistrator<T>::registration;
    }
  }
  ~Holder() override { Delete(ptr_); }

  const T& data() const { return *ptr_; }

  // Takes the payload out; the holder keeps null. The caller guarantees
  // no one else shares this holder.
  std::unique_ptr<T> Release() {
    return std::unique_ptr<T>(const_cast<T*>(std::exchange(ptr_, nullptr)));
  }

  std::string DebugTypeName() const override {
    return KavemiTypeStringOrDemangled<T>();
  }
  const void* DebugDataId() const override { return ptr_; }
  std::string RegisteredTypeName() const override {
    return KavemiTypeStringFromTypeId(kTypeId<T>).value_or("");
  }
  TypeId GetTypeId() const override { return kTypeId<T>; }

  const google::protobuf::MessageLite* GetProtoMessageLite() const override {
    if constexpr (std::is_base_of_v<google::protobuf::MessageLite, T>) {
      return ptr_;
    } else {
      return nullptr;
    }
  }

  absl::StatusOr<std::vector<const google::protobuf::MessageLite*>>
  GetVectorOfProtoMessageLite() const override {
    if constexpr (IsProtoVector<T>::value) {
      std::vector<const google::protobuf::MessageLite*> result;
      result.reserve(ptr_->size());
      for (const auto& message : *ptr_) result.push_back(&message);
      return result;
    } else {
      return absl::InvalidArgumentError(absl::StrCat(
          "The Packet stores \"", kTypeId<T>.name(), "\"",
          "which is not convertible to vector<proto_ns::MessageLite*>."));
    }
  }

 private:
  static void Delete(const T* ptr) {
    if constexpr (std::is_array_v<T>) {
      delete[] reinterpret_cast<const std::remove_extent_t<T>*>(ptr);
    } else {
      delete ptr;
    }
  }

  const T* ptr_;
};

template <typename T>
RegistrationToken InternalMessageRegistrator<T>::Make() {
  return MessageHolderRegistry::Register(
      T::default_instance().GetTypeName(),
      [] { return std::make_unique<Holder<T>>(new T); });
}

template <typename T>
RegistrationToken InternalMessageRegistrator<T>::registration =
    InternalMessageRegistrator<T>::Make();

// Both take ownership of the holder.
Packet Create(HolderBase* holder);
Packet Create(std::shared_ptr<HolderBase> holder, Timestamp timestamp);
// Borrowed; null for an empty packet.
const HolderBase* GetHolder(const Packet& packet);
// The shared holder itself, for the typed packets of api2 that share or take
// it; null for an empty packet. The moving form leaves `packet` without one.
const std::shared_ptr<HolderBase>& GetHolderShared(const Packet& packet);
std::shared_ptr<HolderBase> GetHolderShared(Packet&& packet);

}  // namespace packet_internal

// An immutable, type-erased payload shared by reference count, plus a
// timestamp. Copies share the payload; moves leave the source empty and
// unstamped. One Packet object must not be mutated by two threads at once;
// packets sharing a payload may be used on any threads.
class Packet {
 public:
  Packet() = default;
  Packet(const Packet& other);
  Packet(Packet&& other) noexcept;
  Packet& operator=(const Packet& other);
  Packet& operator=(Packet&& other) noexcept;

  // A copy sharing the payload, stamped with `timestamp`.
  Packet At(class Timestamp timestamp) const&;
  // Re-stamps and moves this packet out; no reference-count traffic.
  Packet At(class Timestamp timestamp) &&;

  bool IsEmpty() const { return holder_ == nullptr; }
  class Timestamp Timestamp() const {
    return timestamp_;
  }

  // The payload; the packet must hold a T (check with ValidateAsType).
  template <typename T>
  const T& Get() const;

  // OK when the packet holds a T.
  template <typename T>
  absl::Status ValidateAsType() const {
    return ValidateAsType(kTypeId<T>);
  }
  absl::Status ValidateAsType(TypeId type_id) const;

  // Moves the payload out when this packet is its sole owner; the packet
  // becomes empty and keeps its timestamp. Fails, leaving the packet as it
  // was, on a type mismatch or when the payload is shared.
  template <typename T>
  absl::StatusOr<std::unique_ptr<T>> Consume();

  // The packet must not be empty.
  TypeId GetTypeId() const;
  // "{empty}" for an empty packet.
  std::string DebugTypeName() const;
  // "" for an empty packet or an unregistered type.
  std::string RegisteredTypeName() const;
  std::string DebugString() const;

  // Null unless the payload is a message.
  const google::protobuf::MessageLite* GetProtoMessageLite() const;

 private:
  friend Packet packet_internal::Create(packet_internal::HolderBase*);
  friend Packet packet_internal::Create(
      std::shared_ptr<packet_internal::HolderBase>, class Timestamp);
  friend const packet_internal::HolderBase* packet_internal::GetHolder(
      const Packet&);
  friend const std::shared_ptr<packet_internal::HolderBase>&
  packet_internal::GetHolderShared(const Packet&);
  friend std::shared_ptr<packet_internal::HolderBase>
  packet_internal::GetHolderShared(Packet&&);

  std::shared_ptr<packet_internal::HolderBase> holder_;
  class Timestamp timestamp_;
};

// Takes ownership of `ptr`, which must not be null.
template <typename T>
Packet Adopt(const T* ptr) {
  CHECK(ptr != nullptr);
  return packet_internal::Create(new packet_internal::Holder<T>(ptr));
}

template <typename T, typename... Args>
Packet MakePacket(Args&&... args) {
  return Adopt(new T(std::forward<Args>(args)...));
}

// The payload type is std::unique_ptr<T>.
template <typename T>
Packet AdoptAsUniquePtr(T* ptr) {
  return Adopt(new std::unique_ptr<T>(ptr));
}

template <typename T>
const T& Packet::Get() const {
  absl::Status status = ValidateAsType<T>();
  CHECK(status.ok()) << "Packet::Get() failed: " << status.message();
  return static_cast<const packet_internal::Holder<T>*>(holder_.get())->data();
}

template <typename T>
absl::StatusOr<std::unique_ptr<T>> Packet::Consume() {
  static_assert(!std::is_array_v<T>, "array payloads cannot be consumed");
  absl::Status status = ValidateAsType<T>();
  if (!status.ok()) return status;
  if (holder_.use_count() != 1) {
    return absl::FailedPreconditionError(
        "Packet isn't the sole owner of the holder.");
  }
  // The payload's storage belongs to the holder: taken out, it would dangle.
  if (holder_->HasForeignOwner()) {
    return absl::InternalError(
        "Foreign holder can't release data ptr without ownership.");
  }
  VLOG(2) << "Consuming the data of " << DebugString();
  std::unique_ptr<T> payload =
      static_cast<packet_internal::Holder<T>*>(holder_.get())->Release();
  VLOG(2) << "Setting " << DebugString() << " to empty.";
  holder_.reset();
  return payload;
}

std::ostream& operator<<(std::ostream& os, const Packet& packet);

}  // namespace orvanta

#endif  // FRAMEWORK_PACKET_H_
