/*
 * Locks a block's bytes into memory piece by piece and keeps the length of the locked prefix in
 * locked_. MLockGeneral advances from lock_base_ through LockPages and, on a refusal, either
 * shrinks the piece or hands over to MUnlock, which releases the whole prefix with one UnlockPages
 * call.
 */
#include "strings/mem_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "absl/flags/flag.h"
#include "compat/log/check.h"
#include "compat/log/log.h"

// Settings of the memory-mapped block kind, which this library does not
// build; registered so that the process's flag set is complete.
ABSL_FLAG(std::uint64_t, mmappedmemblock_munmap_pages_per_call, 0,
          "Number of pages to pass to each call of munmap when destroying an "
          "MMappedMemBlock. Set to 0 to pass the whole region to munmap in one "
          "call (default behaviour).");
ABSL_FLAG(std::uint64_t, mmappedmemblock_madvdontneed_pages_per_call, 0,
          "Number of pages to pass to each call of madvise when releasing the "
          "memory held by MMappedMemBlock. Set to 0 to pass the whole region "
          "tomadvise in one call (default behaviour).");

namespace strings {
namespace {

constexpr int kMaxReductions = 9;
constexpr std::uint64_t kMinReducedPages = 10;

// The returned pointer may point into buf, so it is copied into the string before buf goes out of
// scope.
std::string ErrorText(int error) {
  char buf[256];
  return strerror_r(error, buf, sizeof(buf));
}

// Rounds up to a whole multiple of page: with 4096-byte pages, 4097 gives 8192 and 0 gives 0.
std::uint64_t RoundUp(std::uint64_t n, std::uint64_t page) {
  return (n + page - 1) / page * page;
}

}  // namespace

bool MemBlock::MLockGeneral(bool allow_partial, std::uint64_t chunk_size,
                            std::int64_t max_bytes) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::uint64_t chunk = chunk_size == 0 ? 0 : RoundUp(chunk_size, page);
  // A negative max_bytes other than -1 clamps to 0, so nothing is locked and the call returns
  // true.
  const std::uint64_t target =
      max_bytes == -1
          ? lock_length_
          : std::min(lock_length_, static_cast<std::uint64_t>(
                                       std::max<std::int64_t>(max_bytes, 0)));
  int reductions = 0;
  // Stops once less than a page remains: a range of 4 pages plus 10 bytes, taken in 1-page pieces,
  // ends with 4 pages locked, while a single piece covers all of it.
  while (locked_ + page <= target) {
    const std::uint64_t remaining = target - locked_;
    const std::uint64_t n = chunk == 0 ? remaining : std::min(chunk, remaining);
    const int result = LockPages(lock_base_ + locked_, n);
    // Saved before logging can change errno.
    const int error = errno;
    VLOG(1) << "mlock: " << n << ": " << result;
    if (result == 0) {
      locked_ += n;
      continue;
    }
    if (!allow_partial || error != ENOMEM) {
      VLOG(1) << "mlock error: " << ErrorText(error);
      MUnlock();
      return false;
    }
    // Pieces that are already locked stay locked here; the result only says whether there are any.
    if (reductions == kMaxReductions || n < kMinReducedPages * page) {
      return locked_ != 0;
    }
    ++reductions;
    // Nine tenths of the refused piece, rounded up to pages: 49 pages give 44.1, so 45.
    chunk = RoundUp(n / 10 * 9, page);
    VLOG(3) << "Reducing mlock amount to " << chunk;
  }
  VLOG(3) << "Mlocked " << locked_;
  return true;
}

void MemBlock::MUnlock() {
  if (locked_ == 0) return;
  const int r = UnlockPages(lock_base_, locked_);
  const int error = errno;
  VLOG(1) << "munlock: " << locked_ << ": " << r;
  // Only fails when the range we locked ourselves is invalid.
  CHECK(r == 0) << " Could not unlock memory " << static_cast<const void*>(lock_base_)
                << " " << locked_ << " " << ErrorText(error);
  VLOG(3) << "Unlocked memory at " << static_cast<const void*>(lock_base_)
          << " " << locked_;
  // Reset so that a second call, such as the destructor's after an explicit MUnlock, does nothing.
  locked_ = 0;
}

int MemBlock::LockPages(const char* address, std::uint64_t length) {
  return mlock(address, length);
}

int MemBlock::UnlockPages(const char* address, std::uint64_t length) {
  return munlock(address, length);
}

std::pair<std::int32_t, std::int64_t> MemBlock::GetStats() const {
  // sizeof(*this) is the size of MemBlock itself, so an 11-byte string block reports 11 plus that
  // size.
  return {-1, static_cast<std::int64_t>(lock_length_ + sizeof(*this))};
}

StringDataMemBlock::StringDataMemBlock(std::string* data)
    : MemBlock(data->data(), data->size()), string_(data) {}

// Runs before string_ is destroyed, so the range being unlocked is still allocated.
StringDataMemBlock::~StringDataMemBlock() { MUnlock(); }

}  // namespace strings
