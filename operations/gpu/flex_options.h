#ifndef OPERATIONS_GPU_FLEX_OPTIONS_H_
#define OPERATIONS_GPU_FLEX_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "compat/tflite/gpu/shape.h"
#include "flatbuffers/flexbuffers.h"

namespace tflite {
namespace gpu {

// The root map of a node's custom options. The bytes come from the model, so
// they are verified before anything reads them; no options read as an empty
// map, and a root that is not a map reads as an empty map.
absl::StatusOr<flexbuffers::Map> CustomOptionsMap(const void* data,
                                                  size_t size);

// A typed vector of integers taken as consecutive pairs; an odd last index
// is paired with itself.
std::vector<std::pair<int32_t, int32_t>> ReadIndexPairs(
    const flexbuffers::Reference& list);

// Scalars: integers read as 64-bit and narrowed, reals read as double and
// narrowed; a missing key reads 0.
int32_t ReadInt32(const flexbuffers::Map& map, const char* key);
float ReadFloat(const flexbuffers::Map& map, const char* key);
// A typed vector [h, w]; missing elements read 0.
HW ReadHW(const flexbuffers::Reference& value);

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_FLEX_OPTIONS_H_
