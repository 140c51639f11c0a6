#ifndef COMPAT_TFLITE_DELEGATES_STABLE_DELEGATE_LOADER_H_
#define COMPAT_TFLITE_DELEGATES_STABLE_DELEGATE_LOADER_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "compat/tflite/delegates/stable_delegate.h"
#include "compat/tflite/delegates/trusted_file.h"

namespace tflite::delegates::utils {

// A loaded stable delegate library; unloaded when the last reference goes,
// so whoever holds a delegate it created holds a reference too.
class StableDelegateLibrary {
 public:
  ~StableDelegateLibrary();
  StableDelegateLibrary(const StableDelegateLibrary&) = delete;
  StableDelegateLibrary& operator=(const StableDelegateLibrary&) = delete;

  // Checked: the right ABI version and every function present.
  const OrvStableDelegateDescriptor& descriptor() const { return *descriptor_; }

 private:
  friend absl::StatusOr<std::shared_ptr<const StableDelegateLibrary>>
  LoadDelegateFromTrustedFile(const TrustedFile& file);
  StableDelegateLibrary(void* handle,
                        const OrvStableDelegateDescriptor* descriptor, int fd)
      : handle_(handle), descriptor_(descriptor), fd_(fd) {}

  void* handle_;
  const OrvStableDelegateDescriptor* descriptor_;  // inside the library
  // The descriptor the library was opened through, owned: open while the
  // library is loaded, so no other library is opened under its name.
  int fd_;
};

// Loads the shared library at `path` (which must pass TrustedFile's checks)
// and finds its descriptor (stable_delegate.h). Errors say why.
absl::StatusOr<std::shared_ptr<const StableDelegateLibrary>>
LoadDelegateFromSharedLibrary(const std::string& path);

// Loads the library `file` holds open, through its descriptor: the file
// that was checked is the one loaded, whatever its path names by now.
absl::StatusOr<std::shared_ptr<const StableDelegateLibrary>>
LoadDelegateFromTrustedFile(const TrustedFile& file);

}  // namespace tflite::delegates::utils

#endif  // COMPAT_TFLITE_DELEGATES_STABLE_DELEGATE_LOADER_H_
