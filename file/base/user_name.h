#ifndef FILE_BASE_USER_NAME_H_
#define FILE_BASE_USER_NAME_H_

// The user a thread acts for in file calls. Each thread has its own name;
// code that moves file work to other threads copies it there.

#include <string>

#include "absl/strings/string_view.h"

namespace file {

void SetCurrentThreadUserName(absl::string_view name);
// Empty when the calling thread never set one.
std::string GetCurrentThreadUserName();

// Sets the calling thread's name for its lifetime, then restores the one
// before. Destroy it on the thread that made it.
class ScopedFileCurrentThreadUserNameOverride {
 public:
  explicit ScopedFileCurrentThreadUserNameOverride(absl::string_view name);
  ScopedFileCurrentThreadUserNameOverride(
      const ScopedFileCurrentThreadUserNameOverride&) = delete;
  ScopedFileCurrentThreadUserNameOverride& operator=(
      const ScopedFileCurrentThreadUserNameOverride&) = delete;
  ~ScopedFileCurrentThreadUserNameOverride();

 private:
  const std::string saved_;
};

}  // namespace file

#endif  // FILE_BASE_USER_NAME_H_
