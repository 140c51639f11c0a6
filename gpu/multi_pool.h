/*
 * Hands out buffers for a spec, either from that spec's own pool or, for specs not yet requested
 * often enough, as standalone items. Get calls RequestPool, which works under the mutex. It raises
 * the spec's request count in a ResourceCache, has the factory make a pool once the count reaches
 * requests_before_pool, and evicts the least requested pools beyond max_pools. Evicted pools are
 * released only after the lock is dropped.
 */
#ifndef GPU_MULTI_POOL_H_
#define GPU_MULTI_POOL_H_

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "gpu/multi_pool_options.h"
#include "gpu/resource_cache.h"

namespace orvanta {

// One pool per often-requested spec; rarely requested specs are served with
// items that belong to no pool. Thread-safe.
template <class SimplePool, class TBufferSpec, class TBuffer>
class MultiPool {
 public:
  using SimplePoolFactory = std::function<std::shared_ptr<SimplePool>(
      const TBufferSpec& spec, const MultiPoolOptions& options)>;

  explicit MultiPool(SimplePoolFactory factory = DefaultMakeSimplePool,
                     MultiPoolOptions options = kDefaultMultiPoolOptions)
      : create_simple_pool_(std::move(factory)), options_(options) {}

  static std::shared_ptr<SimplePool> DefaultMakeSimplePool(
      const TBufferSpec& spec, const MultiPoolOptions& options) {
    return SimplePool::Create(spec, options);
  }

  absl::StatusOr<TBuffer> Get(const TBufferSpec& spec) {
    std::shared_ptr<SimplePool> pool = RequestPool(spec);
    if (pool != nullptr) {
      auto item = pool->GetBuffer();
      if (!item.ok()) return item.status();
      return TBuffer(std::move(*item));
    }
    // With the default options, a spec's first request lands here: its count of 1 is below
    // requests_before_pool of 2, and the second request creates the pool.
    auto item = SimplePool::CreateBufferWithoutPool(spec);
    if (!item.ok()) return item.status();
    return TBuffer(std::move(*item));
  }

  std::shared_ptr<SimplePool> RequestPool(const TBufferSpec& spec) {
    std::shared_ptr<SimplePool> pool;
    std::vector<std::shared_ptr<SimplePool>> evicted;
    {
      absl::MutexLock lock(&mutex_);
      pool = cache_.Lookup(
          spec, [this](const TBufferSpec& spec, int request_count) {
            // The factory runs while mutex_ is held. A null result leaves the entry empty, so the
            // next request asks again.
            return request_count >= options_.requests_before_pool
                       ? create_simple_pool_(spec, options_)
                       : nullptr;
          });
      evicted = cache_.Evict(options_.max_pools,
                             options_.request_halving_interval);
    }
    // Dropped outside the lock: dropping a pool deletes its idle buffers.
    return pool;
  }

 private:
  absl::Mutex mutex_;
  ResourceCache<TBufferSpec, std::shared_ptr<SimplePool>> cache_
      ABSL_GUARDED_BY(mutex_);
  const SimplePoolFactory create_simple_pool_;
  const MultiPoolOptions options_;
};

}  // namespace orvanta

#endif  // GPU_MULTI_POOL_H_
