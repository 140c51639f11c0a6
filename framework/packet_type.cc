#include "framework/packet_type.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/log/check.h"
#include "framework/type_map.h"

namespace orvanta {
namespace {

// The ids an exact or one-of type stands for; empty for the others.
absl::Span<const TypeId> TypeIds(const PacketType::TypeSpec& spec) {
  if (const auto* id = std::get_if<TypeId>(&spec)) {
    return absl::MakeConstSpan(id, 1);
  }
  if (const auto* multi = std::get_if<PacketType::MultiType>(&spec)) {
    return multi->types;
  }
  return {};
}

std::string QuotedTypeNames(absl::Span<const TypeId> types) {
  return absl::StrJoin(types, ", ", [](std::string* out, TypeId id) {
    absl::StrAppend(out, "\"", KavemiTypeStringOrDemangled(id), "\"");
  });
}

}  // namespace

absl::Status PacketType::AcceptAny(const TypeSpec&) {
  return absl::OkStatus();
}

std::string PacketType::TypeNameForOneOf(absl::Span<const TypeId> types) {
  return absl::StrCat(
      "OneOf<",
      absl::StrJoin(types, ", ",
                    [](std::string* out, TypeId id) {
                      absl::StrAppend(out, KavemiTypeStringOrDemangled(id));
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
  if (resolved == this) return SetAny();
  type_spec_ = SameAs{resolved};
  return *this;
}

bool PacketType::IsAny() const {
  const auto* special = std::get_if<SpecialType>(&type_spec_);
  return special != nullptr && special->accept_fn == &AcceptAny;
}

const PacketType* PacketType::GetSameAs() const {
  const PacketType* type = this;
  while (const auto* same_as = std::get_if<SameAs>(&type->type_spec_)) {
    type = same_as->other;
  }
  return type;
}

std::string PacketType::DebugTypeName() const {
  return std::visit(
      [this](const auto& spec) -> std::string {
        using Spec = std::decay_t<decltype(spec)>;
        if constexpr (std::is_same_v<Spec, std::monostate>) {
          return "[Undefined Type]";
        } else if constexpr (std::is_same_v<Spec, TypeId>) {
          return KavemiTypeStringOrDemangled(spec);
        } else if constexpr (std::is_same_v<Spec, MultiType>) {
          return *spec.registered_type_name;
        } else if constexpr (std::is_same_v<Spec, SameAs>) {
          return absl::StrCat("[Same Type As ",
                              GetSameAs()->DebugTypeName(), "]");
        } else {
          return spec.name;
        }
      },
      type_spec_);
}

absl::Status PacketType::Validate(const Packet& packet) const {
  const PacketType* type = GetSameAs();
  const TypeSpec& spec = type->type_spec_;
  if (std::holds_alternative<std::monostate>(spec)) {
    return absl::InvalidArgumentError(
        "Uninitialized PacketType was used for validation.");
  }
  if (const auto* id = std::get_if<TypeId>(&spec)) {
    return packet.ValidateAsType(*id);
  }
  if (packet.IsEmpty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Empty packets are not allowed for type: ", type->DebugTypeName()));
  }
  if (const auto* multi = std::get_if<MultiType>(&spec)) {
    if (std::find(multi->types.begin(), multi->types.end(),
                  packet.GetTypeId()) != multi->types.end()) {
      return absl::OkStatus();
    }
    return absl::InvalidArgumentError(absl::StrCat(
        "The Packet stores \"", packet.DebugTypeName(), "\", but one of ",
        QuotedTypeNames(multi->types), " was requested."));
  }
  const auto& special = std::get<SpecialType>(spec);
  return special.accept_fn(TypeSpec(packet.GetTypeId()));
}

bool PacketType::IsConsistentWith(const PacketType& other) const {
  const TypeSpec& spec1 = GetSameAs()->type_spec_;
  const TypeSpec& spec2 = other.GetSameAs()->type_spec_;
  absl::Span<const TypeId> ids1 = TypeIds(spec1);
  absl::Span<const TypeId> ids2 = TypeIds(spec2);
  if (!ids1.empty() && !ids2.empty()) {
    return std::any_of(ids1.begin(), ids1.end(), [&](TypeId id) {
      return std::find(ids2.begin(), ids2.end(), id) != ids2.end();
    });
  }
  if (const auto* special = std::get_if<SpecialType>(&spec1)) {
    return special->accept_fn(spec2).ok();
  }
  if (const auto* special = std::get_if<SpecialType>(&spec2)) {
    return special->accept_fn(spec1).ok();
  }
  return false;
}

PacketType& PacketTypeSetErrorHandler::GetFallback(absl::string_view tag,
                                                   int index) {
  if (missing_ == nullptr) missing_ = std::make_unique<Missing>();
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
    for (const auto& [key, port] : missing_->ports) {
      if (port.type.IsOptional()) continue;
      missing_->errors.push_back(absl::StrCat(
          "Failed to get tag \"", port.tag, "\" index ", port.index));
    }
    missing_->initialized_errors = true;
  }
  return missing_->errors;
}

absl::Status ValidatePacketTypeSet(const PacketTypeSet& packet_type_set) {
  std::vector<std::string> errors;
  if (packet_type_set.GetErrorHandler().HasError()) {
    errors = packet_type_set.GetErrorHandler().ErrorMessages();
  }
  for (CollectionItemId id = packet_type_set.BeginId();
       id < packet_type_set.EndId(); ++id) {
    if (packet_type_set.Get(id).IsInitialized()) continue;
    auto [tag, index] = packet_type_set.TagMap()->TagAndIndexFromId(id);
    errors.push_back(absl::StrCat("Tag \"", tag, "\" index ", index,
                                  " was not expected."));
  }
  if (errors.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "ValidatePacketTypeSet failed:\n", absl::StrJoin(errors, "\n")));
}

}  // namespace orvanta
