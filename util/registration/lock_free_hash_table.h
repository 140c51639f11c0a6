#ifndef UTIL_REGISTRATION_LOCK_FREE_HASH_TABLE_H_
#define UTIL_REGISTRATION_LOCK_FREE_HASH_TABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"

namespace util_registration {

// String-keyed hash map whose finds take no lock and may run concurrently
// with inserts and growth. Inserts are serialised by one mutex. Nothing is
// freed before the table is destroyed: readers still walking a retired
// bucket array or chain stay valid. Entries are never removed.
//
// Publication order is what keeps readers safe: a node is complete before
// the bucket head pointing to it is stored (release), a node's next pointer
// never changes once linked, and a new bucket array is fully linked before
// it is published (release).
template <typename Value>
class LockFreeHashTable {
 public:
  using value_type = std::pair<const std::string, Value>;

  explicit LockFreeHashTable(std::size_t initial_buckets)
      : current_(NewArray(initial_buckets)) {}
  LockFreeHashTable(const LockFreeHashTable&) = delete;
  LockFreeHashTable& operator=(const LockFreeHashTable&) = delete;

  ~LockFreeHashTable() {
    for (Node* node : nodes_) {
      if (node->is_value) {
        delete static_cast<ValueNode*>(node);
      } else {
        delete static_cast<IndirectionNode*>(node);
      }
    }
  }

  // Lock-free. The pointer stays valid for the table's lifetime.
  value_type* Find(absl::string_view key) const {
    return FindIn(current_.load(std::memory_order_acquire), key);
  }

  // Inserts (key, value) unless the key exists. Returns the entry for the key
  // and whether it was inserted.
  std::pair<value_type*, bool> Insert(absl::string_view key, Value value) {
    if (value_type* found = Find(key)) return {found, false};
    absl::MutexLock lock(&mu_);
    BucketArray* array = current_.load(std::memory_order_relaxed);
    if (value_type* found = FindIn(array, key)) return {found, false};
    if (static_cast<float>(size_.load(std::memory_order_relaxed)) >=
        0.7f * static_cast<float>(array->size)) {
      array = Grow(array);
    }
    auto* node = new ValueNode(std::string(key), std::move(value));
    nodes_.push_back(node);
    LinkHead(array->buckets[Hash(key) & array->mask], node);
    size_.fetch_add(1, std::memory_order_relaxed);
    return {&node->entry, true};
  }

  // Find() returns this for a missing key.
  const value_type* end() const { return nullptr; }

  std::size_t size() const { return size_.load(std::memory_order_relaxed); }
  std::size_t bucket_count() const {
    return current_.load(std::memory_order_acquire)->size;
  }

 private:
  struct Node {
    explicit Node(bool value) : is_value(value) {}
    std::atomic<Node*> next{nullptr};
    const bool is_value;
  };
  struct ValueNode : Node {
    ValueNode(std::string key, Value value)
        : Node(true), entry(std::move(key), std::move(value)) {}
    value_type entry;
  };
  struct IndirectionNode : Node {
    explicit IndirectionNode(ValueNode* target) : Node(false), value(target) {}
    ValueNode* const value;
  };
  struct BucketArray {
    std::size_t size;
    std::size_t mask;
    std::unique_ptr<std::atomic<Node*>[]> buckets;
  };

  static std::uint64_t Hash(absl::string_view key) {
    return absl::Hash<absl::string_view>{}(key);
  }

  BucketArray* NewArray(std::size_t max_size) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    CHECK_GE(max_size, 1u);
    CHECK_EQ((max_size - 1) & max_size, 0u);
    auto array = std::make_unique<BucketArray>();
    array->size = max_size;
    array->mask = max_size - 1;
    array->buckets = std::make_unique<std::atomic<Node*>[]>(max_size);
    for (std::size_t i = 0; i < max_size; ++i) {
      array->buckets[i].store(nullptr, std::memory_order_relaxed);
    }
    BucketArray* raw = array.get();
    arrays_.push_back(std::move(array));
    return raw;
  }

  static value_type* FindIn(const BucketArray* array, absl::string_view key) {
    const Node* node =
        array->buckets[Hash(key) & array->mask].load(std::memory_order_acquire);
    for (; node != nullptr; node = node->next.load(std::memory_order_acquire)) {
      ValueNode* value =
          node->is_value
              ? const_cast<ValueNode*>(static_cast<const ValueNode*>(node))
              : static_cast<const IndirectionNode*>(node)->value;
      if (value->entry.first == key) return &value->entry;
    }
    return nullptr;
  }

  static void LinkHead(std::atomic<Node*>& bucket, Node* node) {
    node->next.store(bucket.load(std::memory_order_relaxed),
                     std::memory_order_relaxed);
    bucket.store(node, std::memory_order_release);
  }

  BucketArray* Grow(BucketArray* old) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    BucketArray* grown = NewArray(old->size * 2);
    for (std::size_t i = 0; i < old->size; ++i) {
      for (Node* node = old->buckets[i].load(std::memory_order_relaxed);
           node != nullptr; node = node->next.load(std::memory_order_relaxed)) {
        ValueNode* value = node->is_value
                               ? static_cast<ValueNode*>(node)
                               : static_cast<IndirectionNode*>(node)->value;
        std::atomic<Node*>& bucket =
            grown->buckets[Hash(value->entry.first) & grown->mask];
        // A node can be linked as itself only where its own next pointer,
        // which old chains still follow, is already right: at the end of
        // an empty chain.
        if (bucket.load(std::memory_order_relaxed) == nullptr &&
            value->next.load(std::memory_order_relaxed) == nullptr) {
          bucket.store(value, std::memory_order_relaxed);
        } else {
          auto* indirection = new IndirectionNode(value);
          nodes_.push_back(indirection);
          indirection->next.store(bucket.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
          bucket.store(indirection, std::memory_order_relaxed);
        }
      }
    }
    current_.store(grown, std::memory_order_release);
    return grown;
  }

  mutable absl::Mutex mu_;
  // Every array ever made; all but the current one are retired.
  std::vector<std::unique_ptr<BucketArray>> arrays_ ABSL_GUARDED_BY(mu_);
  std::vector<Node*> nodes_ ABSL_GUARDED_BY(mu_);
  std::atomic<BucketArray*> current_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace util_registration

#endif  // UTIL_REGISTRATION_LOCK_FREE_HASH_TABLE_H_
