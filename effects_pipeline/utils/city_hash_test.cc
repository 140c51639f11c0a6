#include "effects_pipeline/utils/city_hash.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace util_hash {
namespace {

// Worked by hand from the published short-input branches of the 64-bit hash
// (0 bytes: k2; 1-3, 4-7 and 8-16 bytes: the HashLen0to16 mixes), XOR 0x5b.
TEST(CityHash64Test, MatchesKnownShortInputVectors) {
  const std::vector<std::pair<std::string, uint64_t>> vectors = {
      {"", 0x9ae16a3b2f904014u},
      {"a", 0xb3454265b6df75b8u},
      {"abc", 0x24a5b3a074e7f332u},
      {"abcd", 0x1a5502de4a1f815au},
      {"hello", 0xb48be5a931380cb3u},
      {"abcdefgh", 0xfee9d22990c82952u},
      {"0123456789abcdef", 0x54b961e5dc83403cu},
  };
  for (const auto& [text, hash] : vectors) {
    EXPECT_EQ(CityHash64(text.data(), text.size()), hash) << '"' << text << '"';
  }
}

// Inputs of `size` bytes with every byte value in varied order.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>((i * 131 + i / 7 + 5) & 0xFF);
  }
  return s;
}

// Values of farmhash's own SSE4.1 build (farmhashte::Hash64, XOR 0x5b):
// around the 512-byte switch, around a 256-byte block boundary, with and
// without a tail, and over several blocks.
const std::vector<std::pair<size_t, uint64_t>>& LongVectors() {
  static const auto* vectors = new std::vector<std::pair<size_t, uint64_t>>{
      {511, 0xdcdf45d61bf88899u},  {512, 0xf78c02a1ab4a6d4eu},
      {513, 0xaeebbddca242daecu},  {767, 0x34d9890c638106b0u},
      {768, 0x50cdeee66191985eu},  {1000, 0xda8d36c7d1159fc3u},
      {4096, 0x9904cacf0e039716u}, {5003, 0xa814d80bb2266986u},
  };
  return *vectors;
}

TEST(CityHash64Test, MatchesKnownLongInputVectors) {
  for (const auto& [size, hash] : LongVectors()) {
    const std::string s = Pattern(size);
    EXPECT_EQ(CityHash64(s.data(), s.size()), hash) << size;
  }
}

TEST(CityHash64Test, BothLongInputBodiesGiveTheSameValues) {
  const bool sse41 = __builtin_cpu_supports("sse4.1");
  if (!sse41) GTEST_LOG_(INFO) << "no SSE4.1 here: the portable body only";
  for (const auto& [size, hash] : LongVectors()) {
    if (size < 512) continue;
    const std::string s = Pattern(size);
    EXPECT_EQ(hash_internal::Hash64LongForTest(s.data(), size, false) ^ 0x5b,
              hash)
        << size;
    if (sse41) {
      EXPECT_EQ(hash_internal::Hash64LongForTest(s.data(), size, true) ^ 0x5b,
                hash)
          << size;
    }
  }
}

TEST(CityHash64Test, HashesLongInputsAndSeesEveryByte) {
  // Long inputs take other branches of the library (and must not reach
  // variants compiled out of it).
  for (size_t size : {size_t{511}, size_t{512}, size_t{4096}}) {
    std::string a(size, 'm');
    std::string b = a;
    b[size / 2] = 'n';
    EXPECT_NE(CityHash64(a.data(), a.size()), CityHash64(b.data(), b.size()))
        << size;
    EXPECT_EQ(CityHash64(a.data(), a.size()),
              CityHash64(std::string(a).data(), a.size()));
  }
}

}  // namespace
}  // namespace util_hash
