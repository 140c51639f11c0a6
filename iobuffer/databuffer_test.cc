/*
 * Tests DataBuffer, DataPositionBase and IOBuffer through public calls, with DataBufferPeer
 * reading the private chain, growth size and descriptor cache. Small block sizes let each append's
 * split into blocks be traced by hand. The IOBuffer cases check how a pending line feed is
 * consumed across appends and blocks.
 */
#include "iobuffer/databuffer.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "iobuffer/iobuffer.h"

// Friend of DataBuffer that exposes its private state to the tests; it holds a raw pointer and
// must not outlive the buffer.
class DataBufferPeer {
 public:
  explicit DataBufferPeer(DataBuffer* buffer) : buffer_(buffer) {}
  DataBufferBlock* first() { return buffer_->first_; }
  DataBufferBlock* tail() { return buffer_->tail_; }
  int next_block_size() { return buffer_->next_block_size_; }
  int cached_descriptors() { return buffer_->cached_descriptors_; }
  DataBufferBlock* descriptor_cache() { return buffer_->descriptor_cache_; }

  // Memory size and data of each block, first to last.
  std::vector<std::int64_t> BlockSizes() {
    std::vector<std::int64_t> sizes;
    for (DataBufferBlock* b = first(); b != nullptr; b = b->next) {
      // Includes headroom: from the start of memory to limit.
      sizes.push_back(b->limit - static_cast<char*>(b->memory));
    }
    return sizes;
  }
  std::string Data() {
    std::string data;
    for (DataBufferBlock* b = first(); b != nullptr; b = b->next) {
      data.append(b->begin, b->end - b->begin);
    }
    return data;
  }

 private:
  DataBuffer* buffer_;
};

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

void Append(DataBuffer* buffer, const std::string& text) {
  buffer->Append(text.data(), static_cast<std::int64_t>(text.size()));
}

std::string Peek(const DataPositionBase& position) {
  const auto [data, size] = position.PeekFast();
  // Maps PeekFast's {null, 0} to a marker that no data in these tests equals.
  return data == nullptr ? "(none)" : std::string(data, size);
}

TEST(DataBufferTest, EmptyAppendMakesNoBlock) {
  DataBuffer buffer;
  DataBufferPeer peer(&buffer);
  // With no tail and n = 0, Append skips the fallback, so no block is allocated.
  buffer.Append(nullptr, 0);
  EXPECT_EQ(peer.first(), nullptr);
  EXPECT_EQ(buffer.length(), 0);
}

// A negative count would move the tail's end back over committed bytes, or
// make an empty buffer's length negative.
TEST(DataBufferTest, NegativeAppendIsRefused) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty);
    DataBuffer buffer(/*max_block_size=*/16, /*first_block_size=*/8,
                      /*headroom=*/0);
    DataBufferPeer peer(&buffer);
    const std::string before = empty ? "" : "abcdef";
    Append(&buffer, before);
    // The count is checked before src is touched, so "x" is never read.
    EXPECT_FALSE(buffer.Append("x", -3));
    EXPECT_EQ(buffer.length(), static_cast<std::int64_t>(before.size()));
    EXPECT_EQ(peer.Data(), before);
    EXPECT_TRUE(buffer.Append("gh", 2));
    EXPECT_EQ(peer.Data(), before + "gh");
  }
}

TEST(DataBufferTest, BlocksFillCompletelyAndDoubleUpToTheMaximum) {
  DataBuffer buffer(/*max_block_size=*/64, /*first_block_size=*/16,
                    /*headroom=*/8);
  DataBufferPeer peer(&buffer);
  Append(&buffer, std::string(10, 'a'));
  DataBufferBlock* first = peer.first();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->begin - static_cast<char*>(first->memory), 8);
  // 8 bytes of headroom plus the 16-byte first block size.
  EXPECT_THAT(peer.BlockSizes(), ElementsAre(24));

  Append(&buffer, std::string(20, 'b'));
  EXPECT_EQ(first->end, first->limit);  // filled before the next is used
  // 6 bytes fill the first block (24 - 18), the size doubles to 32, and the other 14 bytes start
  // the second block.
  EXPECT_THAT(peer.BlockSizes(), ElementsAre(24, 32));
  EXPECT_EQ(peer.tail()->end - peer.tail()->begin, 14);

  Append(&buffer, std::string(100, 'c'));
  // 18 bytes fill the second block and the size reaches the maximum 64. Then 64 more fill a third
  // block, and the last 18 open a fourth block at the capped size.
  EXPECT_THAT(peer.BlockSizes(), ElementsAre(24, 32, 64, 64));
  EXPECT_EQ(peer.next_block_size(), 64);
  EXPECT_EQ(buffer.length(), 130);
  EXPECT_EQ(peer.Data(), std::string(10, 'a') + std::string(20, 'b') +
                             std::string(100, 'c'));
}

TEST(DataBufferTest, SharedTailIsNeverWrittenAndStopsGrowth) {
  DataBuffer buffer(64, 16, 0);
  DataBufferPeer peer(&buffer);
  Append(&buffer, "abc");
  DataBufferBlock* shared = peer.tail();
  shared->share_marker = 1;
  // The marked tail has no free space, so "def" opens a new block. Its size stays 16 because
  // growth needs an appendable tail.
  Append(&buffer, "def");
  EXPECT_EQ(std::string(shared->begin, shared->end), "abc");
  EXPECT_NE(peer.tail(), shared);
  EXPECT_THAT(peer.BlockSizes(), ElementsAre(16, 16));
  EXPECT_EQ(peer.Data(), "abcdef");
  // Reset so the teardown caches this descriptor rather than deleting it.
  shared->share_marker = 0;
}

TEST(DataBufferTest, InPlaceWriteIsCommittedWithoutCopy) {
  DataBuffer buffer(64, 16, 0);
  DataBufferPeer peer(&buffer);
  Append(&buffer, "ab");
  char* end = peer.tail()->end;
  end[0] = 'c';
  end[1] = 'd';
  // src equals the tail's end, so Append only moves end.
  buffer.Append(end, 2);
  EXPECT_EQ(peer.tail()->end, end + 2);
  EXPECT_EQ(peer.Data(), "abcd");
  EXPECT_EQ(buffer.length(), 4);
}

TEST(DataBufferTest, ClearedDescriptorsAreReused) {
  DataBuffer buffer(16, 16, 0);
  DataBufferPeer peer(&buffer);
  Append(&buffer, std::string(40, 'x'));
  const std::vector<std::int64_t> sizes = peer.BlockSizes();
  // 40 bytes in 16-byte blocks: 16, 16 and 8.
  ASSERT_EQ(sizes.size(), 3u);
  buffer.Clear();
  EXPECT_EQ(peer.first(), nullptr);
  EXPECT_EQ(buffer.length(), 0);
  EXPECT_EQ(peer.cached_descriptors(), 3);
  DataBufferBlock* cached = peer.descriptor_cache();
  Append(&buffer, "y");
  // The cache is last in, first out: its head is the descriptor of the chain's last block, and it
  // serves the next allocation.
  EXPECT_EQ(peer.first(), cached);
  EXPECT_EQ(peer.cached_descriptors(), 2);
  EXPECT_EQ(peer.Data(), "y");
}

TEST(DataPositionTest, AttachedToEmptyBufferStartsAtFirstAppend) {
  DataBuffer buffer(64, 16, 4);
  DataPositionBase position(&buffer);
  EXPECT_EQ(Peek(position), "(none)");
  Append(&buffer, "hello");
  EXPECT_EQ(Peek(position), "hello");
  EXPECT_EQ(position.offset(), 0);
  {
    // A second position, attached later, starts at the first byte too.
    DataPositionBase late(&buffer);
    EXPECT_EQ(Peek(late), "hello");
  }
  buffer.Clear();
  EXPECT_EQ(Peek(position), "(none)");
  Append(&buffer, "again");
  EXPECT_EQ(Peek(position), "again");
}

TEST(DataPositionTest, AdvancesAcrossBlocksAndStopsAtTheEnd) {
  DataBuffer buffer(4, 4, 0);
  Append(&buffer, "abcdefghijkl");  // three blocks of four
  DataPositionBase position(&buffer);
  position.Advance(0);
  EXPECT_EQ(Peek(position), "abcd");
  // Crosses two full blocks (4 + 4) and 2 bytes of the third.
  position.Advance(10);
  EXPECT_EQ(position.offset(), 10);
  EXPECT_EQ(Peek(position), "kl");
  position.Advance(5);  // two bytes left: stops at the end of the data
  EXPECT_EQ(position.offset(), 12);
  EXPECT_EQ(Peek(position), "(none)");
  Append(&buffer, "mn");
  // The position rests at the third block's end. The new bytes open a fourth block, which PeekFast
  // reaches by following next.
  EXPECT_EQ(Peek(position), "mn");
}

TEST(IOBufferTest, SnarfLineFeedConsumesOnlyALineFeed) {
  struct Case {
    std::string data;
    bool pending_after;
    std::string left;
  };
  // A leading line feed is skipped, and any other first byte only clears the flag. With no data
  // the flag stays set, and ReadAll reads nothing.
  for (const Case& c : std::vector<Case>{
           {"\nab", false, "ab"},
           {"ab\n", false, "ab\n"},
           {"", true, ""},
       }) {
    SCOPED_TRACE(c.data);
    IOBuffer buffer(64, 16, 0);
    Append(&buffer, c.data);
    buffer.set_pending_line_feed(true);
    buffer.SnarfLineFeed();
    EXPECT_EQ(buffer.pending_line_feed(), c.pending_after);
    std::string read;
    buffer.ReadAll(&read);
    EXPECT_EQ(read, c.left);
  }
}

TEST(IOBufferTest, PendingLineFeedWaitsForTheNextAppend) {
  IOBuffer buffer(4, 4, 0);
  Append(&buffer, "abcd");
  std::string read;
  buffer.ReadAll(&read);
  buffer.set_pending_line_feed(true);
  buffer.SnarfLineFeed();
  EXPECT_TRUE(buffer.pending_line_feed());
  // The read position rests at the full first block's end, so Advance(1) crosses into the new
  // block to skip the line feed.
  Append(&buffer, "\nxy");  // the line feed opens a new block
  buffer.SnarfLineFeed();
  EXPECT_FALSE(buffer.pending_line_feed());
  buffer.ReadAll(&read);
  EXPECT_EQ(read, "abcdxy");
  // 4 + the skipped line feed + 2.
  EXPECT_EQ(buffer.read_count(), 7);
}

}  // namespace
