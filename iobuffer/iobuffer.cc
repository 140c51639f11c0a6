/*
 * Reads IOBuffer through its own position. ReadAll first settles a pending line feed with
 * SnarfLineFeed and reads nothing while one is still undecided, then drains the buffer block by
 * block.
 */
#include "iobuffer/iobuffer.h"

void IOBuffer::SnarfLineFeed() {
  if (!pending_line_feed_) return;
  const auto [data, size] = read_position_.PeekFast();
  if (size == 0) return;  // a later append may bring the line feed
  pending_line_feed_ = false;
  if (*data == '\n') {
    read_position_.Advance(1);
    ++read_count_;
  }
}

void IOBuffer::ReadAll(std::string* out) {
  SnarfLineFeed();
  if (pending_line_feed_) return;
  for (;;) {
    const auto [data, size] = read_position_.PeekFast();
    if (size == 0) return;
    out->append(data, static_cast<size_t>(size));
    read_position_.Advance(size);
    read_count_ += size;
  }
}
