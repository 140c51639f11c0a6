#ifndef GPU_GPU_RESOURCES_H_
#define GPU_GPU_RESOURCES_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator_context.h"
#include "framework/calculator_node.h"
#include "framework/executor.h"
#include "gpu/gl_base.h"
#include "gpu/gl_context.h"
#include "gpu/gl_texture_buffer.h"
#include "gpu/gl_texture_buffer_pool.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/gpu_service.h"

namespace orvanta {

// The executor that runs a graph's GPU nodes: every node's executor is named
// "__gpu_" followed by its context key.
inline constexpr char kGpuExecutorName[] = "__gpu";

// The key of the resources' shared context: the empty string.
const std::string& SharedContextKey();

// Runs graph tasks on one GL context's thread, without blocking the caller.
class GlContextExecutor : public Executor {
 public:
  // `gl_context` is borrowed: the resources that made the executor keep it
  // alive.
  explicit GlContextExecutor(GlContext* gl_context) : gl_context_(gl_context) {}
  // Waits for the tasks given so far: a graph frees the queues they run
  // right after dropping its executors, as with thread pools that join.
  ~GlContextExecutor() override;
  void Schedule(std::function<void()> task) override;

 private:
  GlContext* const gl_context_;
};

// The GPU resources of a calculator graph: the GL contexts of its GPU nodes,
// one executor per context and the texture pool. Contexts and executors are
// added while graphs are set up and never removed; lookups may come from
// node threads meanwhile, so the maps are guarded.
class GpuResources {
 public:
  using StatusOrGpuResources = absl::StatusOr<std::shared_ptr<GpuResources>>;
  using ExecutorMap = std::map<std::string, std::shared_ptr<Executor>>;

  // An unshared shared context.
  static StatusOrGpuResources Create();
  // A shared context that shares objects with the host's `external_context`
  // (an EGLContext; null for none).
  static StatusOrGpuResources Create(void* external_context);

  GpuResources(const GpuResources&) = delete;
  GpuResources& operator=(const GpuResources&) = delete;
  // Waits for the jobs queued on every context before releasing them.
  ~GpuResources();

  // Gives a node that requests kGpuService its GL context and executor.
  // Called while the graph is set up, before the node opens.
  absl::Status PrepareGpuNode(CalculatorNode* node);

  // The context of the node of `cc`; the shared context when `cc` is null
  // or the node has none of its own.
  const std::shared_ptr<GlContext>& gl_context(CalculatorContext* cc);

  // Every executor by name, for the graph to register.
  ExecutorMap GetExecutors() const;

  GlTextureBufferMultiPool& gpu_buffer_pool() { return texture_pool_; }

 private:
  using ContextMap = std::map<std::string, std::shared_ptr<GlContext>>;
  // Flushes every context before the map goes.
  struct ContextMapDeleter {
    void operator()(ContextMap* contexts) const;
  };

  explicit GpuResources(std::shared_ptr<GlContext> gl_context);

  absl::StatusOr<std::shared_ptr<GlContext>> GetOrCreateGlContext(
      const std::string& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  mutable absl::Mutex mutex_;
  std::map<std::string, std::string> node_context_keys_ ABSL_GUARDED_BY(mutex_);
  // The map object itself never changes; its entries are guarded.
  const std::unique_ptr<ContextMap, ContextMapDeleter> contexts_;
  GlTextureBufferMultiPool texture_pool_;
  ExecutorMap executors_ ABSL_GUARDED_BY(mutex_);
};

// A texture for the GPU buffer storage registry: from the pool of the
// calculator running on this thread when it has GPU resources, else a new
// one of no pool.
std::shared_ptr<GlTextureBuffer> GetGlTextureBufferFromPool(
    int width, int height, GpuBufferFormat format);

}  // namespace orvanta

#endif  // GPU_GPU_RESOURCES_H_
