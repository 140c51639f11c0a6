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
