#ifndef UTIL_TFLITE_GPU_CACHE_SOURCE_H_
#define UTIL_TFLITE_GPU_CACHE_SOURCE_H_

// What the GPU disk caches need of a GPU program: the bytes they read go in
// before it is built, the bytes they write come out after. The cache code
// works against this alone, so it is tested apart from any OpenCL.

#include <cstdint>
#include <vector>

#include "absl/status/statusor.h"

namespace tflite {
namespace gpu {

class GpuCacheSource {
 public:
  virtual ~GpuCacheSource() = default;

  // Compiled programs of an earlier run; empty for none.
  virtual void StoreSerializedBinaryCache(std::vector<uint8_t> cache) = 0;
  // A serialized model of an earlier run, not yet used; empty for none.
  virtual void StoreSerializedModel(std::vector<uint8_t> model) = 0;

  // The bytes to write after the build; an error when the program has no
  // source of them (no OpenCL environment).
  virtual absl::StatusOr<std::vector<uint8_t>> GetSerializedBinaryCache() = 0;
  virtual absl::StatusOr<std::vector<uint8_t>> GetSerializedModel() = 0;
};

}  // namespace gpu
}  // namespace tflite

#endif  // UTIL_TFLITE_GPU_CACHE_SOURCE_H_
