#include "effects_pipeline/utils/city_hash.h"

#include <bit>
#include <cstring>
#include <utility>

// libfarmhash exports its per-variant functions without declaring them in
// farmhash.h. Its public util::Hash64 is not used: which variant it picks
// depends on how the library was built.
namespace farmhashxo {
uint64_t Hash64(const char* s, size_t len);
}  // namespace farmhashxo

namespace util_hash {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the long-input hash reads its vectors in little-endian order");

uint64_t FarmhashXo64(const char* s, size_t len) {
  return farmhashxo::Hash64(s, len);
}

// The long-input variant of farmhash's 64-bit hash (its SSE4.1 variant,
// farmhashte) works on 128-bit vectors, read as 2 x 64, 4 x 32 or 16 x 8
// bit lanes. Debian's libfarmhash is built without it, so it is written here
// with GCC's vector types: compiled once for SSE4.1, where the lane
// multiplies and byte shuffles are single instructions, and once for any
// x86-64, with the same results.
using V = uint64_t __attribute__((vector_size(16)));
using U32x4 = uint32_t __attribute__((vector_size(16)));
using U8x16 = uint8_t __attribute__((vector_size(16)));

// 64-bit lane additions.
inline V Add(V x, V y) { return x + y; }
inline V Xor(V x, V y) { return x ^ y; }
// The low 32 bits of each 32-bit lane product.
inline V Mul(V x, V y) { return V(U32x4(x) * U32x4(y)); }
// The bytes of `y` picked by the byte indices (0 to 15) of `control`.
// Clang (the fuzzing build) has no shuffle with run-time indices.
#if defined(__clang__)
inline V Shuf(V control, V y) {
  const U8x16 indices = U8x16(control);
  const U8x16 bytes = U8x16(y);
  U8x16 picked;
  for (int i = 0; i < 16; ++i) picked[i] = bytes[indices[i] & 15];
  return V(picked);
}
#else
inline V Shuf(V control, V y) {
  return V(__builtin_shuffle(U8x16(y), U8x16(control)));
}
#endif
inline V Fetch128(const char* s) {
  V v;
  std::memcpy(&v, s, sizeof(v));
  return v;
}
// `x` in the low 64 bits, zero above.
inline V Low64(uint64_t x) { return V{x, 0}; }
// The low 32 bits of `x` in every 32-bit lane.
inline V Splat32(uint64_t x) {
  const uint32_t low = static_cast<uint32_t>(x);
  return V(U32x4{low, low, low, low});
}
// 32-bit lanes (a, b, c, d) -> (b, c, d, a).
inline V RotateLanes32(V x) {
#if defined(__clang__)
  return V(__builtin_shufflevector(U32x4(x), U32x4(x), 1, 2, 3, 0));
#else
  return V(__builtin_shuffle(U32x4(x), U32x4{1, 2, 3, 0}));
#endif
}
inline uint64_t Rotate(uint64_t v, int shift) {
  return (v >> shift) | (v << (64 - shift));
}

// Byte i of each constant is lane i.
constexpr U8x16 kShufBytes = {1, 3, 7, 0, 13, 14, 2, 12,
                              9, 6, 15, 8, 5, 10, 11, 4};
constexpr U8x16 kMultBytes = {0x51, 0x2d, 0x9e, 0xcc, 0xed, 0x33, 0x3e, 0x34,
                              0x03, 0xfa, 0x54, 0x45, 0x39, 0x33, 0xd6, 0xbd};

// Requires n >= 256. Inlined into each of the two compilations below.
[[gnu::always_inline]] inline uint64_t Hash64LongBody(const char* s, size_t n,
                                                      uint64_t seed0,
                                                      uint64_t seed1) {
  const V kShuf = V(kShufBytes);
  const V kMult = V(kMultBytes);
  uint64_t seed2 = (seed0 + 113) * (seed1 + 9);
  uint64_t seed3 = (Rotate(seed0, 23) + 27) * (Rotate(seed1, 30) + 111);
  V d0 = Low64(seed0);
  V d1 = Low64(seed1);
  V d2 = Shuf(kShuf, d0);
  V d3 = Shuf(kShuf, d1);
  V d4 = Xor(d0, d1);
  V d5 = Xor(d1, d2);
  V d6 = Xor(d2, d4);
  V d7 = Splat32(seed2 >> 32);
  V d8 = Mul(kMult, d2);
  V d9 = Splat32(seed3 >> 32);
  V d10 = Splat32(seed3);
  V d11 = Add(d2, Splat32(seed2));
  const char* end = s + (n & ~static_cast<size_t>(255));
  do {
    V z;
    z = Fetch128(s);
    d0 = Add(d0, z);
    d1 = Shuf(kShuf, d1);
    d2 = Xor(d2, d0);
    d4 = Xor(d4, z);
    d4 = Xor(d4, d1);
    std::swap(d0, d6);
    z = Fetch128(s + 16);
    d5 = Add(d5, z);
    d6 = Shuf(kShuf, d6);
    d8 = Shuf(kShuf, d8);
    d7 = Xor(d7, d5);
    d0 = Xor(d0, z);
    d0 = Xor(d0, d6);
    std::swap(d5, d11);
    z = Fetch128(s + 32);
    d1 = Add(d1, z);
    d2 = Shuf(kShuf, d2);
    d4 = Shuf(kShuf, d4);
    d5 = Xor(d5, z);
    d5 = Xor(d5, d2);
    std::swap(d10, d4);
    z = Fetch128(s + 48);
    d6 = Add(d6, z);
    d7 = Shuf(kShuf, d7);
    d0 = Shuf(kShuf, d0);
    d8 = Xor(d8, d6);
    d1 = Xor(d1, z);
    d1 = Add(d1, d7);
    z = Fetch128(s + 64);
    d2 = Add(d2, z);
    d5 = Shuf(kShuf, d5);
    d4 = Add(d4, d2);
    d6 = Xor(d6, z);
    d6 = Xor(d6, d11);
    std::swap(d8, d2);
    z = Fetch128(s + 80);
    d7 = Xor(d7, z);
    d8 = Shuf(kShuf, d8);
    d1 = Shuf(kShuf, d1);
    d0 = Add(d0, d7);
    d2 = Add(d2, z);
    d2 = Add(d2, d8);
    std::swap(d1, d7);
    z = Fetch128(s + 96);
    d4 = Shuf(kShuf, d4);
    d6 = Shuf(kShuf, d6);
    d8 = Mul(kMult, d8);
    d5 = Xor(d5, d11);
    d7 = Xor(d7, z);
    d7 = Add(d7, d4);
    std::swap(d6, d0);
    z = Fetch128(s + 112);
    d8 = Add(d8, z);
    d0 = Shuf(kShuf, d0);
    d2 = Shuf(kShuf, d2);
    d1 = Xor(d1, d8);
    d10 = Xor(d10, z);
    d10 = Xor(d10, d0);
    std::swap(d11, d5);
    z = Fetch128(s + 128);
    d4 = Add(d4, z);
    d5 = Shuf(kShuf, d5);
    d7 = Shuf(kShuf, d7);
    d6 = Add(d6, d4);
    d8 = Xor(d8, z);
    d8 = Xor(d8, d5);
    std::swap(d4, d10);
    z = Fetch128(s + 144);
    d0 = Add(d0, z);
    d1 = Shuf(kShuf, d1);
    d2 = Add(d2, d0);
    d4 = Xor(d4, z);
    d4 = Xor(d4, d1);
    z = Fetch128(s + 160);
    d5 = Add(d5, z);
    d6 = Shuf(kShuf, d6);
    d8 = Shuf(kShuf, d8);
    d7 = Xor(d7, d5);
    d0 = Xor(d0, z);
    d0 = Xor(d0, d6);
    std::swap(d2, d8);
    z = Fetch128(s + 176);
    d1 = Add(d1, z);
    d2 = Shuf(kShuf, d2);
    d4 = Shuf(kShuf, d4);
    d5 = Mul(kMult, d5);
    d5 = Xor(d5, z);
    d5 = Xor(d5, d2);
    std::swap(d7, d1);
    z = Fetch128(s + 192);
    d6 = Add(d6, z);
    d7 = Shuf(kShuf, d7);
    d0 = Shuf(kShuf, d0);
    d8 = Add(d8, d6);
    d1 = Xor(d1, z);
    d1 = Xor(d1, d7);
    std::swap(d0, d6);
    z = Fetch128(s + 208);
    d2 = Add(d2, z);
    d5 = Shuf(kShuf, d5);
    d4 = Xor(d4, d2);
    d6 = Xor(d6, z);
    d6 = Xor(d6, d9);
    std::swap(d5, d11);
    z = Fetch128(s + 224);
    d7 = Add(d7, z);
    d8 = Shuf(kShuf, d8);
    d1 = Shuf(kShuf, d1);
    d0 = Xor(d0, d7);
    d2 = Xor(d2, z);
    d2 = Xor(d2, d8);
    std::swap(d10, d4);
    z = Fetch128(s + 240);
    d3 = Add(d3, z);
    d4 = Shuf(kShuf, d4);
    d6 = Shuf(kShuf, d6);
    d7 = Mul(kMult, d7);
    d5 = Add(d5, d3);
    d7 = Xor(d7, z);
    d7 = Xor(d7, d4);
    std::swap(d3, d9);
    s += 256;
  } while (s != end);
  d6 = Add(Mul(kMult, d6), Low64(n));
  if (n % 256 != 0) {
    d7 = Add(RotateLanes32(d8), d7);
    d8 = Add(Mul(kMult, d8), Low64(FarmhashXo64(s, n % 256)));
  }
  V t[8];
  d0 = Mul(kMult, Shuf(kShuf, Mul(kMult, d0)));
  d3 = Mul(kMult, Shuf(kShuf, Mul(kMult, d3)));
  d9 = Mul(kMult, Shuf(kShuf, Mul(kMult, d9)));
  d1 = Mul(kMult, Shuf(kShuf, Mul(kMult, d1)));
  d0 = Add(d11, d0);
  d3 = Xor(d7, d3);
  d9 = Add(d8, d9);
  d1 = Add(d10, d1);
  d4 = Add(d3, d4);
  d5 = Add(d9, d5);
  d6 = Xor(d1, d6);
  d2 = Add(d0, d2);
  t[0] = d0;
  t[1] = d3;
  t[2] = d9;
  t[3] = d1;
  t[4] = d4;
  t[5] = d5;
  t[6] = d6;
  t[7] = d2;
  return FarmhashXo64(reinterpret_cast<const char*>(t), sizeof(t));
}

__attribute__((target("sse4.1"))) uint64_t Hash64LongSse41(
    const char* s, size_t n, uint64_t seed0, uint64_t seed1) {
  return Hash64LongBody(s, n, seed0, seed1);
}

uint64_t Hash64LongPortable(const char* s, size_t n, uint64_t seed0,
                            uint64_t seed1) {
  return Hash64LongBody(s, n, seed0, seed1);
}

constexpr uint64_t kSeed0 = 0x9ae16a3b2f90404fULL;  // farmhash's k2
constexpr uint64_t kSeed1 = 0xb492b66fbe98f273ULL;  // farmhash's k1

}  // namespace

namespace hash_internal {

uint64_t Hash64LongForTest(const char* s, size_t len, bool sse41) {
  return sse41 ? Hash64LongSse41(s, len, kSeed0, kSeed1)
               : Hash64LongPortable(s, len, kSeed0, kSeed1);
}

}  // namespace hash_internal

uint64_t CityHash64(const char* s, size_t len) {
  static const bool sse41 = __builtin_cpu_supports("sse4.1");
  uint64_t h;
  if (len < 512) {
    h = FarmhashXo64(s, len);
  } else {
    h = sse41 ? Hash64LongSse41(s, len, kSeed0, kSeed1)
              : Hash64LongPortable(s, len, kSeed0, kSeed1);
  }
  return h ^ 0x5b;
}

}  // namespace util_hash
