#ifndef CALCULATORS_TENSOR_INFERENCE_CALCULATOR_GL_ADVANCED_DISK_CACHE_H_
#define CALCULATORS_TENSOR_INFERENCE_CALCULATOR_GL_ADVANCED_DISK_CACHE_H_

// The GPU disk caches of the GL advanced inference calculator: compiled
// programs (".ker") and the serialized GPU model, kept in the host's caching
// directory between runs. The GPU runtime takes their bytes unchecked, so
// only files that this process's user alone can have written, and that were
// made for this very model, device and inference options, are ever handed
// to it. Files go through file::PrivateCacheDirectory, as the Vulkan caches'
// do:
// - directories must be absolute and private (owned by this user, writable
//   by nobody else); each is opened once, and every file is reached through
//   that descriptor, so a path changed afterwards redirects nothing;
// - file names are one plain path component; files are opened without
//   following links and without blocking (a FIFO is refused, not waited
//   on), and must be regular files of this user of at most
//   file::kMaxCacheFileBytes;
// - every file carries a trailer naming its kind and the SHA-256 of the
//   model, of the device description, of the inference options and of the
//   payload; any mismatch makes the file count as absent (and the next
//   write replaces it). The payload comes first, so it is read once, into
//   the buffer the runner takes;
// - files are written to a temporary file of the same directory and renamed
//   over the name, so a planted link is replaced, never followed, and
//   concurrent writers leave one whole file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "compat/tflite/gpu/api.h"
#include "util/robelt/file/base/private_cache_file.h"
#include "util/tflite/gpu_cache_source.h"

namespace orvanta {
namespace api2 {

class OnDiskCacheHelper {
 public:
  using GpuOptions = ::kavemi::InferenceCalculatorOptions::Delegate::Gpu;

  // Decides the cache files from the options and opens their directories;
  // no file is read. A cache whose directory or file name breaks the rules
  // above is switched off: under WRITE_OR_ERROR the error (naming the path
  // and the rule) is returned, otherwise a warning is logged once per path.
  absl::Status Init(const ::kavemi::InferenceCalculatorOptions& options,
                    const GpuOptions& gpu_options);

  // What the files must have been made for; before reading or writing.
  void SetIdentity(absl::string_view model_bytes,
                   absl::string_view device_description,
                   const tflite::gpu::InferenceOptions& inference_options);

  // Hands the content of each usable cache file to `source`. A missing,
  // refused (warned once per path) or mismatching file is left out; a read
  // error on a file that passed the checks is returned.
  absl::Status ReadGpuCaches(tflite::gpu::GpuCacheSource& source) const;
  // After a build: writes, or not, as the writing behaviour says.
  absl::Status SaveGpuCachesBasedOnBehavior(
      tflite::gpu::GpuCacheSource& source) const;
  // Writes every enabled cache from `source`.
  absl::Status SaveGpuCaches(tflite::gpu::GpuCacheSource& source) const;

  // Options cannot carry a value outside the enum; tests set one.
  void set_cache_writing_behavior_for_testing(int behavior) {
    cache_writing_behavior_ = behavior;
  }

  bool use_kernel_caching() const { return use_kernel_caching_; }
  const std::string& cached_kernel_filename() const {
    return kernel_file_.path;
  }
  bool use_serialized_model() const { return use_serialized_model_; }
  const std::string& serialized_model_path() const { return model_file_.path; }

 private:
  // One cache file: its path, and its name in its opened directory.
  struct CacheFile {
    std::string path;
    std::string name;
    std::optional<file::PrivateCacheDirectory> directory;
  };
  // Decides `file` from `directory` and `name`, or switches it off (`use`
  // false) as Init says.
  void Decide(absl::string_view what, const std::string& directory,
              const std::string& name, bool& use, CacheFile& file,
              absl::Status& refusal);
  absl::StatusOr<std::vector<uint8_t>> Read(const CacheFile& file,
                                            uint32_t kind) const;
  absl::Status Write(const CacheFile& file, uint32_t kind,
                     const std::vector<uint8_t>& payload) const;

  bool use_kernel_caching_ = false;
  CacheFile kernel_file_;
  bool use_serialized_model_ = false;
  CacheFile model_file_;
  int cache_writing_behavior_ = GpuOptions::WRITE_OR_ERROR;
  // What a file's trailer must name besides its own payload.
  std::string identity_;
};

}  // namespace api2
}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_INFERENCE_CALCULATOR_GL_ADVANCED_DISK_CACHE_H_
