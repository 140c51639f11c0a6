#ifndef STRINGS_MEM_BLOCK_H_
#define STRINGS_MEM_BLOCK_H_

// Holders of a contiguous byte range (loaded content such as model bytes),
// with optional locking of the range in memory. A block has one owner at a
// time; the lock operations are not synchronised.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace strings {

class MemBlock {
 public:
  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;
  virtual ~MemBlock() = default;

  const char* data() const { return data_; }
  std::uint64_t size() const { return size_; }
  // Bytes from the start of the range currently locked in memory.
  std::uint64_t locked() const { return locked_; }

  // Locks the range, or at most `max_bytes` of it (-1: all), in pieces of
  // `chunk_size` bytes rounded up to pages (0: one piece). A tail shorter than
  // a page stays unlocked. With `allow_partial`, a piece refused for lack of
  // memory is retried smaller (nine tenths, at most 9 times, not below 10
  // pages) and the result is whether anything is locked. Any other failure
  // unlocks everything and returns false.
  virtual bool MLockGeneral(bool allow_partial, std::uint64_t chunk_size,
                            std::int64_t max_bytes);
  virtual void MUnlock();
  // (-1, bytes held: the range plus the block object).
  virtual std::pair<std::int32_t, std::int64_t> GetStats() const;

 protected:
  MemBlock(const char* data, std::uint64_t size)
      : data_(data), size_(size), lock_base_(data), lock_length_(size) {}

  // mlock() and munlock(); a test replaces them to impose a lock limit that
  // sanitizers, which make mlock() always succeed, would not enforce.
  virtual int LockPages(const char* address, std::uint64_t length);
  virtual int UnlockPages(const char* address, std::uint64_t length);

 private:
  const char* data_;
  std::uint64_t size_;
  const char* lock_base_;
  std::uint64_t lock_length_;
  std::uint64_t locked_ = 0;
};

// Owns a string and holds its bytes.
class StringDataMemBlock : public MemBlock {
 public:
  // Takes ownership of `data`.
  explicit StringDataMemBlock(std::string* data);
  ~StringDataMemBlock() override;

 private:
  std::unique_ptr<std::string> string_;
};

// Wraps memory that outlives the block (such as embedded resources).
class NoCleanupMemBlock : public MemBlock {
 public:
  NoCleanupMemBlock(const char* data, std::uint64_t size)
      : MemBlock(data, size) {}
};

}  // namespace strings

#endif  // STRINGS_MEM_BLOCK_H_
