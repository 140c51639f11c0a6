/*
 * Writes and reads bit streams least significant bit first: BitEncoder gathers bits in a 64-bit
 * pending word and stores whole bytes, and BitDecoder reads them back one bit at a time. A static
 * initializer fills the gamma table once. It encodes each value 1..255 with PutBits and reads the
 * code back as one integer, then round-trips all 255 codes through PutGamma and GetGamma, failing
 * a CHECK on any mismatch.
 */
#include "util/coding/bitcoding.h"

#include <cstring>

#include "compat/log/check.h"

std::uint32_t BitEncoder::gamma_[256];

namespace {

[[maybe_unused]] const bool kGammaTableBuilt = [] {
  BitEncoder::Initialize();
  return true;
}();

}  // namespace

BitEncoder::BitEncoder(char* buf, std::size_t size)
    : begin_(buf), buf_(buf), limit_(buf + size) {}

BitEncoder::~BitEncoder() { CHECK(buf_ <= limit_); }

void BitEncoder::PutBits(std::uint32_t value, int nbits) {
  // Masking is skipped at 32 because 1u << 32 would overflow the shift; pending_bits_ is below 8
  // on entry, so at most 39 bits sit in the 64-bit word.
  if (nbits < 32) value &= (1u << nbits) - 1;
  pending_ |= static_cast<std::uint64_t>(value) << pending_bits_;
  pending_bits_ += nbits;
  while (pending_bits_ >= 8) {
    // Past the limit, bytes are counted but not stored; the destructor's CHECK catches the
    // overrun.
    if (buf_ < limit_) *buf_ = static_cast<char>(pending_ & 0xff);
    ++buf_;
    pending_ >>= 8;
    pending_bits_ -= 8;
  }
}

void BitEncoder::PutGamma(int value) {
  const std::uint32_t entry = gamma_[value];
  PutBits(entry & 0xffffff, static_cast<int>(entry >> 24));
}

std::size_t BitEncoder::Flush() {
  // Pads with zero bits to a byte boundary: 4 pending bits get 4 zeros.
  if (pending_bits_ > 0) PutBits(0, 8 - pending_bits_);
  return static_cast<std::size_t>(buf_ - begin_);
}

void BitEncoder::Initialize() {
  for (int i = 1; i <= 255; ++i) {
    const int a = 31 - __builtin_clz(static_cast<unsigned>(i));
    const int length = 2 * a + 1;
    char buf[4] = {};
    {
      BitEncoder encoder(buf, sizeof(buf));
      // For i = 5, a = 2: ones 11, then a zero, then PutBits keeps only the low bits 01 of 101,
      // because the count implies the leading 1; the length is 5.
      encoder.PutBits((1u << a) - 1, a);
      encoder.PutBits(0, 1);
      encoder.PutBits(static_cast<std::uint32_t>(i), a);
      encoder.Flush();
    }
    BitDecoder decoder(buf, sizeof(buf));
    std::uint32_t value = 0;
    CHECK(decoder.GetBits(length, &value));
    CHECK((value & 0xffffff) == value);
    gamma_[i] = value | (static_cast<std::uint32_t>(length) << 24);
  }

  char buf[2048];
  {
    BitEncoder encoder(buf, sizeof(buf));
    for (int i = 1; i <= 255; ++i) encoder.PutGamma(i);
    encoder.Flush();
  }
  BitDecoder decoder(buf, sizeof(buf));
  for (std::uint32_t i = 1; i <= 255; ++i) {
    std::uint32_t v = 0;
    CHECK(decoder.GetGamma(&v));
    CHECK(v == i);
  }
}

bool BitDecoder::GetBit(std::uint32_t* bit) {
  if (buf_ >= limit_) return false;
  *bit = (static_cast<unsigned char>(*buf_) >> bit_) & 1u;
  if (++bit_ == 8) {
    bit_ = 0;
    ++buf_;
  }
  return true;
}

bool BitDecoder::GetBits(int nbits, std::uint32_t* value) {
  std::uint32_t result = 0;
  for (int i = 0; i < nbits; ++i) {
    std::uint32_t bit;
    if (!GetBit(&bit)) return false;
    result |= bit << i;
  }
  *value = result;
  return true;
}

bool BitDecoder::GetGamma(std::uint32_t* value) {
  int ones = 0;
  for (;;) {
    std::uint32_t bit;
    if (!GetBit(&bit)) return false;
    if (bit == 0) break;
    if (++ones > 31) return false;
  }
  std::uint32_t low = 0;
  if (!GetBits(ones, &low)) return false;
  *value = (1u << ones) | low;
  return true;
}
