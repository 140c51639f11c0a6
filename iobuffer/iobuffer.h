#ifndef IOBUFFER_IOBUFFER_H_
#define IOBUFFER_IOBUFFER_H_

#include <cstdint>
#include <string>

#include "iobuffer/databuffer.h"

// A data buffer with its own read position. Not thread-safe.
class IOBuffer : public DataBuffer {
 public:
  IOBuffer() : read_position_(this) {}
  IOBuffer(int max_block_size, int first_block_size, int headroom)
      : DataBuffer(max_block_size, first_block_size, headroom),
        read_position_(this) {}

  // A reader that stopped after a carriage return sets this: a line feed
  // found next at the read position belongs to the same line end and is
  // dropped as soon as a byte is readable there.
  bool pending_line_feed() const { return pending_line_feed_; }
  void set_pending_line_feed(bool pending) { pending_line_feed_ = pending; }

  // Consumes the pending line feed: with the flag set and a byte readable,
  // clears the flag and skips that byte if it is a line feed. With nothing
  // readable the flag stays set.
  void SnarfLineFeed();

  // Moves every readable byte to the end of `*out`, after consuming a
  // pending line feed.
  void ReadAll(std::string* out);

  // Bytes consumed at the read position.
  std::int64_t read_count() const { return read_count_; }

 private:
  DataPositionBase read_position_;
  std::int64_t read_count_ = 0;
  bool pending_line_feed_ = false;
};

#endif  // IOBUFFER_IOBUFFER_H_
