/*
 * Implements the storage of CID: length_ bytes reading "one+two+three", with end_one_ and end_two_
 * just past each '+'. owned_size_ holds the allocation size when data_ is owned and is negative
 * for static text. Copying duplicates owned text but shares static text. Moving takes the buffer
 * and leaves the source empty.
 */
#include "stats/tallio/cid.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/base/attributes.h"

namespace stats_tallio {
namespace {

// The largest int16_t value, so every length and offset fits the int16_t fields.
constexpr size_t kMaxLength = 32767;

// Copies the first `n` bytes of `from`; an empty view may have no data.
void CopyPart(char* to, absl::string_view from, size_t n) {
  // memcpy from a null pointer is undefined even for zero bytes, and an empty view may carry one.
  if (n > 0) std::memcpy(to, from.data(), n);
}

}  // namespace

// Points at the literal with owned_size_ left at -1, so it is never freed and copies share it.
ABSL_CONST_INIT const CID CID::kCIDEmpty("++", 2, 1, 2);

CID::CID(const CID& other) { *this = other; }

CID& CID::operator=(const CID& other) {
  // Without this guard, Release would free the text before it is copied.
  if (this == &other) return *this;
  Release();
  if (other.owned_size_ < 0) {
    data_ = other.data_;  // static text: shared
  } else {
    data_ = new char[other.length_];
    CopyPart(data_, other.text(), other.length_);
    // Records the text length, not the source's allocation size.
    owned_size_ = other.length_;
  }
  end_one_ = other.end_one_;
  end_two_ = other.end_two_;
  length_ = other.length_;
  return *this;
}

CID::CID(CID&& other) noexcept { *this = std::move(other); }

CID& CID::operator=(CID&& other) noexcept {
  if (this == &other) return *this;
  Release();
  // The source is left as a default CID, so its destructor frees nothing.
  data_ = std::exchange(other.data_, nullptr);
  owned_size_ = std::exchange(other.owned_size_, -1);
  end_one_ = std::exchange(other.end_one_, 0);
  end_two_ = std::exchange(other.end_two_, 0);
  length_ = std::exchange(other.length_, 0);
  return *this;
}

CID::~CID() { Release(); }

void CID::Release() {
  if (owned_size_ >= 0) delete[] data_;
  data_ = nullptr;
  owned_size_ = -1;
}

void CID::Build(absl::string_view one, absl::string_view two,
                absl::string_view three) {
  size_t end_one = one.size() + 1;
  size_t end_two = end_one + two.size() + 1;
  size_t length = end_two + three.size();
  // Example: a 40,000-byte first part gives end_one 32,766, end_two 32,767 and length 32,767. That
  // keeps 32,765 bytes of it followed by "++".
  if (length > kMaxLength) {
    end_one = std::min(end_one, kMaxLength - 1);
    end_two = std::min(end_two, kMaxLength);
    length = kMaxLength;
  }
  // Allocated before Release, so the parts may be views into this CID's own text.
  char* data = new char[length];
  CopyPart(data, one, end_one - 1);
  data[end_one - 1] = '+';
  CopyPart(data + end_one, two, end_two - end_one - 1);
  data[end_two - 1] = '+';
  CopyPart(data + end_two, three, length - end_two);
  Release();
  data_ = data;
  owned_size_ = static_cast<int16_t>(length);
  end_one_ = static_cast<int16_t>(end_one);
  end_two_ = static_cast<int16_t>(end_two);
  length_ = static_cast<int16_t>(length);
}

void CID::AssignReusingBuffer(const CID& other) {
  if (this == &other) return;
  if (other.Empty()) {
    Release();
    end_one_ = end_two_ = length_ = 0;
    return;
  }
  // Static text (owned_size_ -1) always gets a new buffer. A larger owned buffer is kept, along
  // with its size.
  if (owned_size_ < other.length_) {
    Release();
    data_ = new char[other.length_];
    owned_size_ = other.length_;
  }
  std::memcpy(data_, other.data_, other.length_);
  end_one_ = other.end_one_;
  end_two_ = other.end_two_;
  length_ = other.length_;
}

bool CID::Empty() const {
  // string_view equality compares content, so any "++" text counts as empty, not only kCIDEmpty's.
  return length_ == 0 || text() == kCIDEmpty.text();
}

}  // namespace stats_tallio
