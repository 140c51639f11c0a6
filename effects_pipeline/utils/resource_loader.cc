#include "effects_pipeline/utils/resource_loader.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "compat/log/log.h"
#include "effects_pipeline/utils/city_hash.h"
#include "effects_pipeline/utils/obfuscator.h"
#include "file/path.h"
#include "util/task/status_macros.h"

namespace quelvin {
namespace {

// Deciphering is chosen by the extension of the path asked for, case-sensitively, so a path ending
// ".OBF" is not deciphered.
bool IsEnciphered(absl::string_view path) {
  return ::file::Extension(path) == "obf";
}

// realpath(3) of `path`, empty when it does not resolve.
std::string Canonical(const std::string& path) {
  // Given a null buffer, realpath allocates the result and the deleter frees it; a missing file, a
  // dangling link or an unreadable component all give an empty string.
  std::unique_ptr<char, decltype(&free)> resolved(
      realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// Owns a descriptor and closes it on scope exit; a negative value is held but never closed, and
// copying is deleted so no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

EmbeddedResources::EmbeddedResources(const FileToc* toc,
                                     std::vector<std::string> disk_roots)
    : toc_(toc), disk_roots_(std::move(disk_roots)) {}

const FileToc* EmbeddedResources::GetTocEntry(absl::string_view path) const {
  // A path whose directory is not the embedded one matches only an entry's exact name. For
  // "/tavorodata/sub/bg.png" the basename "bg.png" finds entry "bg.png"; for "dir/bg.png" it does
  // not.
  const bool by_basename = absl::StartsWith(path, kEmbeddedResourceDir) ||
                           path.find('/') == absl::string_view::npos;
  const absl::string_view base = ::file::Basename(path);
  // The table ends at an entry with a null name; the first matching entry in table order wins.
  for (const FileToc* e = toc_; e != nullptr && e->name != nullptr; ++e) {
    const absl::string_view name(e->name);
    if (name == path || (by_basename && ::file::Basename(name) == base)) {
      return e;
    }
  }
  return nullptr;
}

absl::Status EmbeddedResources::Decipher(const FileToc& entry,
                                         absl::string_view path,
                                         std::string* output) const {
  std::unique_ptr<Obfuscator> obfuscator = Obfuscator::Create();
  if (obfuscator == nullptr ||
      !obfuscator->Deobfuscate(absl::string_view(entry.data, entry.size),
                               output)) {
    return absl::InternalError(absl::StrCat("Error loading ", path));
  }
  return absl::OkStatus();
}

absl::Status EmbeddedResources::Load(absl::string_view path,
                                     std::string* output) const {
  const FileToc* entry = GetTocEntry(path);
  // Only names with no table entry reach the disk, so a disk file never shadows an embedded one.
  if (entry == nullptr) return LoadFromDisk(path, output);
  LOG(INFO) << "Found embedded resource for " << path << ", loading "
            << entry->size << " bytes.";
  if (IsEnciphered(path)) return Decipher(*entry, path, output);
  output->assign(entry->data, entry->size);
  return absl::OkStatus();
}

absl::Status EmbeddedResources::Hash(absl::string_view path,
                                     std::string* token) const {
  const FileToc* entry = GetTocEntry(path);
  if (entry == nullptr) {
    return absl::NotFoundError(absl::StrCat(path, " not found"));
  }
  if (!IsEnciphered(path)) {
    *token = absl::BytesToHexString(absl::string_view(
        reinterpret_cast<const char*>(entry->md5), sizeof(entry->md5)));
    return absl::OkStatus();
  }
  // Enciphered entries are deciphered and their plaintext hashed, because the stored digest covers
  // ciphertext that changes with each fresh IV.
  std::string plain;
  RETURN_IF_ERROR(Decipher(*entry, path, &plain));
  *token = absl::StrCat(util_hash::CityHash64(plain.data(), plain.size()));
  return absl::OkStatus();
}

absl::Status EmbeddedResources::LoadFromDisk(absl::string_view path,
                                             std::string* output) const {
  LOG(INFO) << "Loading " << path << " from disk.";
  RETURN_IF_ERROR(ReadFileInside(path, disk_roots_, output));
  LOG(INFO) << "Done loading " << path;
  return absl::OkStatus();
}

int OpenWithoutLinks(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    errno = EINVAL;
    return -1;
  }
  // Walks from "/": each directory component is opened O_PATH with O_DIRECTORY and O_NOFOLLOW, so
  // a link in the middle fails instead of being followed.
  int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t begin = 1;
  while (dir >= 0) {
    while (begin < path.size() && path[begin] == '/') ++begin;
    // Reached for "/" itself or once only slashes remain, returning the directory descriptor.
    if (begin >= path.size()) return dir;  // the path names a directory
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(begin, end - begin);
    // A component is last when only slashes follow it, so "/a/b/" opens b as the file. For
    // "/run/camera/bg.png" the loop opens run and camera as directories and bg.png read-only.
    const bool last = path.find_first_not_of('/', end) == std::string::npos;
    // O_NONBLOCK: opening a FIFO must not hang the caller.
    const int next =
        last ? openat(dir, name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
             : openat(dir, name.c_str(),
                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may overwrite errno, so the error from openat is kept across it.
    const int saved_errno = errno;
    close(dir);
    errno = saved_errno;
    if (last) return next;
    // A failed openat makes dir negative, which ends the loop with -1.
    dir = next;
    begin = end;
  }
  return -1;
}

absl::Status ReadFileInside(absl::string_view path,
                            const std::vector<std::string>& roots,
                            std::string* output) {
  const std::string path_str(path);
  const absl::Status cannot_open =
      absl::NotFoundError(absl::StrCat(path, " can't be opened"));
  // Resolving links and ".." first means the root check sees where the read
  // really goes; opening without links then reads exactly what was checked.
  if (path_str.find('\0') != std::string::npos) return cannot_open;
  // Canonical fails on a missing file, so NotFound covers both unresolvable names and absent
  // files.
  const std::string canonical = Canonical(path_str);
  if (canonical.empty()) return cannot_open;
  bool allowed = false;
  for (const std::string& root : roots) {
    std::string canonical_root = Canonical(root);
    if (canonical_root.empty()) continue;
    // The added slash keeps root /run/camera from admitting /run/camera2/x and refuses the root
    // directory itself, whose canonical form ends without one.
    if (canonical_root.back() != '/') canonical_root += '/';
    if (absl::StartsWith(canonical, canonical_root)) {
      allowed = true;
      break;
    }
  }
  if (!allowed) {
    return absl::PermissionDeniedError(absl::StrCat(
        path, " is outside the directories resources may be read from"));
  }
  // Opening the canonical path without links makes the file checked above the one read; a link
  // swapped in meanwhile makes the open fail.
  Fd fd(OpenWithoutLinks(canonical));
  if (fd.get() < 0) return cannot_open;
  struct stat st;
  // fstat on the descriptor, not the path, so the type and size describe the file actually opened.
  if (fstat(fd.get(), &st) != 0) return cannot_open;
  if (!S_ISREG(st.st_mode)) {
    return absl::InvalidArgumentError(
        absl::StrCat(path, " is not a regular file"));
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // With the 64 MiB cap, a 67108864-byte file is read and a 67108865-byte one is refused before
  // any buffer is allocated.
  if (st.st_size < 0 || size > kMaxResourceFileBytes) {
    return absl::ResourceExhaustedError(
        absl::StrCat(path, " is ", st.st_size, " bytes, more than the ",
                     kMaxResourceFileBytes, " a resource file may have"));
  }
  // One byte past the size fstat gave tells a file that grew meanwhile
  // from one read whole; nothing past it is read.
  std::string data(size + 1, '\0');
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = read(fd.get(), data.data() + done, data.size() - done);
    // An interrupted read is retried; a zero read is end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return absl::InternalError(
          absl::StrCat(path, " could not be read: ", std::strerror(errno)));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // /proc files report size 0 yet hold text, so a byte lands in the spare slot and this fails;
  // sysfs files that report 4096 but give fewer fail the check below.
  if (done > size) {
    return absl::DataLossError(absl::StrCat(path, " grew past its ", size,
                                            " bytes while it was read"));
  }
  if (done < size) {
    return absl::DataLossError(
        absl::StrCat(path, " was read short: ", done, " of ", size, " bytes"));
  }
  // Only on success is output replaced; every error return leaves it as it was.
  data.resize(done);
  *output = std::move(data);
  return absl::OkStatus();
}

namespace {

const EmbeddedResources& EffectsResources() {
  // Built once on first use, thread-safely as a function-local static, and never deleted, so it
  // stays valid during shutdown.
  static const auto* resources = new EmbeddedResources(
      orvanta_resources_create(), {std::string(kUserResourceDir)});
  return *resources;
}

}  // namespace

absl::Status LoadResourceData(absl::string_view path, std::string* output) {
  return EffectsResources().Load(path, output);
}

absl::Status GetEmbeddedResourceHash(absl::string_view path,
                                     std::string* token) {
  return EffectsResources().Hash(path, token);
}

}  // namespace quelvin
