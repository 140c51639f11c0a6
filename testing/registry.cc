/*
 * Keeps a process-wide list of the names that static registrars add at load time.
 */
#include "testing/registry.h"

namespace testing_support {

std::vector<std::string>& RegisteredNames() {
  // Built on first use and never destroyed, so registrars in other files can call it during static
  // initialization in any order.
  static auto* names = new std::vector<std::string>;
  return *names;
}

bool RegisterName(const char* name) {
  RegisteredNames().push_back(name);
  return true;
}

}  // namespace testing_support
