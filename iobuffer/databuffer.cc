/*
 * Implements DataBuffer's slow paths: block allocation with geometric growth, appends that spill
 * into new blocks, release of the chain, and recycling of block descriptors, plus how
 * DataPositionBase attaches, detaches and crosses blocks. Attached positions form a circular ring
 * through next_, and the buffer holds one member of it. Positions point into blocks, so Clear and
 * the destructor must handle them before the blocks go away. Spare descriptors wait on a cache of
 * at most 16 that Alloc draws from first.
 */
#include "iobuffer/databuffer.h"

#include <algorithm>
#include <new>

#include "absl/flags/flag.h"
#include "base/commandlineflags.h"
#include "base/malloc_extension.h"
#include "compat/log/check.h"
#include "compat/log/log.h"

DEFINE_V1_FLAG(int64, int64_t, databuffer_copy_threshold_percent, 75,
               "Copy rather than share DataBufferBlocks that are using "
               "(sharing) less than this percent of capacity.")
ABSL_RETIRED_FLAG(bool, databuffer_expensive_check, false, "retired");

namespace {

// Spare descriptors kept for reuse by one buffer.
constexpr int kMaxCachedDescriptors = 16;

}  // namespace

// Frees only the memory; ReleaseBlocks then caches or deletes the descriptor itself.
void DataBufferBlock::ReleaseMemory(void* arg) {
  ::operator delete(static_cast<DataBufferBlock*>(arg)->memory);
}

DataBuffer::DataBuffer(int max_block_size, int first_block_size, int headroom)
    : max_block_size_(max_block_size),
      first_block_size_(first_block_size),
      next_block_size_(first_block_size),
      headroom_(headroom) {
  CHECK(first_block_size > 0 && first_block_size <= max_block_size)
      << "block sizes " << first_block_size << " and " << max_block_size;
  CHECK_GE(headroom, 0);
}

// Positions point into the blocks and at the buffer, so none may outlive it. Blocks are released
// before the cache is emptied because releasing them refills the cache.
DataBuffer::~DataBuffer() {
  CHECK(positions_ == nullptr) << "DataBuffer destroyed with positions";
  ReleaseBlocks();
  while (descriptor_cache_ != nullptr) {
    delete std::exchange(descriptor_cache_, descriptor_cache_->next);
  }
}

void DataBuffer::ReleaseBlocks() {
  DataBufferBlock* block = std::exchange(first_, nullptr);
  tail_ = nullptr;
  while (block != nullptr) {
    // Read before the push below, which overwrites next.
    DataBufferBlock* next = block->next;
    if (block->release == nullptr) {
      ::operator delete(block->memory);
    } else {
      block->release(block->release_arg);
    }
    // A descriptor still marked shared is not ours to hand out again.
    if (block->share_marker == 0 &&
        cached_descriptors_ < kMaxCachedDescriptors) {
      block->next = descriptor_cache_;
      descriptor_cache_ = block;
      ++cached_descriptors_;
    } else {
      delete block;
    }
    block = next;
  }
}

void DataBuffer::Clear() {
  ReleaseBlocks();
  length_ = 0;
  // Growth restarts, so the next chain again begins with a first-size block.
  next_block_size_ = first_block_size_;
  if (positions_ == nullptr) return;
  // Each ring member goes back to no block and offset 0; the next Append places them at the new
  // first block.
  DataPositionBase* position = positions_;
  do {
    position->block_ = nullptr;
    position->ptr_ = nullptr;
    position->offset_ = 0;
    position = position->next_;
  } while (position != positions_);
}

DataBufferBlock* DataBuffer::Alloc(void* memory, std::int64_t size,
                                   std::int64_t headroom,
                                   std::int64_t free_at_end) {
  DataBufferBlock* block;
  // Cached descriptors keep stale values from their last use, so every field but share_marker is
  // reset below. share_marker is already zero, since only descriptors with a zero marker are
  // cached.
  if (descriptor_cache_ != nullptr) {
    block = descriptor_cache_;
    descriptor_cache_ = block->next;
    --cached_descriptors_;
  } else {
    block = new DataBufferBlock{};
  }
  char* const bytes = static_cast<char*>(memory);
  block->memory = memory;
  block->limit = bytes + size;
  block->begin = bytes + headroom;
  block->end = block->limit - free_at_end;
  block->release = nullptr;
  block->release_arg = nullptr;
  block->next = nullptr;
  return block;
}

DataBufferBlock* DataBuffer::AllocNormal(bool with_headroom) {
  const std::int64_t headroom = with_headroom ? headroom_ : 0;
  // The size-returning allocation may give more than asked, and memory.n is used whole. With
  // headroom 8 and next size 16: at least 24 bytes arrive, begin sits at byte 8, and free_at_end =
  // size - 8 puts end at begin. The result is an empty block whose free space is everything after
  // the headroom.
  const tcmalloc::sized_ptr_t memory =
      tcmalloc::tcmalloc_size_returning_operator_new(headroom +
                                                     next_block_size_);
  const std::int64_t size = static_cast<std::int64_t>(memory.n);
  DataBufferBlock* block =
      Alloc(memory.p, size, headroom, size - headroom);
  block->release_arg = block;
  return block;
}

bool DataBuffer::RefuseNegativeAppend(std::int64_t n) {
  LOG(ERROR) << "DataBuffer::Append refused a negative count: " << n;
  return false;
}

void DataBuffer::InternalAppendFallback(const char* src, std::int64_t n) {
  for (;;) {
    if (tail_ != nullptr) {
      const std::int64_t chunk = std::min(tail_->free_space(), n);
      if (chunk > 0) {
        // Equal pointers mean the caller already wrote these bytes into the tail in place.
        if (src != tail_->end) std::memcpy(tail_->end, src, chunk);
        tail_->end += chunk;
        src += chunk;
        n -= chunk;
      }
    }
    if (n == 0) return;
    DataBufferBlock* block;
    if (tail_ == nullptr) {
      block = AllocNormal(/*with_headroom=*/true);
      first_ = block;
    } else {
      // Grow only behind an ordinary block: a shared or foreign tail says
      // nothing about how much this buffer writes.
      if (next_block_size_ < max_block_size_ && tail_->appendable()) {
        // With first size 16 and maximum 64, the blocks run 16, 32, 64, 64, because the size only
        // changes just before a further block is allocated.
        next_block_size_ = static_cast<int>(
            std::min<std::int64_t>(std::int64_t{2} * next_block_size_,
                                   max_block_size_));
      }
      block = AllocNormal(/*with_headroom=*/false);
      tail_->next = block;
    }
    tail_ = block;
  }
}

void DataBuffer::PlaceNewPositions() {
  // Positions attached while the buffer had no blocks, or reset by Clear, get the first block.
  if (first_ == nullptr) return;
  DataPositionBase* position = positions_;
  do {
    if (position->block_ == nullptr) {
      position->block_ = first_;
      position->ptr_ = first_->begin;
    }
    position = position->next_;
  } while (position != positions_);
}

// A new position joins the ring right after the member the buffer holds, and becomes that member
// only when the ring was empty.
DataPositionBase::DataPositionBase(DataBuffer* buffer) : buffer_(buffer) {
  if (buffer->first_ != nullptr) {
    block_ = buffer->first_;
    ptr_ = block_->begin;
  }
  if (buffer->positions_ == nullptr) {
    next_ = this;
    buffer->positions_ = this;
  } else {
    next_ = buffer->positions_->next_;
    buffer->positions_->next_ = this;
  }
}

DataPositionBase::~DataPositionBase() {
  if (next_ == this) {
    buffer_->positions_ = nullptr;
    return;
  }
  // The ring is singly linked, so the predecessor is found by walking around from this position's
  // successor.
  DataPositionBase* before = next_;
  while (before->next_ != this) before = before->next_;
  before->next_ = next_;
  if (buffer_->positions_ == this) buffer_->positions_ = next_;
}

std::pair<const char*, std::int64_t> DataPositionBase::PeekFast() const {
  if (block_ == nullptr) return {nullptr, 0};
  // Returns the rest of the current block when it has any. Otherwise returns the first following
  // nonempty block, skipping empty ones, without moving the position.
  if (ptr_ < block_->end) return {ptr_, block_->end - ptr_};
  for (const DataBufferBlock* block = block_->next; block != nullptr;
       block = block->next) {
    if (block->end > block->begin) {
      return {block->begin, block->end - block->begin};
    }
  }
  return {nullptr, 0};
}

void DataPositionBase::InternalAdvanceFallback(long n) {
  // A non-positive count or a position at no block leaves it where it is.
  if (n <= 0 || block_ == nullptr) return;
  for (;;) {
    const std::int64_t left = block_->end - ptr_;
    if (left >= n) break;
    // The data end here: stop rather than follow a missing block.
    if (block_->next == nullptr) {
      ptr_ = block_->end;
      offset_ += left;
      return;
    }
    n -= left;
    offset_ += left;
    block_ = block_->next;
    ptr_ = block_->begin;
  }
  ptr_ += n;
  offset_ += n;
}
