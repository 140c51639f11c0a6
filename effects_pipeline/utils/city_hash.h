#ifndef EFFECTS_PIPELINE_UTILS_CITY_HASH_H_
#define EFFECTS_PIPELINE_UTILS_CITY_HASH_H_

#include <cstddef>
#include <cstdint>

namespace util_hash {

// 64-bit content hash of `len` bytes (farmhash's 64-bit hash, XOR 0x5b).
// Stable across runs and processes; used to name caches after contents.
uint64_t CityHash64(const char* s, size_t len);

}  // namespace util_hash

#endif  // EFFECTS_PIPELINE_UTILS_CITY_HASH_H_
