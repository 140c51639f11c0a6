#ifndef GPU_REUSABLE_POOL_H_
#define GPU_REUSABLE_POOL_H_

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "gpu/multi_pool_options.h"

namespace orvanta {

// Hands out items and takes them back when their last reference goes, keeping
// up to `idle_buffers_kept` (in use plus idle). Items outliving the pool are
// deleted. Shared-owned; thread-safe.
template <class Item>
class ReusablePool : public std::enable_shared_from_this<ReusablePool<Item>> {
 public:
  using ItemFactory =
      absl::AnyInvocable<absl::StatusOr<std::unique_ptr<Item>>() const>;

  static std::shared_ptr<ReusablePool> Create(
      ItemFactory item_factory, const MultiPoolOptions& options) {
    return std::shared_ptr<ReusablePool>(
        new ReusablePool(std::move(item_factory), options));
  }
  virtual ~ReusablePool() = default;

  absl::StatusOr<std::shared_ptr<Item>> GetBuffer() {
    std::unique_ptr<Item> item;
    bool reuse = false;
    {
      absl::MutexLock lock(&mutex_);
      if (available_.empty()) {
        // The factory runs under the lock, with the caller's GL context.
        absl::StatusOr<std::unique_ptr<Item>> made = item_factory_();
        if (!made.ok()) return made.status();
        if (*made == nullptr) {
          return absl::InternalError("Failed to create buffer");
        }
        item = std::move(*made);
      } else {
        item = std::move(available_.back());
        available_.pop_back();
        reuse = true;
      }
      ++in_use_count_;
    }
    if (reuse) item->Reuse();
    std::weak_ptr<ReusablePool> weak_pool = this->weak_from_this();
    return std::shared_ptr<Item>(item.release(), [weak_pool](Item* released) {
      if (auto pool = weak_pool.lock()) {
        pool->Return(std::unique_ptr<Item>(released));
      } else {
        delete released;
      }
    });
  }

  int in_use_count() const {
    absl::MutexLock lock(&mutex_);
    return in_use_count_;
  }
  int available_count() const {
    absl::MutexLock lock(&mutex_);
    return static_cast<int>(available_.size());
  }

 protected:
  ReusablePool(ItemFactory item_factory, const MultiPoolOptions& options)
      : item_factory_(std::move(item_factory)),
        keep_count_(options.idle_buffers_kept) {}

 private:
  void Return(std::unique_ptr<Item> item) {
    std::vector<std::unique_ptr<Item>> trimmed;
    {
      absl::MutexLock lock(&mutex_);
      --in_use_count_;
      available_.push_back(std::move(item));
      TrimAvailable(&trimmed);
    }
    // Deleted outside the lock: their textures go back to their contexts.
  }

  void TrimAvailable(std::vector<std::unique_ptr<Item>>* trimmed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    const int keep = std::max(keep_count_ - in_use_count_, 0);
    if (static_cast<int>(available_.size()) <= keep) return;
    for (auto it = available_.begin() + keep; it != available_.end(); ++it) {
      if (trimmed != nullptr) trimmed->push_back(std::move(*it));
    }
    available_.erase(available_.begin() + keep, available_.end());
  }

  const ItemFactory item_factory_;
  const int keep_count_;
  mutable absl::Mutex mutex_;
  int in_use_count_ ABSL_GUARDED_BY(mutex_) = 0;
  // A stack: the last returned is handed out first.
  std::vector<std::unique_ptr<Item>> available_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace orvanta

#endif  // GPU_REUSABLE_POOL_H_
