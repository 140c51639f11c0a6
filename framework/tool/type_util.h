#ifndef FRAMEWORK_TOOL_TYPE_UTIL_H_
#define FRAMEWORK_TOOL_TYPE_UTIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>
#include <utility>

namespace orvanta {

// Identity of a payload type without relying on RTTI comparisons across
// libraries: each type has one instance of GetTypeInfo<T>, and its address is
// the identity (and the key of the packet type registry).
class TypeId {
 public:
  template <typename T>
  static constexpr TypeId Of() {
    return TypeId(&GetTypeInfo<T>);
  }

  // The demangled name of the type, or its mangled name if demangling fails.
  std::string name() const;
  // Stable for the life of the process; the registry's key.
  uint64_t hash_value() const {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(type_info_fn_));
  }

  friend constexpr bool operator==(TypeId a, TypeId b) {
    return a.type_info_fn_ == b.type_info_fn_;
  }
  friend bool operator<(TypeId a, TypeId b) {
    return a.hash_value() < b.hash_value();
  }
  template <typename H>
  friend H AbslHashValue(H h, TypeId id) {
    return H::combine(std::move(h), id.hash_value());
  }

 private:
  using TypeInfoFn = const std::type_info& (*)();
  template <typename T>
  static const std::type_info& GetTypeInfo() {
    return typeid(T);
  }
  constexpr explicit TypeId(TypeInfoFn fn) : type_info_fn_(fn) {}

  TypeInfoFn type_info_fn_;
};

template <typename T>
inline constexpr TypeId kTypeId = TypeId::Of<T>();

}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_TYPE_UTIL_H_
