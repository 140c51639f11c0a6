/*
 * Implements the name rules behind FunctionRegistry. Register normalises a name with
 * GetNormalizedName and derives its short alias with GetAdjustedName. A configuration lookup
 * expands the written name with QualifiedNameCandidates, and the registry takes the first
 * candidate that is registered.
 */
#include "framework/deps/registration.h"

#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "compat/log/check.h"
#include "compat/log/log.h"

namespace orvanta {

// Allocated once and never deleted, so the set stays usable during static initialisation and after
// static destruction has begun.
const absl::flat_hash_set<std::string>& NamespaceAllowlist::TopNamespaces() {
  static const auto* kTopNamespaces =
      new absl::flat_hash_set<std::string>{"orvanta", "kavemi", "lumora"};
  return *kTopNamespaces;
}

namespace registration_internal {

// "::a::B" splits into {"", "a", "B"}; the empty first piece marks the leading "::" and is
// dropped, giving "a::B". "a::B" splits into two pieces and fails the check.
std::string GetNormalizedName(absl::string_view name) {
  std::vector<std::string> names = absl::StrSplit(name, kCxxSep);
  if (names[0].empty()) {
    names.erase(names.begin());
    return absl::StrJoin(names, kCxxSep);
  }
  CHECK_EQ(1u, names.size())
      << "A registered class name must be either fully qualified with a "
         "leading :: or unqualified, got: "
      << name << ".";
  return names[0];
}

// "kavemi::Foo" has prefix "kavemi", which is in the set, so it yields "Foo". "kavemi::extra::Bar"
// has prefix "kavemi::extra", which is not in the set, so it comes back unchanged.
std::string GetAdjustedName(absl::string_view normalized_name) {
  std::vector<absl::string_view> names =
      absl::StrSplit(normalized_name, kCxxSep);
  absl::string_view class_name = names.back();
  names.pop_back();
  if (NamespaceAllowlist::TopNamespaces().contains(
          absl::StrJoin(names, kCxxSep))) {
    return std::string(class_name);
  }
  return std::string(normalized_name);
}

// With ns "a.b" and name "b::Foo", the name becomes "b.Foo". The candidates are "a::b::b::Foo",
// then "a::b::Foo", then "b::Foo".
std::vector<std::string> QualifiedNameCandidates(absl::string_view ns,
                                                 absl::string_view name) {
  // Configurations may write a name the C++ way ("::a::Foo", "a::Foo"): it
  // resolves as its dotted form does.
  const std::string dotted = absl::StrReplaceAll(name, {{kCxxSep, kNameSep}});
  std::vector<absl::string_view> names = absl::StrSplit(dotted, kNameSep);
  if (names[0].empty()) {
    names.erase(names.begin());
    return {absl::StrJoin(names, kCxxSep)};
  }
  std::string base = absl::StrJoin(names, kCxxSep);
  std::vector<std::string> candidates;
  if (!ns.empty()) {
    std::vector<absl::string_view> spaces = absl::StrSplit(ns, kNameSep);
    for (size_t n = spaces.size(); n > 0; --n) {
      candidates.push_back(absl::StrCat(
          absl::StrJoin(spaces.begin(), spaces.begin() + n, kCxxSep), kCxxSep,
          base));
    }
  }
  // The bare name comes last, and GetQualifiedName falls back to it when no candidate is
  // registered.
  candidates.push_back(std::move(base));
  return candidates;
}

// The builtin backs the [[noreturn]] declaration after the fatal log.
void DuplicateRegistration(absl::string_view name) {
  LOG(FATAL) << "Function with name " << name << " already registered.";
  __builtin_unreachable();
}

std::string AmbiguousNameMessage(absl::string_view name,
                                 const std::vector<std::string>& owners) {
  return absl::StrCat(
      "Registered name ", name,
      " is ambiguous, it may refer to any of: ", absl::StrJoin(owners, ", "),
      ". Use one of these qualified names instead.");
}

}  // namespace registration_internal
}  // namespace orvanta
