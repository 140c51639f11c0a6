#ifndef FRAMEWORK_DEPS_REGISTRATION_H_
#define FRAMEWORK_DEPS_REGISTRATION_H_

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "framework/deps/registration_token.h"

namespace orvanta {

namespace registration_internal {

// Separator of registered (C++) names and of names in graph configurations.
inline constexpr char kCxxSep[] = "::";
inline constexpr char kNameSep[] = ".";

// "::a::B" -> "a::B"; "B" -> "B". A qualified name without the leading "::"
// is a programming error of the registering code and stops the process.
std::string GetNormalizedName(absl::string_view name);

// The short alias of a normalised name: the bare class name when the class
// lives directly in an allow-listed top namespace, else the name unchanged.
std::string GetAdjustedName(absl::string_view normalized_name);

// The candidates, most specific first, for `name` (written with ".") used
// inside namespace `ns`; a single candidate for absolute names (".a.B").
std::vector<std::string> QualifiedNameCandidates(absl::string_view ns,
                                                 absl::string_view name);

// Stops the process: registering one name twice is a programming error.
[[noreturn]] void DuplicateRegistration(absl::string_view name);

std::string AmbiguousNameMessage(absl::string_view name,
                                 const std::vector<std::string>& owners);

template <typename T>
struct IsStatusOr : std::false_type {};
template <typename T>
struct IsStatusOr<absl::StatusOr<T>> : std::true_type {};

}  // namespace registration_internal

class NamespaceAllowlist {
 public:
  // Namespace paths ("a::b") whose classes are also found by bare name.
  static const absl::flat_hash_set<std::string>& TopNamespaces();
};

// Maps registered names to factories producing R from Args. Registration
// normally happens at load; lookups afterwards, from any thread.
//
// A class registered in an allow-listed namespace is also found under its
// bare name. When two such classes share a bare name, the bare name is
// ambiguous and a lookup of it fails instead of picking one by link order;
// an explicit unqualified registration of that bare name takes precedence
// over aliases.
template <typename R, typename... Args>
class FunctionRegistry {
 public:
  using Function = std::function<R(Args...)>;
  // Factories that already return a StatusOr are passed through unchanged.
  using ReturnType =
      std::conditional_t<registration_internal::IsStatusOr<R>::value, R,
                         absl::StatusOr<R>>;

  FunctionRegistry() = default;
  FunctionRegistry(const FunctionRegistry&) = delete;
  FunctionRegistry& operator=(const FunctionRegistry&) = delete;

  RegistrationToken Register(absl::string_view name, Function func)
      ABSL_LOCKS_EXCLUDED(lock_) {
    std::string normalized = registration_internal::GetNormalizedName(name);
    std::string adjusted = registration_internal::GetAdjustedName(normalized);
    {
      absl::WriterMutexLock lock(&lock_);
      const bool inserted =
          functions_.emplace(normalized, std::move(func)).second;
      if (!inserted) registration_internal::DuplicateRegistration(name);
      if (adjusted != normalized) aliases_[adjusted].push_back(normalized);
    }
    return RegistrationToken([this, normalized]() { Unregister(normalized); });
  }

  // `name` as registered, without the leading "::".
  ReturnType Invoke(absl::string_view name, Args... args) const
      ABSL_LOCKS_EXCLUDED(lock_) {
    absl::StatusOr<Function> function = Lookup(name);
    if (!function.ok()) return function.status();
    return (*function)(std::forward<Args>(args)...);
  }

  // `name` as written in a graph configuration, resolved within `ns`.
  ReturnType Invoke(absl::string_view ns, absl::string_view name,
                    Args... args) const ABSL_LOCKS_EXCLUDED(lock_) {
    return Invoke(GetQualifiedName(ns, name), std::forward<Args>(args)...);
  }

  bool IsRegistered(absl::string_view name) const ABSL_LOCKS_EXCLUDED(lock_) {
    absl::ReaderMutexLock lock(&lock_);
    return IsRegisteredLocked(name);
  }
  bool IsRegistered(absl::string_view ns, absl::string_view name) const
      ABSL_LOCKS_EXCLUDED(lock_) {
    return IsRegistered(GetQualifiedName(ns, name));
  }

  // The first registered of ns::...::name, shorter namespace prefixes, and
  // name itself; the bare name (joined with "::") when none is registered.
  std::string GetQualifiedName(absl::string_view ns,
                               absl::string_view name) const
      ABSL_LOCKS_EXCLUDED(lock_) {
    std::vector<std::string> candidates =
        registration_internal::QualifiedNameCandidates(ns, name);
    absl::ReaderMutexLock lock(&lock_);
    for (std::string& candidate : candidates) {
      if (IsRegisteredLocked(candidate)) return std::move(candidate);
    }
    return std::move(candidates.back());
  }

  static std::string GetNormalizedName(absl::string_view name) {
    return registration_internal::GetNormalizedName(name);
  }
  static std::string GetAdjustedName(absl::string_view normalized_name) {
    return registration_internal::GetAdjustedName(normalized_name);
  }

  // Removes a registration and its short alias; absent names are ignored.
  void Unregister(absl::string_view normalized_name)
      ABSL_LOCKS_EXCLUDED(lock_) {
    std::string adjusted =
        registration_internal::GetAdjustedName(normalized_name);
    absl::WriterMutexLock lock(&lock_);
    if (adjusted != normalized_name) {
      auto it = aliases_.find(adjusted);
      if (it != aliases_.end()) {
        std::erase(it->second, normalized_name);
        if (it->second.empty()) aliases_.erase(it);
      }
    }
    functions_.erase(normalized_name);
  }

 private:
  bool IsRegisteredLocked(absl::string_view name) const
      ABSL_SHARED_LOCKS_REQUIRED(lock_) {
    return functions_.contains(name) || aliases_.contains(name);
  }

  absl::StatusOr<Function> Lookup(absl::string_view name) const
      ABSL_LOCKS_EXCLUDED(lock_) {
    absl::ReaderMutexLock lock(&lock_);
    if (auto it = functions_.find(name); it != functions_.end()) {
      return it->second;
    }
    if (auto it = aliases_.find(name); it != aliases_.end()) {
      if (it->second.size() == 1) return functions_.at(it->second.front());
      return absl::InvalidArgumentError(
          registration_internal::AmbiguousNameMessage(name, it->second));
    }
    return absl::NotFoundError(
        absl::StrCat("No registered object with name: ", name));
  }

  mutable absl::Mutex lock_;
  // Normalised name -> factory.
  absl::flat_hash_map<std::string, Function> functions_ ABSL_GUARDED_BY(lock_);
  // Short alias -> normalised names that own it, in registration order.
  absl::flat_hash_map<std::string, std::vector<std::string>> aliases_
      ABSL_GUARDED_BY(lock_);
};

// The process-wide registry of factories producing R from Args.
template <typename R, typename... Args>
class GlobalFactoryRegistry {
 public:
  using Registry = FunctionRegistry<R, Args...>;

  // Created on first use and never destroyed, so registrations made during
  // static initialisation and lookups at exit are both safe.
  static Registry* functions() {
    static Registry* registry = new Registry;
    return registry;
  }

  static RegistrationToken Register(absl::string_view name,
                                    typename Registry::Function func) {
    return functions()->Register(name, std::move(func));
  }
};

}  // namespace orvanta

#define ORV_REGISTRATION_CONCAT_INNER(a, b) a##b
#define ORV_REGISTRATION_CONCAT(a, b) ORV_REGISTRATION_CONCAT_INNER(a, b)

// Registers `function` under `name` in `RegistryType` at load. The token is
// kept in static storage for the life of the process; its name is unique in
// the translation unit, which may hold several sources (unity builds).
#define REGISTER_FACTORY_FUNCTION_QUALIFIED(RegistryType, var_name, name, ...) \
  static ::orvanta::RegistrationToken ORV_REGISTRATION_CONCAT(                 \
      var_name, __COUNTER__) = RegistryType::Register(#name, __VA_ARGS__)

#endif  // FRAMEWORK_DEPS_REGISTRATION_H_
