/*
 * Reads and writes the GPU runtime's compiled-program cache and serialized model as files that
 * carry an identifying trailer, and decides at Init which of the two caches are on. Init runs
 * Decide once per enabled cache: Decide checks the file name and opens the directory, and switches
 * the cache off on refusal. SetIdentity then fixes the 96 digest bytes that every trailer must
 * match. ReadGpuCaches goes through Read and Unwrap and hands only matching payloads to the
 * source, while the save methods take bytes from the source and go through Write, which appends
 * the same trailer Unwrap checks. Calls must come in that order: Init, SetIdentity, then reads and
 * writes.
 */
#include "calculators/tensor/inference_calculator_gl_advanced_disk_cache.h"

#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/log.h"
#include "framework/deps/file_path.h"
#include "util/robelt/file/base/file.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {
namespace {

using GpuOptions = OnDiskCacheHelper::GpuOptions;
using ::orvanta::file::PrivateCacheDirectory;

// A cache file is its payload followed by a trailer: the payload's SHA-256,
// the SHA-256 of the model, of the device description and of the inference
// options, the payload's length, the kind, the format version and a magic;
// integers little endian. With the trailer last, the file is read once,
// into the very buffer the runner takes, and cut to its payload there.
constexpr char kMagic[8] = {'O', 'R', 'V', 'G', 'P', 'U', 'C', 'T'};
// A file whose version field differs from this value is treated as absent by Unwrap, and the next
// write replaces it.
constexpr uint32_t kFormatVersion = 2;
// Kind tags stored in the trailer: a program cache file read as a serialized model, or the
// reverse, is rejected as another kind.
constexpr uint32_t kProgramCache = 1;
constexpr uint32_t kSerializedModel = 2;
constexpr size_t kShaBytes = SHA256_DIGEST_LENGTH;
// The identity: the model's, the device's and the options' digests.
constexpr size_t kIdentityBytes = 3 * kShaBytes;
// 32 + 96 + 8 (length) + 4 (kind) + 4 (version) + 8 (magic) = 152 bytes; after the digests, Unwrap
// reads these fields at offsets 0, 8, 12 and 16.
constexpr size_t kTrailerBytes =
    kShaBytes + kIdentityBytes + 8 + 4 + 4 + sizeof(kMagic);

// Returns the raw 32-byte digest rather than hex, so it compares byte for byte with the trailer
// fields.
std::string Sha256(absl::string_view bytes) {
  unsigned char digest[kShaBytes];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         digest);
  return std::string(reinterpret_cast<const char*>(digest), kShaBytes);
}

absl::string_view View(const std::vector<uint8_t>& bytes) {
  return absl::string_view(reinterpret_cast<const char*>(bytes.data()),
                           bytes.size());
}

// Writes the low `bytes` bytes of `value`, least significant first, and drops any higher bytes;
// value 2 with bytes 4 gives 02 00 00 00.
void AppendLittleEndian(uint64_t value, size_t bytes, std::string* out) {
  for (size_t i = 0; i < bytes; ++i) {
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

// Inverse of AppendLittleEndian: it walks from the last byte down, so the first byte ends up least
// significant and 02 00 00 00 reads back as 2. Callers pass 4 or 8 bytes.
uint64_t ReadLittleEndian(absl::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
  }
  return value;
}

// Any kind other than kProgramCache is named the serialized model; Read and Write are only called
// with the two kind constants.
const char* KindName(uint32_t kind) {
  return kind == kProgramCache ? "program cache" : "serialized model";
}

// One warning per path for the life of the process.
void WarnOncePerPath(const std::string& path, absl::string_view message) {
  // Constant-initialized, so the lock is ready before any dynamic initialization runs. The set is
  // allocated once and never destroyed.
  ABSL_CONST_INIT static absl::Mutex mutex(absl::kConstInit);
  static auto* const warned = new absl::flat_hash_set<std::string>();
  {
    absl::MutexLock lock(&mutex);
    // Insert fails for a path already seen, so a repeat call returns silently; logging happens
    // after the lock is released.
    if (!warned->insert(path).second) return;
  }
  LOG(WARNING) << message;
}

absl::Status CheckName(absl::string_view what, absl::string_view name) {
  if (file::IsCacheFileName(name)) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "Refusing gpu cache ", what, " \"", name,
      "\": it must be one path component of letters, digits, '.', '_' or "
      "'-', not starting with '.'"));
}

// The directory, opened once: every file of the cache is reached through
// this descriptor.
absl::StatusOr<PrivateCacheDirectory> OpenDirectory(const std::string& path) {
  // Relative or empty paths, such as "" or "cache", are refused before the file system is touched.
  if (path.empty() || path.front() != '/') {
    return absl::InvalidArgumentError(
        absl::StrCat("Refusing gpu cache directory \"", path,
                     "\": it must be a non-empty absolute path"));
  }
  absl::StatusOr<PrivateCacheDirectory> directory =
      PrivateCacheDirectory::Open(path);
  if (!directory.ok()) {
    // Keeps the status code of the open failure but prefixes the path, so the message names both
    // the directory and the rule it broke.
    return absl::Status(directory.status().code(),
                        absl::StrCat("Refusing gpu cache directory \"", path,
                                     "\": ", directory.status().message()));
  }
  return directory;
}

// The reason `bytes` (a whole file) is not a usable file of `kind` for
// `identity`, or empty; on success cuts `bytes` to the payload.
std::string Unwrap(uint32_t kind, absl::string_view identity,
                   std::vector<uint8_t>& bytes) {
  // A zero-length file ends here, so an empty file counts as absent.
  if (bytes.size() < kTrailerBytes) return "shorter than a trailer";
  const size_t payload_bytes = bytes.size() - kTrailerBytes;
  absl::string_view trailer = View(bytes).substr(payload_bytes);
  const absl::string_view sha = trailer.substr(0, kShaBytes);
  trailer.remove_prefix(kShaBytes);
  const absl::string_view made_for = trailer.substr(0, kIdentityBytes);
  trailer.remove_prefix(kIdentityBytes);
  // What is left of `trailer` is 24 bytes. The cheap field checks run before the identity
  // comparisons and the payload hash, and this order decides which reason is reported when several
  // fields differ.
  if (trailer.substr(16) != absl::string_view(kMagic, sizeof(kMagic))) {
    return "not a gpu cache file";
  }
  if (ReadLittleEndian(trailer.substr(12, 4)) != kFormatVersion) {
    return "another format version";
  }
  if (ReadLittleEndian(trailer.substr(8, 4)) != kind) {
    return "another kind of cache";
  }
  // The identity is three consecutive 32-byte digests, compared one at a time so that the reason
  // names the one that differs.
  if (made_for.substr(0, kShaBytes) != identity.substr(0, kShaBytes)) {
    return "made for another model";
  }
  if (made_for.substr(kShaBytes, kShaBytes) !=
      identity.substr(kShaBytes, kShaBytes)) {
    return "made for another device";
  }
  if (made_for.substr(2 * kShaBytes) != identity.substr(2 * kShaBytes)) {
    return "made with other inference options";
  }
  // The stored length must equal what the file size leaves in front of the trailer.
  if (ReadLittleEndian(trailer.substr(0, 8)) != payload_bytes) {
    return "payload length differs";
  }
  // Hashing the whole payload costs the most, so it is the last check.
  if (Sha256(View(bytes).substr(0, payload_bytes)) != sha) {
    return "payload checksum differs";
  }
  // Shrinking a vector does not reallocate, so the payload stays in the buffer that the caller
  // hands to the runner.
  bytes.resize(payload_bytes);
  return "";
}

}  // namespace

absl::Status OnDiskCacheHelper::Init(
    const ::kavemi::InferenceCalculatorOptions& options,
    const GpuOptions& gpu_options) {
  cache_writing_behavior_ = gpu_options.cache_writing_behavior();
  // The kernel cache needs its directory and a name source, either the model path or the token.
  // The serialized model needs its directory and the token.
  use_kernel_caching_ =
      gpu_options.has_cached_kernel_path() &&
      (options.has_model_path() || gpu_options.has_model_token());
  use_serialized_model_ =
      gpu_options.has_serialized_model_dir() && gpu_options.has_model_token();

  // Holds only the first refusal. Decide never overwrites it once set, so both caches are still
  // decided after the first one is refused.
  absl::Status refusal;
  if (use_kernel_caching_) {
    // The model path "models/double.tflite" gives "double.tflite.ker"; with no model path, the
    // token "TOKEN" gives "TOKEN.ker".
    Decide("kernel file name", gpu_options.cached_kernel_path(),
           absl::StrCat(options.has_model_path()
                            ? File::Basename(options.model_path())
                            : gpu_options.model_token(),
                        ".ker"),
           use_kernel_caching_, kernel_file_, refusal);
  }
  if (use_serialized_model_) {
    Decide("model token", gpu_options.serialized_model_dir(),
           gpu_options.model_token(), use_serialized_model_, model_file_,
           refusal);
  }
  return refusal;
}

void OnDiskCacheHelper::Decide(absl::string_view what,
                               const std::string& directory,
                               const std::string& name, bool& use,
                               CacheFile& file, absl::Status& refusal) {
  // Path and name are set before the checks so that the warning below can name the path.
  file.path = file::JoinPath(directory, name);
  file.name = name;
  absl::Status status = CheckName(what, name);
  if (status.ok()) {
    absl::StatusOr<PrivateCacheDirectory> opened = OpenDirectory(directory);
    if (opened.ok()) {
      // On success `use` stays true, and `file` keeps the opened directory for every later read
      // and write.
      file.directory.emplace(*std::move(opened));
      return;
    }
    status = opened.status();
  }
  // A refused cache is switched off; only WRITE_OR_ERROR makes it an error.
  use = false;
  if (cache_writing_behavior_ == GpuOptions::WRITE_OR_ERROR) {
    if (refusal.ok()) refusal = status;
  } else {
    WarnOncePerPath(file.path, status.message());
  }
  // Resetting also empties path and name, so the accessors report an empty path for a cache that
  // is off.
  file = CacheFile();
}

void OnDiskCacheHelper::SetIdentity(
    absl::string_view model_bytes, absl::string_view device_description,
    const tflite::gpu::InferenceOptions& inference_options) {
  // Packs the four option fields as 4-byte little-endian integers in a fixed order before hashing
  // them, so a change in usage or in any priority changes the third digest.
  std::string options;
  for (const int value : {static_cast<int>(inference_options.usage),
                          static_cast<int>(inference_options.priority1),
                          static_cast<int>(inference_options.priority2),
                          static_cast<int>(inference_options.priority3)}) {
    AppendLittleEndian(static_cast<uint32_t>(value), 4, &options);
  }
  // 96 bytes, in the order Unwrap compares them: model, device, options.
  identity_ = absl::StrCat(Sha256(model_bytes), Sha256(device_description),
                           Sha256(options));
}

absl::StatusOr<std::vector<uint8_t>> OnDiskCacheHelper::Read(
    const CacheFile& file, uint32_t kind) const {
  absl::StatusOr<std::vector<uint8_t>> bytes =
      file.directory->ReadBytes(file.name);
  if (!bytes.ok()) {
    switch (bytes.status().code()) {
      case absl::StatusCode::kNotFound:
        // An empty vector means absent to ReadGpuCaches, which then hands nothing to the source.
        return std::vector<uint8_t>();
      case absl::StatusCode::kPermissionDenied:
      case absl::StatusCode::kResourceExhausted:
        // A link, a FIFO or another odd file, one of another user, or one
        // too large: something this user's runs never write.
        WarnOncePerPath(
            file.path, absl::StrCat("Ignoring gpu ", KindName(kind), " ",
                                    file.path, ": ", bytes.status().message()));
        return std::vector<uint8_t>();
      default:
        // Any other read failure is returned and stops ReadGpuCaches.
        return bytes.status();
    }
  }
  const std::string mismatch = Unwrap(kind, identity_, *bytes);
  if (!mismatch.empty()) {
    // Mismatches are logged only at verbose level 2 and count as absent, so the next save that
    // writes replaces the file.
    VLOG(2) << "Not using gpu " << KindName(kind) << " " << file.path << ": "
            << mismatch;
    return std::vector<uint8_t>();
  }
  return bytes;
}

absl::Status OnDiskCacheHelper::Write(
    const CacheFile& file, uint32_t kind,
    const std::vector<uint8_t>& payload) const {
  // Trailer fields are appended in the order Unwrap reads them: checksum, identity, length, kind,
  // version, magic.
  std::string trailer = Sha256(View(payload));
  trailer += identity_;
  AppendLittleEndian(payload.size(), 8, &trailer);
  AppendLittleEndian(kind, 4, &trailer);
  AppendLittleEndian(kFormatVersion, 4, &trailer);
  trailer.append(kMagic, sizeof(kMagic));
  // Payload and trailer are passed as two pieces, so they are not joined into one buffer here.
  const absl::string_view parts[] = {View(payload), trailer};
  const absl::Status status = file.directory->Write(file.name, parts);
  if (status.ok()) return status;
  return absl::Status(status.code(),
                      absl::StrCat("Failed to write gpu ", KindName(kind), ": ",
                                   status.message()));
}

absl::Status OnDiskCacheHelper::ReadGpuCaches(
    tflite::gpu::GpuCacheSource& source) const {
  if (use_kernel_caching_) {
    // A hard read error on the kernel file returns before the serialized model is read.
    ASSIGN_OR_RETURN(std::vector<uint8_t> cache,
                     Read(kernel_file_, kProgramCache));
    if (!cache.empty()) source.StoreSerializedBinaryCache(std::move(cache));
  }
  if (use_serialized_model_) {
    ASSIGN_OR_RETURN(std::vector<uint8_t> model,
                     Read(model_file_, kSerializedModel));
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
        // LOG_FIRST_N counts per call site for the whole process, so only the first failed save
        // across all helpers is logged; the failure itself is dropped.
        LOG_FIRST_N(WARNING, 1) << "Failed to save gpu caches: " << status;
      }
      return absl::OkStatus();
    }
    default:
      // Reached only for a value outside the enum, which tests set through
      // set_cache_writing_behavior_for_testing.
      LOG_FIRST_N(ERROR, 1)
          << "Unknown cache writing behavior: " << cache_writing_behavior_;
      return absl::InvalidArgumentError("Unknown cache writing behavior.");
  }
}

absl::Status OnDiskCacheHelper::SaveGpuCaches(
    tflite::gpu::GpuCacheSource& source) const {
  // The program cache is written first; if getting or writing it fails, the serialized model is
  // not written.
  if (use_kernel_caching_) {
    ASSIGN_OR_RETURN(std::vector<uint8_t> cache,
                     source.GetSerializedBinaryCache());
    RETURN_IF_ERROR(Write(kernel_file_, kProgramCache, cache));
  }
  if (use_serialized_model_) {
    ASSIGN_OR_RETURN(std::vector<uint8_t> model, source.GetSerializedModel());
    RETURN_IF_ERROR(Write(model_file_, kSerializedModel, model));
  }
  return absl::OkStatus();
}

}  // namespace api2
}  // namespace orvanta
