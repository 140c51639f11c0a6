#ifndef FILE_BASE_FILE_INTERNAL_H_
#define FILE_BASE_FILE_INTERNAL_H_

#include <string>

namespace file {
namespace file_internal {

// The local host name file names are canonicalised against: the system's,
// read once per process ("localhost" when it cannot be read).
const std::string& LocalHostName();

// Makes LocalHostName() answer `name`; null restores the system's. For
// tests.
void SetLocalHostNameForTesting(const char* name);

}  // namespace file_internal
}  // namespace file

#endif  // FILE_BASE_FILE_INTERNAL_H_
