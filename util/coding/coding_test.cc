#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "util/coding/bits.h"
#include "util/coding/varint.h"

namespace {

TEST(VarintTest, Encode32) {
  struct Case {
    std::uint32_t value;
    std::string bytes;
  };
  for (const Case& c : std::vector<Case>{
           {0, std::string("\x00", 1)},
           {127, "\x7f"},
           {128, "\x80\x01"},
           {300, "\xac\x02"},
           {4294967295u, "\xff\xff\xff\xff\x0f"},
       }) {
    SCOPED_TRACE(c.value);
    char buf[Varint::kMax32];
    char* end = Varint::Encode32(buf, c.value);
    EXPECT_EQ(std::string(buf, end), c.bytes);
  }
}

TEST(BitsTest, Log2Ceiling64) {
  struct Case {
    std::uint64_t n;
    int log2;
  };
  for (const Case& c : std::vector<Case>{{0, -1},
                                         {1, 0},
                                         {2, 1},
                                         {4, 2},
                                         {5, 3},
                                         {(1ull << 63), 63},
                                         {(1ull << 63) + 1, 64},
                                         {~0ull, 64}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Bits::Log2Ceiling64(c.n), c.log2);
  }
}

}  // namespace
