#include "calculators/tensor/inference_calculator_gl_advanced_disk_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/log.h"
#include "framework/deps/file_path.h"
#include "util/robelt/file/base/file.h"
#include "util/robelt/file/base/helpers.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {
namespace {

using GpuOptions = OnDiskCacheHelper::GpuOptions;

// Header: magic, format version, kind, SHA-256 of the model, of the device
// description, payload length, SHA-256 of the payload; integers little
// endian.
constexpr char kMagic[8] = {'O', 'R', 'V', 'G', 'P', 'U', 'C', 'F'};
constexpr uint32_t kFormatVersion = 1;
enum class Kind : uint32_t { kProgramCache = 1, kSerializedModel = 2 };
constexpr size_t kShaBytes = SHA256_DIGEST_LENGTH;
constexpr size_t kHeaderBytes = sizeof(kMagic) + 4 + 4 + 3 * kShaBytes + 8;
constexpr size_t kMaxNameLength = 128;

std::string Sha256(absl::string_view bytes) {
  unsigned char digest[kShaBytes];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         digest);
  return std::string(reinterpret_cast<const char*>(digest), kShaBytes);
}

void AppendLittleEndian(uint64_t value, size_t bytes, std::string* out) {
  for (size_t i = 0; i < bytes; ++i) {
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

uint64_t ReadLittleEndian(absl::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
  }
  return value;
}

const char* KindName(Kind kind) {
  return kind == Kind::kProgramCache ? "program cache" : "serialized model";
}

// One warning per path for the life of the process.
void WarnOncePerPath(const std::string& path, absl::string_view message) {
  ABSL_CONST_INIT static absl::Mutex mutex(absl::kConstInit);
  static auto* const warned = new absl::flat_hash_set<std::string>();
  {
    absl::MutexLock lock(&mutex);
    if (!warned->insert(path).second) return;
  }
  LOG(WARNING) << message;
}

bool IsCacheName(absl::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name == "." ||
      name == "..") {
    return false;
  }
  for (const char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '.' &&
        c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

absl::Status CheckName(absl::string_view what, absl::string_view name) {
  if (IsCacheName(name)) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "Refusing gpu cache ", what, " \"", name,
      "\": it must be 1 to 128 letters, digits, '.', '_' or '-', and not "
      "\".\" or \"..\""));
}

// The directory itself is checked after resolving links, as the trusted
// files of the delegates check theirs.
absl::Status CheckDirectory(absl::string_view what, const std::string& path) {
  const auto refuse = [&](absl::StatusCode code, absl::string_view rule) {
    return absl::Status(code, absl::StrCat("Refusing gpu cache ", what, " \"",
                                           path, "\": ", rule));
  };
  if (path.empty() || path.front() != '/') {
    return refuse(absl::StatusCode::kInvalidArgument,
                  "it must be a non-empty absolute path");
  }
  char resolved[PATH_MAX];
  struct stat st;
  if (::realpath(path.c_str(), resolved) == nullptr ||
      ::stat(resolved, &st) != 0) {
    return refuse(
        absl::StatusCode::kFailedPrecondition,
        absl::StrCat("it cannot be examined (", std::strerror(errno), ")"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return refuse(absl::StatusCode::kFailedPrecondition, "not a directory");
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return refuse(absl::StatusCode::kPermissionDenied,
                  "owned by neither root nor this process's user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(absl::StatusCode::kPermissionDenied,
                  "writable by group or others");
  }
  return absl::OkStatus();
}

class CacheFile {
 public:
  CacheFile(std::string path, Kind kind, const std::string& model_sha256,
            const std::string& device_sha256)
      : path_(std::move(path)),
        kind_(kind),
        model_sha256_(model_sha256),
        device_sha256_(device_sha256) {}

  // The payload; nullopt for a file that is missing, refused or not made
  // for this model and device.
  absl::StatusOr<std::optional<std::string>> Read() const {
    if (!File::Exists(path_)) return std::nullopt;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) {
        Ignore("a symbolic link");
        return std::nullopt;
      }
      return absl::UnknownError(absl::StrCat("Failed to open file: ", path_));
    }
    std::string contents;
    absl::Status status;
    struct stat st;
    bool refused = true;
    if (::fstat(fd, &st) != 0) {
      status = absl::UnknownError("Failed to get file status");
    } else if (!S_ISREG(st.st_mode)) {
      Ignore("not a regular file");
    } else if (st.st_uid != ::geteuid()) {
      Ignore("not owned by this process's user");
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      Ignore("writable by group or others");
    } else if (static_cast<uint64_t>(st.st_size) > kMaxGpuCacheFileBytes) {
      Ignore(absl::StrCat("larger than ", kMaxGpuCacheFileBytes, " bytes"));
    } else {
      refused = false;
      status = file::GetContents(fd, &contents);
    }
    ::close(fd);
    if (!status.ok()) return status;
    if (refused) return std::nullopt;
    return Payload(std::move(contents));
  }

  absl::Status Write(absl::string_view payload) const {
    std::string header(kMagic, sizeof(kMagic));
    AppendLittleEndian(kFormatVersion, 4, &header);
    AppendLittleEndian(static_cast<uint32_t>(kind_), 4, &header);
    header += model_sha256_;
    header += device_sha256_;
    AppendLittleEndian(payload.size(), 8, &header);
    header += Sha256(payload);

    const size_t slash = path_.rfind('/');
    std::string temporary = absl::StrCat(path_.substr(0, slash + 1), ".",
                                         path_.substr(slash + 1), ".XXXXXX");
    // mkostemp creates the file with mode 0600.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return Failure("create a temporary file for", errno);
    int error = 0;
    for (absl::string_view part : {absl::string_view(header), payload}) {
      while (error == 0 && !part.empty()) {
        const ssize_t written = ::write(fd, part.data(), part.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
          error = written < 0 ? errno : EIO;
        } else {
          part.remove_prefix(static_cast<size_t>(written));
        }
      }
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    // rename replaces whatever the name is, a link included, atomically.
    if (error == 0 && ::rename(temporary.c_str(), path_.c_str()) != 0) {
      error = errno;
    }
    if (error != 0) {
      ::unlink(temporary.c_str());
      return Failure("write", error);
    }
    return absl::OkStatus();
  }

 private:
  void Ignore(absl::string_view reason) const {
    WarnOncePerPath(path_, absl::StrCat("Ignoring gpu ", KindName(kind_), " ",
                                        path_, ": ", reason));
  }

  absl::Status Failure(absl::string_view what, int error) const {
    return absl::UnknownError(absl::StrCat("Failed to ", what, " gpu ",
                                           KindName(kind_), " ", path_, ": ",
                                           std::strerror(error)));
  }

  std::optional<std::string> Payload(std::string contents) const {
    const auto mismatch = [&](absl::string_view reason) {
      VLOG(2) << "Not using gpu " << KindName(kind_) << " " << path_ << ": "
              << reason;
      return std::nullopt;
    };
    absl::string_view bytes(contents);
    if (bytes.size() < kHeaderBytes) return mismatch("shorter than a header");
    if (bytes.substr(0, sizeof(kMagic)) !=
        absl::string_view(kMagic, sizeof(kMagic))) {
      return mismatch("not a gpu cache file");
    }
    bytes.remove_prefix(sizeof(kMagic));
    if (ReadLittleEndian(bytes.substr(0, 4)) != kFormatVersion) {
      return mismatch("another format version");
    }
    if (ReadLittleEndian(bytes.substr(4, 4)) != static_cast<uint32_t>(kind_)) {
      return mismatch("another kind of cache");
    }
    bytes.remove_prefix(8);
    if (bytes.substr(0, kShaBytes) != model_sha256_) {
      return mismatch("made for another model");
    }
    if (bytes.substr(kShaBytes, kShaBytes) != device_sha256_) {
      return mismatch("made for another device");
    }
    bytes.remove_prefix(2 * kShaBytes);
    const uint64_t length = ReadLittleEndian(bytes.substr(0, 8));
    const absl::string_view sha = bytes.substr(8, kShaBytes);
    bytes.remove_prefix(8 + kShaBytes);
    if (length != bytes.size()) return mismatch("payload length differs");
    if (Sha256(bytes) != sha) return mismatch("payload checksum differs");
    return std::string(bytes);
  }

  const std::string path_;
  const Kind kind_;
  const std::string& model_sha256_;
  const std::string& device_sha256_;
};

// The payload of a usable file; empty for none.
absl::StatusOr<std::vector<uint8_t>> ReadPayload(const CacheFile& file) {
  ASSIGN_OR_RETURN(std::optional<std::string> payload, file.Read());
  if (!payload.has_value()) return std::vector<uint8_t>();
  return std::vector<uint8_t>(payload->begin(), payload->end());
}

absl::Status WritePayload(const CacheFile& file,
                          const std::vector<uint8_t>& payload) {
  return file.Write(absl::string_view(
      reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace

absl::Status OnDiskCacheHelper::Init(
    const ::kavemi::InferenceCalculatorOptions& options,
    const GpuOptions& gpu_options) {
  cache_writing_behavior_ = gpu_options.cache_writing_behavior();
  use_kernel_caching_ =
      gpu_options.has_cached_kernel_path() &&
      (options.has_model_path() || gpu_options.has_model_token());
  use_serialized_model_ =
      gpu_options.has_serialized_model_dir() && gpu_options.has_model_token();

  // A refused cache is switched off; only WRITE_OR_ERROR makes it an error.
  absl::Status refusal;
  const auto keep = [&](bool& use, std::string& path, absl::Status status) {
    if (status.ok()) return;
    use = false;
    if (cache_writing_behavior_ == GpuOptions::WRITE_OR_ERROR) {
      if (refusal.ok()) refusal = status;
    } else {
      WarnOncePerPath(path, status.message());
    }
    path.clear();
  };
  if (use_kernel_caching_) {
    const std::string name = absl::StrCat(
        options.has_model_path() ? File::Basename(options.model_path())
                                 : gpu_options.model_token(),
        ".ker");
    const std::string& directory = gpu_options.cached_kernel_path();
    cached_kernel_filename_ = file::JoinPath(directory, name);
    absl::Status status = CheckDirectory("directory", directory);
    if (status.ok() && !options.has_model_path()) {
      status = CheckName("model token", gpu_options.model_token());
    }
    if (status.ok()) status = CheckName("kernel file name", name);
    keep(use_kernel_caching_, cached_kernel_filename_, status);
  }
  if (use_serialized_model_) {
    const std::string& directory = gpu_options.serialized_model_dir();
    serialized_model_path_ =
        file::JoinPath(directory, gpu_options.model_token());
    absl::Status status = CheckDirectory("directory", directory);
    if (status.ok())
      status = CheckName("model token", gpu_options.model_token());
    keep(use_serialized_model_, serialized_model_path_, status);
  }
  return refusal;
}

void OnDiskCacheHelper::SetIdentity(absl::string_view model_bytes,
                                    absl::string_view device_description) {
  model_sha256_ = Sha256(model_bytes);
  device_sha256_ = Sha256(device_description);
}

absl::Status OnDiskCacheHelper::ReadGpuCaches(
    tflite::gpu::GpuCacheSource& source) const {
  if (use_kernel_caching_) {
    ASSIGN_OR_RETURN(
        std::vector<uint8_t> cache,
        ReadPayload(CacheFile(cached_kernel_filename_, Kind::kProgramCache,
                              model_sha256_, device_sha256_)));
    if (!cache.empty()) source.StoreSerializedBinaryCache(std::move(cache));
  }
  if (use_serialized_model_) {
    ASSIGN_OR_RETURN(
        std::vector<uint8_t> model,
        ReadPayload(CacheFile(serialized_model_path_, Kind::kSerializedModel,
                              model_sha256_, device_sha256_)));
    if (!model.empty()) source.StoreSerializedModel(std::move(model));
  }
  return absl::OkStatus();
}

absl::Status OnDiskCacheHelper::SaveGpuCachesBasedOnBehavior(
    tflite::gpu::GpuCacheSource& source) const {
  switch (cache_writing_behavior_) {
    case GpuOptions::NO_WRITE:
      return absl::OkStatus();
    case GpuOptions::WRITE_OR_ERROR:
      return SaveGpuCaches(source);
    case GpuOptions::TRY_WRITE: {
      const absl::Status status = SaveGpuCaches(source);
      if (!status.ok()) {
        LOG_FIRST_N(WARNING, 1) << "Failed to save gpu caches: " << status;
      }
      return absl::OkStatus();
    }
    default:
      LOG_FIRST_N(ERROR, 1)
          << "Unknown cache writing behavior: " << cache_writing_behavior_;
      return absl::InvalidArgumentError("Unknown cache writing behavior.");
  }
}

absl::Status OnDiskCacheHelper::SaveGpuCaches(
    tflite::gpu::GpuCacheSource& source) const {
  if (use_kernel_caching_) {
    ASSIGN_OR_RETURN(std::vector<uint8_t> cache,
                     source.GetSerializedBinaryCache());
    RETURN_IF_ERROR(
        WritePayload(CacheFile(cached_kernel_filename_, Kind::kProgramCache,
                               model_sha256_, device_sha256_),
                     cache));
  }
  if (use_serialized_model_) {
    ASSIGN_OR_RETURN(std::vector<uint8_t> model, source.GetSerializedModel());
    RETURN_IF_ERROR(
        WritePayload(CacheFile(serialized_model_path_, Kind::kSerializedModel,
                               model_sha256_, device_sha256_),
                     model));
  }
  return absl::OkStatus();
}

}  // namespace api2
}  // namespace orvanta
