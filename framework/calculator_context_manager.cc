/*
 * Keeps a single default context for sequential nodes and, for parallel ones, a map of active
 * contexts keyed by input timestamp plus a FIFO queue of idle ones. Initialize must precede
 * PrepareForRun, which keeps the setup callback so later pooled contexts are connected the same
 * way. Because the map is ordered by timestamp, the front and recycle calls act on the oldest
 * invocation in flight.
 */
#include "framework/calculator_context_manager.h"

#include <utility>

#include "compat/log/check.h"

namespace orvanta {

void CalculatorContextManager::Initialize(
    CalculatorState* calculator_state,
    std::shared_ptr<tool::TagMap> input_tag_map,
    std::shared_ptr<tool::TagMap> output_tag_map,
    bool calculator_run_in_parallel) {
  CHECK(calculator_state);
  calculator_state_ = calculator_state;
  input_tag_map_ = std::move(input_tag_map);
  output_tag_map_ = std::move(output_tag_map);
  calculator_run_in_parallel_ = calculator_run_in_parallel;
}

absl::Status CalculatorContextManager::PrepareForRun(
    SetupShardsCallback setup_shards_callback) {
  setup_shards_callback_ = std::move(setup_shards_callback);
  default_context_ = std::make_unique<CalculatorContext>(
      calculator_state_, input_tag_map_, output_tag_map_);
  return setup_shards_callback_(default_context_.get());
}

void CalculatorContextManager::CleanupAfterRun() {
  default_context_.reset();
  // The containers are swapped into locals under the lock, so the contexts are destroyed only
  // after the mutex is released, when these locals go out of scope.
  std::map<Timestamp, std::unique_ptr<CalculatorContext>> active;
  std::deque<std::unique_ptr<CalculatorContext>> idle;
  {
    absl::MutexLock lock(&contexts_mutex_);
    active.swap(active_contexts_);
    idle.swap(idle_contexts_);
  }
}

CalculatorContext* CalculatorContextManager::GetDefaultCalculatorContext()
    const {
  CHECK(default_context_.get());
  return default_context_.get();
}

CalculatorContext* CalculatorContextManager::PrepareCalculatorContext(
    Timestamp input_timestamp) {
  // Sequential nodes share the default context for every timestamp, with no locking or pool
  // bookkeeping; outside a run this aborts.
  if (!calculator_run_in_parallel_) return GetDefaultCalculatorContext();
  absl::MutexLock lock(&contexts_mutex_);
  CHECK(!active_contexts_.contains(input_timestamp))
      << "Multiple invocations with the same timestamps are not allowed with "
         "parallel execution, input_timestamp = "
      << input_timestamp;
  std::unique_ptr<CalculatorContext> context;
  // Idle contexts are reused in recycling order, so the pool grows only when more timestamps are
  // in flight than ever before.
  if (!idle_contexts_.empty()) {
    // Keeps its shard connections; the handlers reset the shards.
    context = std::move(idle_contexts_.front());
    idle_contexts_.pop_front();
  } else {
    context = std::make_unique<CalculatorContext>(
        calculator_state_, input_tag_map_, output_tag_map_);
    // This method cannot return a status, so a setup failure aborts here.
    CHECK_OK(setup_shards_callback_(context.get()));
  }
  CalculatorContext* result = context.get();
  active_contexts_.emplace(input_timestamp, std::move(context));
  return result;
}

CalculatorContext* CalculatorContextManager::GetFrontCalculatorContext(
    Timestamp* context_timestamp) {
  CHECK(calculator_run_in_parallel_);
  absl::MutexLock lock(&contexts_mutex_);
  CHECK(!active_contexts_.empty());
  // The smallest key is the earliest timestamp: active entries at 20 and 10 yield the one at 10.
  auto it = active_contexts_.begin();
  *context_timestamp = it->first;
  return it->second.get();
}

void CalculatorContextManager::RecycleCalculatorContext() {
  absl::MutexLock lock(&contexts_mutex_);
  CHECK(!active_contexts_.empty());
  auto it = active_contexts_.begin();
  // Ownership moves to the idle queue before the map entry is erased, so the context survives
  // recycling.
  idle_contexts_.push_back(std::move(it->second));
  active_contexts_.erase(it);
}

bool CalculatorContextManager::HasActiveContexts() {
  if (!calculator_run_in_parallel_) return false;
  absl::MutexLock lock(&contexts_mutex_);
  return !active_contexts_.empty();
}

void CalculatorContextManager::PushInputTimestampToContext(
    CalculatorContext* calculator_context, Timestamp input_timestamp) {
  CHECK(calculator_context);
  calculator_context->PushInputTimestamp(input_timestamp);
}

}  // namespace orvanta
