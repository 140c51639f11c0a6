#ifndef SORVANE_COMMON_TAVORO_FLEX_OPTIONS_H_
#define SORVANE_COMMON_TAVORO_FLEX_OPTIONS_H_

// Readers of the FlexBuffers maps that custom operations carry as options.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "flatbuffers/flexbuffers.h"
#include "sorvane/common/shape.h"

namespace sorvane {

// The root map of a node's custom options. The bytes come from the model, so
// they are verified before anything reads them; no options read as an empty
// map, and a root that is not a map reads as an empty map.
absl::StatusOr<flexbuffers::Map> CustomOptionsMap(const void* data,
                                                  size_t size);

// Stricter, for nodes whose options must be present: empty or missing
// options are refused too. Reads nothing beyond the verification.
absl::Status CheckCustomOptionsPresent(const void* data, int64_t size);

// Calls `read` with every key of `map` and its value, in the map's order;
// stops at the first error, which it returns.
absl::Status ForEachOption(
    const flexbuffers::Map& map,
    absl::FunctionRef<absl::Status(const std::string& key,
                                   const flexbuffers::Reference& value)>
        read);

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

}  // namespace sorvane

#endif  // SORVANE_COMMON_TAVORO_FLEX_OPTIONS_H_
