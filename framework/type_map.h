#ifndef FRAMEWORK_TYPE_MAP_H_
#define FRAMEWORK_TYPE_MAP_H_

#include <functional>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "framework/tool/type_util.h"

namespace orvanta {

class Packet;

// What the packet type registry knows of one payload type.
struct KavemiTypeData {
  using SerializeFn =
      std::function<absl::Status(const Packet&, std::string* output)>;
  using DeserializeFn =
      std::function<absl::Status(const std::string& encoding, Packet* output)>;

  TypeId type_id;
  std::string type_string;
  SerializeFn serialize_fn;
  DeserializeFn deserialize_fn;
};

// The registered name of a type; nullopt when it is not registered.
std::optional<std::string> KavemiTypeStringFromTypeId(TypeId type_id);

// The registered name of `type_id`, else its demangled name.
std::string KavemiTypeStringOrDemangled(TypeId type_id);
template <typename T>
std::string KavemiTypeStringOrDemangled() {
  return KavemiTypeStringOrDemangled(kTypeId<T>);
}

namespace type_map_internal {

// Registers `data` under its type id and its name. `place` ("file:line")
// names the registration in the messages of conflicting registrations, which
// stop the process: they are programming errors found at load.
void RegisterType(const std::string& place, const KavemiTypeData& data);

}  // namespace type_map_internal
}  // namespace orvanta

#define KAVEMI_TYPE_MAP_CONCAT_INNER(a, b) a##b
#define KAVEMI_TYPE_MAP_CONCAT(a, b) KAVEMI_TYPE_MAP_CONCAT_INNER(a, b)

// Registers a payload type name at load, e.g.
//   KAVEMI_REGISTER_TYPE(::orvanta::Timestamp, "::kavemi::Timestamp",
//                        nullptr, nullptr);
// A type with commas goes through an alias first.
#define KAVEMI_REGISTER_TYPE(type, type_name, serialize_fn, deserialize_fn) \
  static const bool KAVEMI_TYPE_MAP_CONCAT(kavemi_type_registered_,         \
                                           __COUNTER__) = [] {              \
    ::orvanta::type_map_internal::RegisterType(                             \
        std::string(__FILE__) + ":" + std::to_string(__LINE__),             \
        ::orvanta::KavemiTypeData{::orvanta::kTypeId<type>, type_name,      \
                                  serialize_fn, deserialize_fn});           \
    return true;                                                            \
  }()

#endif  // FRAMEWORK_TYPE_MAP_H_
