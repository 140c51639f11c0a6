/*
 * Tests the varint encoder, the slow varint reader, Log2Ceiling64 and the gamma coder against
 * hand-worked byte and bit patterns; ReadVarint32 imitates how the first three bytes are consumed,
 * so the slow reader can be driven directly.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "util/coding/bitcoding.h"
#include "util/coding/bits.h"
#include "util/coding/varint.h"

namespace {

TEST(VarintTest, Encode32) {
  struct Case {
    std::uint32_t value;
    std::string bytes;
  };
  // 300 is 0b100101100: its low seven bits 0x2c with the continuation bit give 0xac, and the
  // remaining 2 follows.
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

// The first three bytes as the fast reader consumes them before it hands
// over: each adds (byte - 1) << shift, except the first, added whole.
const char* ReadVarint32(const std::string& bytes, std::uint32_t* value) {
  const char* p = bytes.data();
  // For \x80\x80\x80: 0x80 + (0x7f << 7) + (0x7f << 14) = 1 << 21, the leftover continuation bit
  // of the third byte.
  std::uint32_t sum = static_cast<unsigned char>(p[0]);
  for (int i = 1; i < 3; ++i) {
    sum += (static_cast<unsigned char>(p[i]) - 1u) << (7 * i);
  }
  return rennow::varint_internal::ReadVarint32Slow(
      p + 3, p + bytes.size(), sum, value);
}

TEST(VarintTest, ReadVarint32SlowFinishesFourAndFiveByteVarints) {
  struct Case {
    std::string bytes;
    bool ok;
    std::uint32_t value;
  };
  // For \x80\x80\x80\x80\x0f the slow reader adds 0x7f << 21, giving 1 << 28, then (0x0f - 1) <<
  // 28, giving 15 << 28; a fifth byte of 0x10 exceeds 0x0f and fails.
  for (const Case& c : std::vector<Case>{
           {std::string("\x80\x80\x80\x80\x0f", 5), true, 15u << 28},
           {std::string("\x80\x80\x80\x80\x10", 5), false, 0},
           {std::string("\x80\x80\x80\x80", 4), false, 0},
           {std::string("\x80\x80\x80", 3), false, 0},
           {std::string("\xff\xff\xff\x7f", 4), true, (1u << 28) - 1},
           {std::string("\x81\x82\x83\x04", 4), true,
            1u | (2u << 7) | (3u << 14) | (4u << 21)},
           {"\xff\xff\xff\xff\x0f", true, 4294967295u},
       }) {
    SCOPED_TRACE(c.bytes.size());
    std::uint32_t value = 12345;
    const char* end = ReadVarint32(c.bytes, &value);
    if (c.ok) {
      EXPECT_EQ(end, c.bytes.data() + c.bytes.size());
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_EQ(end, nullptr);
      // On failure the output must keep its sentinel.
      EXPECT_EQ(value, 12345u);  // nothing stored
    }
  }
}

TEST(BitsTest, Log2Ceiling64) {
  struct Case {
    std::uint64_t n;
    int log2;
  };
  // Above 2^63 the result is 64, one past the top bit.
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

namespace {

// 255 has a = 7: seven ones (0x7f), a zero, then its low seven bits 0x7f from bit 8, 15 bits in
// all.
TEST(GammaCodeTest, TableHoldsCodeAndLength) {
  struct Case {
    int value;
    std::uint32_t code;
    int length;
  };
  // Bits least significant first: a ones, a zero, the a low bits of value.
  for (const Case& c : std::vector<Case>{{1, 0b0, 1},
                                         {2, 0b001, 3},
                                         {3, 0b101, 3},
                                         {4, 0b00011, 5},
                                         {255, 0x7f7f, 15}}) {
    SCOPED_TRACE(c.value);
    const std::uint32_t entry = BitEncoder::GammaEntry(c.value);
    EXPECT_EQ(entry & 0xffffff, c.code);
    EXPECT_EQ(static_cast<int>(entry >> 24), c.length);
  }
}

TEST(GammaCodeTest, DecoderStopsAtTheEndOfInput) {
  char buf[1] = {};
  std::size_t used;
  {
    BitEncoder encoder(buf, sizeof(buf));
    encoder.PutGamma(2);
    encoder.PutGamma(1);
    used = encoder.Flush();
  }
  // Gamma 2 (3 bits) and gamma 1 (1 bit) fill half a byte, and Flush pads the other four bits.
  EXPECT_EQ(used, 1u);
  BitDecoder decoder(buf, sizeof(buf));
  std::uint32_t v = 0;
  ASSERT_TRUE(decoder.GetGamma(&v));
  EXPECT_EQ(v, 2u);
  ASSERT_TRUE(decoder.GetGamma(&v));
  EXPECT_EQ(v, 1u);
  // Four padding zero bits decode as 1s; then the input runs out.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(decoder.GetGamma(&v));
  EXPECT_FALSE(decoder.GetGamma(&v));
  const char ones[8] = {'\xff', '\xff', '\xff', '\xff',
                        '\xff', '\xff', '\xff', '\xff'};
  BitDecoder too_long(ones, sizeof(ones));
  // Eight 0xff bytes give more than 31 ones before any zero, so the decoder gives up.
  EXPECT_FALSE(too_long.GetGamma(&v));
}

}  // namespace
