/*
 * Keeps one process-wide map from name to value behind a single mutex. Initialize stores this
 * object's pair, replacing any earlier value under that name, and Get copies a value out under the
 * same lock.
 */
#include "base/exported_variable.h"

#include <map>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"

namespace base {
namespace {

ABSL_CONST_INIT absl::Mutex variables_mu(absl::kConstInit);

std::map<std::string, std::string, std::less<>>& Variables()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(variables_mu) {
  // The map is allocated on first use and never destroyed, so it can still be used during static
  // destruction.
  static auto* variables = new std::map<std::string, std::string, std::less<>>;
  return *variables;
}

}  // namespace

void ExportedVariableList::Initialize() {
  absl::MutexLock lock(&variables_mu);
  Variables()[name_] = value_;
}

std::optional<std::string> ExportedVariableList::Get(absl::string_view name) {
  absl::MutexLock lock(&variables_mu);
  auto it = Variables().find(name);
  if (it == Variables().end()) return std::nullopt;
  return it->second;
}

}  // namespace base
