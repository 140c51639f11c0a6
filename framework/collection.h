#ifndef FRAMEWORK_COLLECTION_H_
#define FRAMEWORK_COLLECTION_H_

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/collection_item_id.h"
#include "framework/tool/tag_map.h"

namespace orvanta {
namespace internal {

// Reaching for a tag and index that a fatal collection does not have is a
// programming error of calculator or framework code.
template <typename T>
class CollectionErrorHandlerFatal {
 public:
  T& GetFallback(absl::string_view tag, int index) const {
    LOG(FATAL) << "Failed to get tag \"" << tag << "\" index " << index;
    __builtin_unreachable();
  }
};

enum class CollectionStorage {
  // The collection owns one default-initialised value per id.
  kStoreValue = 0,
  // The collection holds one pointer per id, set by its owner.
  kStorePointer = 1,
};

// Per-port values of one tag map, indexed by CollectionItemId and looked up
// by tag and index. Used by the thread that owns the contract or context it
// belongs to.
template <typename T,
          CollectionStorage storage = CollectionStorage::kStoreValue,
          typename ErrorHandler = CollectionErrorHandlerFatal<T>>
class Collection {
 public:
  using value_type = T;
  using stored_type =
      std::conditional_t<storage == CollectionStorage::kStoreValue, T, T*>;

  explicit Collection(std::shared_ptr<tool::TagMap> tag_map)
      : tag_map_(std::move(tag_map)), data_(tag_map_->NumEntries()) {}
  // `num_entries` untagged ports; must not be negative.
  explicit Collection(int num_entries)
      : Collection(MakeUntaggedMap(num_entries)) {}

  // By tag and index; a missing port goes to the error handler.
  T& Get(absl::string_view tag, int index) {
    CollectionItemId id = tag_map_->GetId(tag, index);
    if (!id.IsValid()) return error_handler_.GetFallback(tag, index);
    return Get(id);
  }
  const T& Get(absl::string_view tag, int index) const {
    return const_cast<Collection*>(this)->Get(tag, index);
  }

  // By id; an id outside the map is always fatal.
  T& Get(CollectionItemId id) {
    CHECK_LE(BeginId(), id);
    CHECK_LT(id, EndId());
    if constexpr (storage == CollectionStorage::kStoreValue) {
      return data_[id.value()];
    } else {
      return *data_[id.value()];
    }
  }
  const T& Get(CollectionItemId id) const {
    return const_cast<Collection*>(this)->Get(id);
  }

  // The pointer slot of pointer storage, for the owner to set or read.
  T*& GetPtr(CollectionItemId id) {
    static_assert(storage == CollectionStorage::kStorePointer);
    CHECK_LE(BeginId(), id);
    CHECK_LT(id, EndId());
    return data_[id.value()];
  }
  T* GetPtr(CollectionItemId id) const {
    return const_cast<Collection*>(this)->GetPtr(id);
  }

  const std::shared_ptr<tool::TagMap>& TagMap() const { return tag_map_; }
  int NumEntries() const { return tag_map_->NumEntries(); }
  int NumEntries(absl::string_view tag) const {
    return tag_map_->NumEntries(tag);
  }
  CollectionItemId BeginId() const { return tag_map_->BeginId(); }
  CollectionItemId EndId() const { return tag_map_->EndId(); }
  CollectionItemId BeginId(absl::string_view tag) const {
    return tag_map_->BeginId(tag);
  }
  CollectionItemId EndId(absl::string_view tag) const {
    return tag_map_->EndId(tag);
  }
  CollectionItemId GetId(absl::string_view tag, int index) const {
    return tag_map_->GetId(tag, index);
  }
  bool HasTag(absl::string_view tag) const { return tag_map_->HasTag(tag); }
  std::set<std::string> GetTags() const { return tag_map_->GetTags(); }

  ErrorHandler& GetErrorHandler() { return error_handler_; }
  const ErrorHandler& GetErrorHandler() const { return error_handler_; }

  // Stored values (value storage) or pointers (pointer storage), id order.
  auto begin() { return data_.begin(); }
  auto end() { return data_.end(); }
  auto begin() const { return data_.begin(); }
  auto end() const { return data_.end(); }

 private:
  static std::shared_ptr<tool::TagMap> MakeUntaggedMap(int num_entries) {
    auto tag_map = tool::CreateTagMap(num_entries);
    CHECK_OK(tag_map.status());
    return *std::move(tag_map);
  }

  std::shared_ptr<tool::TagMap> tag_map_;
  std::vector<stored_type> data_;
  ErrorHandler error_handler_;
};

}  // namespace internal
}  // namespace orvanta

#endif  // FRAMEWORK_COLLECTION_H_
