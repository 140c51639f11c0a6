#ifndef GPU_RESOURCE_CACHE_H_
#define GPU_RESOURCE_CACHE_H_

#include <memory>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "compat/log/check.h"

namespace orvanta {

// Counts requests per key and keeps its entries ordered by count, most
// requested first, so the least requested are evicted from the tail. Not
// thread-safe: its owner locks.
template <class Key, class Value, class KeyHash = absl::Hash<Key>>
class ResourceCache {
 public:
  // `make(key, request_count)` may return an empty value; it is asked again
  // on the next request.
  template <class MakeFn>
  Value Lookup(const Key& key, MakeFn&& make) {
    Entry* entry;
    auto it = map_.find(key);
    if (it == map_.end()) {
      auto owned = std::make_unique<Entry>(key);
      entry = owned.get();
      map_.emplace(key, std::move(owned));
      CHECK(entry->request_count == 0) << "entry->request_count == 0";
      entry->request_count = 1;
      Append(entry);
      if (entry->prev != nullptr) {
        CHECK(entry->prev->request_count >= 1)
            << "entry->prev->request_count >= 1";
      }
    } else {
      entry = it->second.get();
      const int old_count = entry->request_count++;
      Entry* larger = entry->prev;
      while (larger != nullptr && larger->request_count <= old_count) {
        larger = larger->prev;
      }
      if (larger != entry->prev) {
        Remove(entry);
        InsertAfter(larger, entry);
      }
    }
    if (!entry->value) entry->value = make(entry->key, entry->request_count);
    ++total_request_count_;
    return entry->value;
  }

  // Drops the least requested entries beyond `max_count`, and every
  // `request_count_halving_interval` requests halves all counts, dropping
  // those that reach 0. Returns the dropped values for the caller to release
  // outside its lock.
  std::vector<Value> Evict(int max_count, int request_count_halving_interval) {
    std::vector<Value> evicted;
    while (size_ > max_count) {
      Entry* tail = tail_;
      evicted.push_back(std::move(tail->value));
      Erase(tail);
    }
    if (total_request_count_ >= request_count_halving_interval) {
      total_request_count_ = 0;
      for (Entry* entry = head_; entry != nullptr;) {
        Entry* next = entry->next;
        entry->request_count /= 2;
        if (entry->request_count == 0) {
          evicted.push_back(std::move(entry->value));
          Erase(entry);
        }
        entry = next;
      }
    }
    return evicted;
  }

  int size() const { return size_; }

 private:
  struct Entry {
    explicit Entry(const Key& key) : key(key) {}
    Entry* prev = nullptr;
    Entry* next = nullptr;
    int request_count = 0;
    Key key;
    Value value;
  };

  void Append(Entry* entry) { InsertAfter(tail_, entry); }

  // After `prev`, or at the head when `prev` is null.
  void InsertAfter(Entry* prev, Entry* entry) {
    entry->prev = prev;
    entry->next = prev ? prev->next : head_;
    if (entry->next) {
      entry->next->prev = entry;
    } else {
      tail_ = entry;
    }
    if (prev) {
      prev->next = entry;
    } else {
      head_ = entry;
    }
    ++size_;
  }

  void Remove(Entry* entry) {
    if (entry->prev) {
      entry->prev->next = entry->next;
    } else {
      head_ = entry->next;
    }
    if (entry->next) {
      entry->next->prev = entry->prev;
    } else {
      tail_ = entry->prev;
    }
    entry->prev = entry->next = nullptr;
    --size_;
  }

  void Erase(Entry* entry) {
    Remove(entry);
    map_.erase(entry->key);
  }

  absl::flat_hash_map<Key, std::unique_ptr<Entry>, KeyHash> map_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  int size_ = 0;
  int total_request_count_ = 0;
};

}  // namespace orvanta

#endif  // GPU_RESOURCE_CACHE_H_
