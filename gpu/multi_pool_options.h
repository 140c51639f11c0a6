#ifndef GPU_MULTI_POOL_OPTIONS_H_
#define GPU_MULTI_POOL_OPTIONS_H_

namespace orvanta {

struct MultiPoolOptions {
  // Buffers a pool keeps (in use plus idle) before deleting returned ones.
  int idle_buffers_kept;
  // Most specs tracked at once.
  int max_pools;
  // Requests a spec needs before it gets a pool.
  int requests_before_pool;
  // Total requests after which all request counts are halved.
  int request_halving_interval;
};

inline constexpr MultiPoolOptions kDefaultMultiPoolOptions = {
    /*idle_buffers_kept=*/2, /*max_pools=*/10, /*requests_before_pool=*/2,
    /*request_halving_interval=*/50};

}  // namespace orvanta

#endif  // GPU_MULTI_POOL_OPTIONS_H_
