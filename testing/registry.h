#ifndef TESTING_REGISTRY_H_
#define TESTING_REGISTRY_H_

#include <string>
#include <vector>

namespace testing_support {

// Names added by static registrars; filled at load, read by tests.
std::vector<std::string>& RegisteredNames();
bool RegisterName(const char* name);

}  // namespace testing_support

#endif  // TESTING_REGISTRY_H_
