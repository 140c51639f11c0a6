#ifndef IOBUFFER_DATABUFFER_H_
#define IOBUFFER_DATABUFFER_H_

// A byte queue held as a singly linked chain of memory blocks: appends go to
// the tail block, positions walk the chain. Block sizes grow geometrically
// from the first block size up to the maximum, so long appends need a
// logarithmic number of allocations. Not thread-safe: one buffer and its
// positions belong to one thread at a time.

#include <cstdint>
#include <cstring>
#include <utility>

#include "absl/base/optimization.h"

// One block of a chain. memory <= begin <= end <= limit.
struct DataBufferBlock {
  // Release function of a block whose memory is freed by releasing `memory`;
  // `arg` is the block.
  static void ReleaseMemory(void* arg);

  // An ordinary block (release null or ReleaseMemory) that belongs to one
  // buffer alone (share marker zero) takes appends.
  bool appendable() const {
    return (release == nullptr || release == &ReleaseMemory) &&
           share_marker == 0;
  }
  std::int64_t free_space() const { return appendable() ? limit - end : 0; }

  char* begin;  // first byte of data
  char* end;    // past the last byte of data; appends write here
  void* memory;
  char* limit;  // past the end of the memory
  // Null for memory this buffer owns; anything but ReleaseMemory marks
  // memory that belongs to someone else, released by calling it.
  void (*release)(void* arg);
  void* release_arg;
  std::uintptr_t share_marker;  // zero while one buffer alone holds it
  DataBufferBlock* next;        // null at the tail
};

class DataPositionBase;

class DataBuffer {
 public:
  static constexpr int kDefaultMaxBlockSize = 64 << 10;
  static constexpr int kDefaultFirstBlockSize = 1 << 10;

  DataBuffer()
      : DataBuffer(kDefaultMaxBlockSize, kDefaultFirstBlockSize,
                   /*headroom=*/0) {}
  // Blocks start at `first_block_size` bytes and double up to
  // `max_block_size`; the first block keeps `headroom` free bytes in front
  // of its data. Requires 0 < first_block_size <= max_block_size and
  // headroom >= 0.
  DataBuffer(int max_block_size, int first_block_size, int headroom);
  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;
  // Positions still attached must be gone first.
  ~DataBuffer();

  // Appends `n` bytes. When `src` is the tail block's end (the caller wrote
  // the bytes in place) they are committed without a copy. A negative `n`
  // is refused: false, with an error line, the buffer unchanged.
  bool Append(const void* src, std::int64_t n) {
    if (ABSL_PREDICT_FALSE(n < 0)) return RefuseNegativeAppend(n);
    if (tail_ != nullptr && tail_->free_space() >= n) {
      if (n > 0 && src != tail_->end) std::memcpy(tail_->end, src, n);
      tail_->end += n;
    } else if (tail_ != nullptr || n > 0) {
      InternalAppendFallback(static_cast<const char*>(src), n);
    }
    length_ += n;
    if (ABSL_PREDICT_FALSE(positions_ != nullptr)) PlaceNewPositions();
    return true;
  }

  // Bytes appended since construction or the last Clear.
  std::int64_t length() const { return length_; }

  // Releases every block; their descriptors wait in the cache for reuse.
  // Attached positions go back to no block.
  void Clear();

  // A descriptor over `size` bytes at `memory`, with `headroom` free bytes
  // before the data and `free_at_end` after it; release function, release
  // argument and next are null. Taken from the descriptor cache when it has
  // one.
  DataBufferBlock* Alloc(void* memory, std::int64_t size,
                         std::int64_t headroom, std::int64_t free_at_end);
  // An empty ordinary block of the next block size, with the buffer's
  // headroom in front when `with_headroom`.
  DataBufferBlock* AllocNormal(bool with_headroom);

 private:
  friend class DataPositionBase;
  friend class DataBufferPeer;  // tests

  void InternalAppendFallback(const char* src, std::int64_t n);
  // Logs the refusal; false.
  static bool RefuseNegativeAppend(std::int64_t n);
  // Puts positions that have no block yet at the first block's begin.
  void PlaceNewPositions();
  void ReleaseBlocks();

  DataBufferBlock* first_ = nullptr;
  DataBufferBlock* tail_ = nullptr;
  std::int64_t length_ = 0;
  const int max_block_size_;
  const int first_block_size_;
  int next_block_size_;
  const int headroom_;
  int cached_descriptors_ = 0;
  DataBufferBlock* descriptor_cache_ = nullptr;  // linked through next
  // One position of the circular ring of attached positions.
  DataPositionBase* positions_ = nullptr;
};

// A read position inside a buffer, attached to it for its whole life.
class DataPositionBase {
 public:
  // At the buffer's first byte, or at no block while it has none.
  explicit DataPositionBase(DataBuffer* buffer);
  DataPositionBase(const DataPositionBase&) = delete;
  DataPositionBase& operator=(const DataPositionBase&) = delete;
  ~DataPositionBase();

  // The readable bytes from the position to the end of the first block, at
  // or after the current one, that still has any; {null, 0} when none.
  std::pair<const char*, std::int64_t> PeekFast() const;

  // Moves forward by `n` bytes, or to the end of the data when fewer follow.
  void Advance(std::int64_t n) {
    if (block_ != nullptr && block_->end - ptr_ >= n) {
      ptr_ += n;
      offset_ += n;
    } else {
      InternalAdvanceFallback(n);
    }
  }

  // Bytes before the position.
  std::int64_t offset() const { return offset_; }

 private:
  friend class DataBuffer;

  // Advance across blocks.
  void InternalAdvanceFallback(long n);

  DataBuffer* const buffer_;
  DataBufferBlock* block_ = nullptr;
  const char* ptr_ = nullptr;
  std::int64_t offset_ = 0;
  DataPositionBase* next_ = nullptr;  // in the buffer's ring
};

#endif  // IOBUFFER_DATABUFFER_H_
