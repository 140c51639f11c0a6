#ifndef CALCULATORS_TENSOR_INFERENCE_CALCULATOR_GL_ADVANCED_DISK_CACHE_H_
#define CALCULATORS_TENSOR_INFERENCE_CALCULATOR_GL_ADVANCED_DISK_CACHE_H_

// The GPU disk caches of the GL advanced inference calculator: compiled
// programs (".ker") and the serialized GPU model, kept in the host's caching
// directory between runs. The GPU runtime takes their bytes unchecked, so
// only files that this process's user alone can have written, and that were
// made for this very model and device, are ever handed to it:
// - directories must be absolute, owned by this user or root and writable by
//   nobody else; file names are one plain path component;
// - files are opened without following links and must be regular files of
//   this user, writable by nobody else, of at most kMaxGpuCacheFileBytes;
// - every file starts with a header naming its kind and the SHA-256 of the
//   model, of the device description and of the payload; any mismatch makes
//   the file count as absent (and the next write replaces it);
// - files are written to a temporary file of the same directory, synced and
//   renamed over the name, so a planted link is replaced, never followed,
//   and concurrent writers leave one whole file.

#include <cstddef>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "util/tflite/gpu_cache_source.h"

namespace orvanta {
namespace api2 {

inline constexpr size_t kMaxGpuCacheFileBytes = size_t{256} << 20;

class OnDiskCacheHelper {
 public:
  using GpuOptions = ::kavemi::InferenceCalculatorOptions::Delegate::Gpu;

  // Decides the cache files from the options; no file is read. A cache
  // whose directory or file name breaks the rules above is switched off:
  // under WRITE_OR_ERROR the error (naming the path and the rule) is
  // returned, otherwise a warning is logged once per path.
  absl::Status Init(const ::kavemi::InferenceCalculatorOptions& options,
                    const GpuOptions& gpu_options);

  // What the files must have been made for; before reading or writing.
  void SetIdentity(absl::string_view model_bytes,
                   absl::string_view device_description);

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
    return cached_kernel_filename_;
  }
  bool use_serialized_model() const { return use_serialized_model_; }
  const std::string& serialized_model_path() const {
    return serialized_model_path_;
  }

 private:
  bool use_kernel_caching_ = false;
  std::string cached_kernel_filename_;
  bool use_serialized_model_ = false;
  std::string serialized_model_path_;
  int cache_writing_behavior_ = GpuOptions::WRITE_OR_ERROR;
  std::string model_sha256_;
  std::string device_sha256_;
};

}  // namespace api2
}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_INFERENCE_CALCULATOR_GL_ADVANCED_DISK_CACHE_H_
