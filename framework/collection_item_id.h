#ifndef FRAMEWORK_COLLECTION_ITEM_ID_H_
#define FRAMEWORK_COLLECTION_ITEM_ID_H_

#include <ostream>

namespace orvanta {

namespace internal {
// The largest index that may be written in a "TAG:index:name" entry.
inline constexpr int kMaxCollectionItemId = 10000;
}  // namespace internal

// Dense index of a port within one tag map; -1 is the invalid id.
class CollectionItemId {
 public:
  constexpr CollectionItemId() = default;
  // Implicit, so that ids and plain indices mix in loops and comparisons.
  constexpr CollectionItemId(int value) : value_(value) {}  // NOLINT

  static constexpr CollectionItemId GetInvalid() { return CollectionItemId(); }

  constexpr bool IsValid() const { return value_ >= 0; }
  constexpr int value() const { return value_; }

  CollectionItemId& operator++() {
    ++value_;
    return *this;
  }
  CollectionItemId operator++(int) { return CollectionItemId(value_++); }
  CollectionItemId& operator--() {
    --value_;
    return *this;
  }
  constexpr CollectionItemId operator+(int offset) const {
    return CollectionItemId(value_ + offset);
  }
  constexpr CollectionItemId operator-(int offset) const {
    return CollectionItemId(value_ - offset);
  }
  constexpr int operator-(CollectionItemId other) const {
    return value_ - other.value_;
  }

  friend constexpr bool operator==(CollectionItemId,
                                   CollectionItemId) = default;
  friend constexpr auto operator<=>(CollectionItemId,
                                    CollectionItemId) = default;

 private:
  int value_ = -1;
};

inline std::ostream& operator<<(std::ostream& os, CollectionItemId id) {
  return os << id.value();
}

}  // namespace orvanta

#endif  // FRAMEWORK_COLLECTION_ITEM_ID_H_
