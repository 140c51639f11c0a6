#ifndef FRAMEWORK_PACKET_TYPE_H_
#define FRAMEWORK_PACKET_TYPE_H_

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "framework/collection.h"
#include "framework/packet.h"
#include "framework/packet_set.h"
#include "framework/tool/type_util.h"

namespace orvanta {

// The type a contract declares for one port: nothing yet, an exact type, one
// of several types, any type, or the same type as another port; plus an
// optional flag. Written while a contract is filled, read-only afterwards.
class PacketType {
 public:
  struct MultiType {
    absl::Span<const TypeId> types;
    const std::string* registered_type_name;  // "OneOf<...>", never freed
  };
  struct SameAs {
    const PacketType* other;  // the end of the chain when set
  };
  struct SpecialType;
  using TypeSpec =
      std::variant<std::monostate, TypeId, MultiType, SameAs, SpecialType>;
  struct SpecialType {
    std::string name;
    absl::Status (*accept_fn)(const TypeSpec& type);
  };

  PacketType() = default;

  template <typename T>
  PacketType& Set() {
    type_spec_ = kTypeId<T>;
    return *this;
  }
  PacketType& SetAny();
  template <typename... T>
  PacketType& SetOneOf() {
    // One array and one name per distinct list, built once, never freed.
    static const std::vector<TypeId>* const kTypes =
        new std::vector<TypeId>{kTypeId<T>...};
    static const std::string* const kName =
        new std::string(TypeNameForOneOf(*kTypes));
    type_spec_ = MultiType{*kTypes, kName};
    return *this;
  }
  // Takes the resolved type of `type`; a link back to this port itself
  // (directly or through a chain) makes it accept any type instead.
  PacketType& SetSameAs(const PacketType* type);
  PacketType& Optional() {
    optional_ = true;
    return *this;
  }

  bool IsInitialized() const {
    return !std::holds_alternative<std::monostate>(type_spec_);
  }
  bool IsAny() const;
  bool IsOneOf() const { return std::holds_alternative<MultiType>(type_spec_); }
  bool IsExactType() const {
    return std::holds_alternative<TypeId>(type_spec_);
  }
  bool IsOptional() const { return optional_; }
  // The end of the same-as chain; this port when it is not a same-as.
  const PacketType* GetSameAs() const;

  std::string DebugTypeName() const;
  absl::Status Validate(const Packet& packet) const;
  // Whether ports of the two types may be connected.
  bool IsConsistentWith(const PacketType& other) const;

  static absl::Status AcceptAny(const TypeSpec& type);
  static std::string TypeNameForOneOf(absl::Span<const TypeId> types);

 private:
  TypeSpec type_spec_;
  bool optional_ = false;
};

// Records requests for ports the tag map does not have, so that a contract
// may set them like others and ValidatePacketTypeSet reports them later.
// Not thread-safe: used by the thread that fills the contract.
class PacketTypeSetErrorHandler {
 public:
  PacketType& GetFallback(absl::string_view tag, int index);
  bool HasError() const { return missing_ != nullptr; }
  // "Failed to get tag ..." for every missing port not marked optional.
  // Only after HasError(); no port may be requested afterwards.
  const std::vector<std::string>& ErrorMessages() const;

 private:
  struct MissingPort {
    std::string tag;
    int index;
    PacketType type;  // stable: same-as links may point here
  };
  struct Missing {
    std::map<std::string, MissingPort> ports;  // by "TAG:index"
    std::vector<std::string> errors;
    bool initialized_errors = false;
  };
  mutable std::unique_ptr<Missing> missing_;
};

using PacketTypeSet =
    internal::Collection<PacketType, internal::CollectionStorage::kStoreValue,
                         PacketTypeSetErrorHandler>;

// OK when every port's type is set and no missing port was requested.
absl::Status ValidatePacketTypeSet(const PacketTypeSet& packet_type_set);

// Validates each packet against the type of its port; both sets must have
// the same tags and counts. Every failing port is reported.
absl::Status ValidatePacketSet(const PacketTypeSet& packet_type_set,
                               const PacketSet& packet_set);

}  // namespace orvanta

#endif  // FRAMEWORK_PACKET_TYPE_H_
