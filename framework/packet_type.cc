/*
 * Implements the port types that contracts declare, the record of requests for ports a tag map
 * lacks, and the two set-wide checks built on them. Every query on a PacketType first follows its
 * same-as links to the end of the chain with GetSameAs, then branches on which alternative that
 * end holds. The error handler keeps its missing ports from the first request on; ErrorMessages
 * builds their texts once and from then on forbids new requests. ValidatePacketTypeSet joins those
 * texts with one line per unset port, and ValidatePacketSet checks each packet against its port
 * only after the two tag maps match.
 */
#include "framework/packet_type.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/log/check.h"
#include "framework/tool/status_util.h"
#include "framework/type_map.h"

namespace orvanta {
namespace {

// The ids an exact or one-of type stands for; empty for the others.
absl::Span<const TypeId> TypeIds(const PacketType::TypeSpec& type_spec) {
  // An exact type yields a one-element span pointing into the spec itself, valid only while that
  // spec is unchanged.
  if (const auto* id = std::get_if<TypeId>(&type_spec)) {
    return absl::MakeConstSpan(id, 1);
  }
  if (const auto* multi = std::get_if<PacketType::MultiType>(&type_spec)) {
    return multi->types;
  }
  // The undefined, any, same-as and other special alternatives carry no ids.
  return {};
}

// Each name is quoted, e.g. {Image, Frame} gives "\"::test::Image\", \"::test::Frame\"".
std::string QuotedTypeNames(absl::Span<const TypeId> types) {
  return absl::StrJoin(types, ", ", [](std::string* out, TypeId id) {
    absl::StrAppend(out, "\"", KavemiTypeStringOrDemangled(id), "\"");
  });
}

}  // namespace

// The argument is ignored; IsAny and Validate recognise the any type by this function's address,
// not by its name.
absl::Status PacketType::AcceptAny(const TypeSpec&) { return absl::OkStatus(); }

// Unquoted, e.g. {Image, Frame} gives "OneOf<::test::Image, ::test::Frame>".
std::string PacketType::TypeNameForOneOf(absl::Span<const TypeId> types) {
  return absl::StrCat("OneOf<",
                      absl::StrJoin(types, ", ",
                                    [](std::string* out, TypeId id) {
                                      absl::StrAppend(
                                          out, KavemiTypeStringOrDemangled(id));
                                    }),
                      ">");
}

PacketType& PacketType::SetAny() {
  type_spec_ = SpecialType{"[Any Type]", &AcceptAny};
  return *this;
}

PacketType& PacketType::SetSameAs(const PacketType* type) {
  CHECK(type != nullptr);
  const PacketType* resolved = type->GetSameAs();
  // Linking to a chain that ends here would form a loop that GetSameAs could never leave. For
  // example, with b linked to a, a.SetSameAs(&b) resolves to a, so a becomes any instead.
  if (resolved == this) return SetAny();
  // Storing the chain's end keeps new links short, but a later SetSameAs on that end lengthens the
  // chain again.
  type_spec_ = SameAs{resolved};
  return *this;
}

bool PacketType::IsAny() const {
  const auto* special = std::get_if<SpecialType>(&type_spec_);
  return special != nullptr && special->accept_fn == &AcceptAny;
}

const PacketType* PacketType::GetSameAs() const {
  const PacketType* type = this;
  // SetSameAs never lets a link resolve back to its own port, so this walk ends at a port that is
  // not a same-as.
  while (const auto* same_as = std::get_if<SameAs>(&type->type_spec_)) {
    type = same_as->other;
  }
  return type;
}

std::string PacketType::DebugTypeName() const {
  return std::visit(
      [this](const auto& type_spec) -> std::string {
        using Alternative = std::decay_t<decltype(type_spec)>;
        if constexpr (std::is_same_v<Alternative, std::monostate>) {
          return "[Undefined Type]";
        } else if constexpr (std::is_same_v<Alternative, TypeId>) {
          return KavemiTypeStringOrDemangled(type_spec);
        } else if constexpr (std::is_same_v<Alternative, MultiType>) {
          return *type_spec.registered_type_name;
        } else if constexpr (std::is_same_v<Alternative, SameAs>) {
          // Names the resolved end, e.g. "[Same Type As int]" even through several links.
          return absl::StrCat("[Same Type As ", GetSameAs()->DebugTypeName(),
                              "]");
        } else {
          return type_spec.name;
        }
      },
      type_spec_);
}

absl::Status PacketType::Validate(const Packet& packet) const {
  const PacketType* type = GetSameAs();
  const TypeSpec& type_spec = type->type_spec_;
  if (std::holds_alternative<std::monostate>(type_spec)) {
    return absl::InvalidArgumentError(
        "Uninitialized PacketType was used for validation.");
  }
  if (const auto* id = std::get_if<TypeId>(&type_spec)) {
    // Exact types leave empty packets to the packet's own check, so the empty test below applies
    // only to one-of and special types.
    return packet.ValidateAsType(*id);
  }
  // Even the any type rejects an empty packet.
  if (packet.IsEmpty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Empty packets are not allowed for type: ", type->DebugTypeName()));
  }
  if (const auto* multi = std::get_if<MultiType>(&type_spec)) {
    if (std::find(multi->types.begin(), multi->types.end(),
                  packet.GetTypeId()) != multi->types.end()) {
      return absl::OkStatus();
    }
    return absl::InvalidArgumentError(absl::StrCat(
        "The Packet stores \"", packet.DebugTypeName(), "\", but one of ",
        QuotedTypeNames(multi->types), " was requested."));
  }
  // Only SpecialType remains here, since the undefined, exact and one-of cases returned above and
  // same-as was resolved.
  const auto& special = std::get<SpecialType>(type_spec);
  // Checked for every packet on every stream: the common "any" needs no
  // type id.
  if (special.accept_fn == &AcceptAny) return absl::OkStatus();
  // Other special types judge the packet's id, wrapped as an exact spec.
  return special.accept_fn(TypeSpec(packet.GetTypeId()));
}

bool PacketType::IsConsistentWith(const PacketType& other) const {
  const TypeSpec& type_spec1 = GetSameAs()->type_spec_;
  const TypeSpec& type_spec2 = other.GetSameAs()->type_spec_;
  absl::Span<const TypeId> ids1 = TypeIds(type_spec1);
  absl::Span<const TypeId> ids2 = TypeIds(type_spec2);
  // Exact and one-of types are consistent when they share an id: int against OneOf<int, float> is
  // true, int against float is false.
  if (!ids1.empty() && !ids2.empty()) {
    return std::any_of(ids1.begin(), ids1.end(), [&](TypeId id) {
      return std::find(ids2.begin(), ids2.end(), id) != ids2.end();
    });
  }
  if (const auto* special = std::get_if<SpecialType>(&type_spec1)) {
    // When both sides are special, only the first one's accept function decides. AcceptAny accepts
    // even an undefined type.
    return special->accept_fn(type_spec2).ok();
  }
  if (const auto* special = std::get_if<SpecialType>(&type_spec2)) {
    return special->accept_fn(type_spec1).ok();
  }
  // Two undefined types, or an undefined type against an id-bearing one, never match.
  return false;
}

PacketType& PacketTypeSetErrorHandler::GetFallback(absl::string_view tag,
                                                   int index) {
  // Created on the first request, so HasError only tells whether any missing port was asked for.
  if (missing_ == nullptr) missing_ = std::make_unique<Missing>();
  // A port requested after the messages were built would never be reported.
  CHECK(!missing_->initialized_errors);
  auto [it, inserted] =
      missing_->ports.try_emplace(absl::StrCat(tag, ":", index));
  if (inserted) {
    it->second.tag = std::string(tag);
    it->second.index = index;
  }
  return it->second.type;
}

const std::vector<std::string>& PacketTypeSetErrorHandler::ErrorMessages()
    const {
  CHECK(missing_ != nullptr)
      << "ErrorMessages() can only be called if errors have occurred.  Call "
         "HasError() before calling this function.";
  if (!missing_->initialized_errors) {
    // The walk follows key string order, so "B:10" comes before "B:2".
    for (const auto& [key, port] : missing_->ports) {
      // The optional flag is read only now; marking a port optional after the first call changes
      // nothing.
      if (port.type.IsOptional()) continue;
      missing_->errors.push_back(absl::StrCat("Failed to get tag \"", port.tag,
                                              "\" index ", port.index));
    }
    missing_->initialized_errors = true;
  }
  return missing_->errors;
}

absl::Status ValidatePacketTypeSet(const PacketTypeSet& packet_type_set) {
  std::vector<std::string> errors;
  // HasError can be true with an empty message list when every missing port is optional; the
  // result is then OK.
  if (packet_type_set.GetErrorHandler().HasError()) {
    errors = packet_type_set.GetErrorHandler().ErrorMessages();
  }
  for (CollectionItemId id = packet_type_set.BeginId();
       id < packet_type_set.EndId(); ++id) {
    // Marking a port Optional does not excuse it from being set.
    if (packet_type_set.Get(id).IsInitialized()) continue;
    auto [tag, index] = packet_type_set.TagMap()->TagAndIndexFromId(id);
    errors.push_back(
        absl::StrCat("Tag \"", tag, "\" index ", index, " was not expected."));
  }
  if (errors.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "ValidatePacketTypeSet failed:\n", absl::StrJoin(errors, "\n")));
}

absl::Status ValidatePacketSet(const PacketTypeSet& packet_type_set,
                               const PacketSet& packet_set) {
  const tool::TagMap& types = *packet_type_set.TagMap();
  const tool::TagMap& packets = *packet_set.TagMap();
  // Names may differ, but tags and counts must match before any packet is looked at.
  if (!types.SameAs(packets)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "TagMaps do not match.  PacketTypeSet TagMap:\n", types.DebugString(),
        "\n\nPacketSet TagMap:\n", packets.DebugString()));
  }
  std::vector<absl::Status> errors;
  for (CollectionItemId id = packet_type_set.BeginId();
       id < packet_type_set.EndId(); ++id) {
    absl::Status status = packet_type_set.Get(id).Validate(packet_set.Get(id));
    if (status.ok()) continue;
    auto [tag, index] = types.TagAndIndexFromId(id);
    errors.push_back(tool::AddStatusPrefix(
        absl::StrCat("Packet \"", types.Names()[id.value()], "\" with tag \"",
                     tag, "\" and index ", index, " failed validation.  "),
        status));
  }
  return tool::CombinedStatus("ValidatePacketSet failed:", errors);
}

}  // namespace orvanta
