#include "compat/tflite/delegates/stable_delegate_loader.h"

#include <dlfcn.h>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/delegates/trusted_file.h"

namespace tflite::delegates::utils {
namespace {

absl::Status CheckDescriptor(const OrvStableDelegateDescriptor& descriptor) {
  if (descriptor.abi_version != ORV_STABLE_DELEGATE_ABI_VERSION) {
    return absl::FailedPreconditionError(
        absl::StrCat("its delegate ABI version is ", descriptor.abi_version,
                     ", expected ", ORV_STABLE_DELEGATE_ABI_VERSION));
  }
  if (descriptor.name == nullptr || descriptor.version == nullptr) {
    return absl::FailedPreconditionError(
        "its descriptor lacks a name or version");
  }
  if (descriptor.create == nullptr || descriptor.destroy == nullptr ||
      descriptor.get_errno == nullptr) {
    return absl::FailedPreconditionError(
        "its descriptor lacks a create, destroy or errno function");
  }
  return absl::OkStatus();
}

}  // namespace

StableDelegateLibrary::~StableDelegateLibrary() { dlclose(handle_); }

absl::StatusOr<std::shared_ptr<const StableDelegateLibrary>>
LoadDelegateFromSharedLibrary(const std::string& path) {
  absl::StatusOr<TrustedFile> file = TrustedFile::Open(path);
  if (!file.ok()) return file.status();
  // RTLD_LOCAL: the delegate's symbols stay out of the host's namespace.
  void* handle = dlopen(file->real_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return absl::FailedPreconditionError(
        error != nullptr ? error : "the library does not load");
  }
  dlerror();
  const auto* descriptor = static_cast<const OrvStableDelegateDescriptor*>(
      dlsym(handle, kStableDelegateSymbol));
  absl::Status status = descriptor == nullptr
                            ? absl::NotFoundError(absl::StrCat(
                                  "it exports no ", kStableDelegateSymbol))
                            : CheckDescriptor(*descriptor);
  if (!status.ok()) {
    dlclose(handle);
    return status;
  }
  return std::shared_ptr<const StableDelegateLibrary>(
      new StableDelegateLibrary(handle, descriptor));
}

}  // namespace tflite::delegates::utils
