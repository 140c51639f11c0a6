#ifndef UTIL_CODING_BITCODING_H_
#define UTIL_CODING_BITCODING_H_

// Bit-level coding, least significant bit first, with Elias gamma codes for
// 1..255 from a table built and self-tested at load.

#include <cstddef>
#include <cstdint>

class BitEncoder {
 public:
  // Writes into buf[0, size); the caller keeps the buffer.
  BitEncoder(char* buf, std::size_t size);
  BitEncoder(const BitEncoder&) = delete;
  BitEncoder& operator=(const BitEncoder&) = delete;
  // Checks that writing stayed inside the buffer.
  ~BitEncoder();

  // Appends the low `nbits` (at most 32) bits of `value`.
  void PutBits(std::uint32_t value, int nbits);
  // Appends the gamma code of `value` (1..255).
  void PutGamma(int value);
  // Writes the pending partial byte, zero-padded; returns the bytes used.
  std::size_t Flush();

  // The table entry for `value` (1..255): code | (length << 24).
  static std::uint32_t GammaEntry(int value) { return gamma_[value]; }
  // Builds and self-tests the table; runs once at load.
  static void Initialize();

 private:
  static std::uint32_t gamma_[256];

  char* begin_;
  // May pass `limit_` on overrun (nothing is written there); checked at
  // destruction.
  char* buf_;
  char* limit_;
  std::uint64_t pending_ = 0;
  int pending_bits_ = 0;
};

class BitDecoder {
 public:
  BitDecoder(const char* buf, std::size_t size) : buf_(buf), limit_(buf + size) {}

  // False when the input ends first.
  bool GetBits(int nbits, std::uint32_t* value);
  // Counts one-bits up to a zero (at most 31), then reads that many bits and
  // puts the leading 1 back.
  bool GetGamma(std::uint32_t* value);

 private:
  bool GetBit(std::uint32_t* bit);

  const char* buf_;
  const char* limit_;
  int bit_ = 0;
};

#endif  // UTIL_CODING_BITCODING_H_
