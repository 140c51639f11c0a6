#include "effects_pipeline/utils/city_hash.h"

// libfarmhash exports its per-variant functions without declaring them in
// farmhash.h. Its public util::Hash64 is not used: which variant it picks
// depends on how the library was built. The SSE4.1 variant for long inputs
// (farmhashte) is compiled out of Debian's build, where it would crash, so
// the portable variant hashes every length.
namespace farmhashxo {
uint64_t Hash64(const char* s, size_t len);
}  // namespace farmhashxo

namespace util_hash {

uint64_t CityHash64(const char* s, size_t len) {
  return farmhashxo::Hash64(s, len) ^ 0x5b;
}

}  // namespace util_hash
