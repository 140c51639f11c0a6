/*
 * Reads node custom options from FlexBuffers: CustomOptionsMap verifies the raw bytes and yields
 * the root map, and the readers pull narrowed values out of it.
 */
#include "operations/gpu/flex_options.h"

#include "absl/status/status.h"

namespace tflite {
namespace gpu {

absl::StatusOr<flexbuffers::Map> CustomOptionsMap(const void* data,
                                                  size_t size) {
  // No options is not an error: the result is an empty map, so every later read returns zero or
  // empty.
  if (data == nullptr || size == 0) return flexbuffers::Map::EmptyMap();
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!flexbuffers::VerifyBuffer(bytes, size)) {
    return absl::InvalidArgumentError(
        "Custom options are not a valid FlexBuffers buffer.");
  }
  return flexbuffers::GetRoot(bytes, size).AsMap();
}

std::vector<std::pair<int32_t, int32_t>> ReadIndexPairs(
    const flexbuffers::Reference& list) {
  const flexbuffers::TypedVector v = list.AsTypedVector();
  const size_t n = v.size();
  std::vector<std::pair<int32_t, int32_t>> pairs;
  // For {0,1,2,3,4}, n is 5: i=0 gives (0,1), i=1 gives (2,3), and i=2 stops because 5 is not
  // below 5.
  for (size_t i = 0; 2 * i + 1 < n; ++i) {
    pairs.emplace_back(static_cast<int32_t>(v[2 * i].AsInt64()),
                       static_cast<int32_t>(v[2 * i + 1].AsInt64()));
  }
  // The odd tail v[4]=4 then becomes (4,4).
  if (n % 2 == 1) {
    const auto last = static_cast<int32_t>(v[n - 1].AsInt64());
    pairs.emplace_back(last, last);
  }
  return pairs;
}

int32_t ReadInt32(const flexbuffers::Map& map, const char* key) {
  return static_cast<int32_t>(map[key].AsInt64());
}

float ReadFloat(const flexbuffers::Map& map, const char* key) {
  return static_cast<float>(map[key].AsDouble());
}

HW ReadHW(const flexbuffers::Reference& value) {
  const flexbuffers::TypedVector v = value.AsTypedVector();
  // Each index is checked against the size, so a one-element list gives HW(h, 0) and an empty one
  // gives HW(0, 0).
  return HW(v.size() > 0 ? static_cast<int32_t>(v[0].AsInt64()) : 0,
            v.size() > 1 ? static_cast<int32_t>(v[1].AsInt64()) : 0);
}

}  // namespace gpu
}  // namespace tflite
