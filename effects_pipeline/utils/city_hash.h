#ifndef EFFECTS_PIPELINE_UTILS_CITY_HASH_H_
#define EFFECTS_PIPELINE_UTILS_CITY_HASH_H_

#include <cstddef>
#include <cstdint>

namespace util_hash {

// 64-bit content hash of `len` bytes: farmhash's farmhashxo::Hash64 below
// 512 bytes, its SSE4.1 variant's long-input hash (farmhashte) from 512 on,
// XOR 0x5b. Stable across runs, processes and CPUs; used to name caches
// after contents.
uint64_t CityHash64(const char* s, size_t len);

namespace hash_internal {

// The long-input hash (len >= 512, before the XOR) by one of its two
// compilations; the SSE4.1 one only on CPUs that have it.
uint64_t Hash64LongForTest(const char* s, size_t len, bool sse41);

}  // namespace hash_internal

}  // namespace util_hash

#endif  // EFFECTS_PIPELINE_UTILS_CITY_HASH_H_
