#include "compat/tflite/delegates/stable_delegate_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/delegates/trusted_file.h"

namespace tflite::delegates::utils {
namespace {

// Names that dlopen may already know for another library: each is a
// descriptor number that once named one that stays loaded.
constexpr int kMaxLoadAttempts = 8;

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

// Whether the mapping that holds `address` is of the file `st` describes.
bool MappedFrom(const void* address, const struct stat& st) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool found = false;
  char line[4096];
  while (std::fgets(line, sizeof(line), maps) != nullptr) {
    uintptr_t start = 0, end = 0;
    unsigned int dev_major = 0, dev_minor = 0;
    uint64_t inode = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %x:%x %" SCNu64,
                    &start, &end, &dev_major, &dev_minor, &inode) != 5) {
      continue;
    }
    if (at < start || at >= end) continue;
    found = dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) &&
            inode == static_cast<uint64_t>(st.st_ino);
    break;
  }
  std::fclose(maps);
  return found;
}

}  // namespace

StableDelegateLibrary::~StableDelegateLibrary() {
  dlclose(handle_);
  close(fd_);
}

absl::StatusOr<std::shared_ptr<const StableDelegateLibrary>>
LoadDelegateFromSharedLibrary(const std::string& path) {
  absl::StatusOr<TrustedFile> file = TrustedFile::Open(path);
  if (!file.ok()) return file.status();
  return LoadDelegateFromTrustedFile(*file);
}

absl::StatusOr<std::shared_ptr<const StableDelegateLibrary>>
LoadDelegateFromTrustedFile(const TrustedFile& file) {
  struct stat st;
  if (fstat(file.fd(), &st) != 0) {
    return absl::FailedPreconditionError("the checked file cannot be read");
  }
  // dlopen knows libraries by the name they were opened under, and a
  // descriptor's number is reused once it is closed: each attempt opens a
  // descriptor of its own, which stays open while the library is loaded,
  // and a name that still stands for another library is left for the next.
  std::vector<int> tried;
  auto close_tried = [&tried] {
    for (int fd : tried) close(fd);
  };
  for (int attempt = 0; attempt < kMaxLoadAttempts; ++attempt) {
    const int fd = fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      close_tried();
      return absl::FailedPreconditionError("no file descriptor is left");
    }
    // RTLD_LOCAL: the delegate's symbols stay out of the host's namespace.
    void* handle = dlopen(absl::StrCat("/proc/self/fd/", fd).c_str(),
                          RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      close(fd);
      close_tried();
      const char* error = dlerror();
      return absl::FailedPreconditionError(
          error != nullptr ? error : "the library does not load");
    }
    struct link_map* loaded = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &loaded) != 0 || loaded == nullptr ||
        !MappedFrom(loaded->l_ld, st)) {
      dlclose(handle);
      tried.push_back(fd);
      continue;
    }
    close_tried();
    dlerror();
    const auto* descriptor = static_cast<const OrvStableDelegateDescriptor*>(
        dlsym(handle, kStableDelegateSymbol));
    absl::Status status = descriptor == nullptr
                              ? absl::NotFoundError(absl::StrCat(
                                    "it exports no ", kStableDelegateSymbol))
                              : CheckDescriptor(*descriptor);
    if (!status.ok()) {
      dlclose(handle);
      close(fd);
      return status;
    }
    return std::shared_ptr<const StableDelegateLibrary>(
        new StableDelegateLibrary(handle, descriptor, fd));
  }
  close_tried();
  return absl::FailedPreconditionError(
      "another library stays loaded under each name the checked file was "
      "given");
}

}  // namespace tflite::delegates::utils
