#ifndef FRAMEWORK_CALCULATOR_CONTEXT_MANAGER_H_
#define FRAMEWORK_CALCULATOR_CONTEXT_MANAGER_H_

#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator_context.h"
#include "framework/calculator_state.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"

namespace orvanta {

// Hands out a node's contexts. A sequential node uses its default context
// for everything. A parallel node gets one context per input timestamp in
// flight, drawn from a pool and returned to it, oldest timestamp first,
// once its outputs have left; so after the first invocations nothing is
// allocated per invocation. The scheduling thread prepares contexts while
// the propagating thread recycles them: both take `contexts_mutex_`.
class CalculatorContextManager {
 public:
  // Connects a new context's shards to the node's streams.
  using SetupShardsCallback = std::function<absl::Status(CalculatorContext*)>;

  CalculatorContextManager() = default;
  CalculatorContextManager(const CalculatorContextManager&) = delete;
  CalculatorContextManager& operator=(const CalculatorContextManager&) = delete;

  // `calculator_state` is borrowed and must outlive the manager.
  void Initialize(CalculatorState* calculator_state,
                  std::shared_ptr<tool::TagMap> input_tag_map,
                  std::shared_ptr<tool::TagMap> output_tag_map,
                  bool calculator_run_in_parallel);

  // Makes a fresh default context and connects it.
  absl::Status PrepareForRun(SetupShardsCallback setup_shards_callback);
  // Destroys every context.
  void CleanupAfterRun() ABSL_LOCKS_EXCLUDED(contexts_mutex_);

  CalculatorContext* GetDefaultCalculatorContext() const;
  // False outside a run.
  bool HasDefaultCalculatorContext() const {
    return default_context_ != nullptr;
  }

  // The context for an invocation at `input_timestamp`: the default one for
  // a sequential node, else a pooled one that becomes active under it.
  CalculatorContext* PrepareCalculatorContext(Timestamp input_timestamp)
      ABSL_LOCKS_EXCLUDED(contexts_mutex_);
  // Parallel nodes only: the active context with the smallest timestamp.
  CalculatorContext* GetFrontCalculatorContext(Timestamp* context_timestamp)
      ABSL_LOCKS_EXCLUDED(contexts_mutex_);
  // Returns the front active context to the pool.
  void RecycleCalculatorContext() ABSL_LOCKS_EXCLUDED(contexts_mutex_);
  bool HasActiveContexts() ABSL_LOCKS_EXCLUDED(contexts_mutex_);

  void PushInputTimestampToContext(CalculatorContext* calculator_context,
                                   Timestamp input_timestamp);
  int NumberOfContextTimestamps(
      const CalculatorContext& calculator_context) const {
    return calculator_context.NumberOfTimestamps();
  }

 private:
  CalculatorState* calculator_state_ = nullptr;
  std::shared_ptr<tool::TagMap> input_tag_map_;
  std::shared_ptr<tool::TagMap> output_tag_map_;
  bool calculator_run_in_parallel_ = false;
  SetupShardsCallback setup_shards_callback_;
  std::unique_ptr<CalculatorContext> default_context_;

  absl::Mutex contexts_mutex_;
  std::map<Timestamp, std::unique_ptr<CalculatorContext>> active_contexts_
      ABSL_GUARDED_BY(contexts_mutex_);
  std::deque<std::unique_ptr<CalculatorContext>> idle_contexts_
      ABSL_GUARDED_BY(contexts_mutex_);
};

}  // namespace orvanta

#endif  // FRAMEWORK_CALCULATOR_CONTEXT_MANAGER_H_
