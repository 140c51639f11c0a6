#ifndef FRAMEWORK_STREAM_HANDLER_IMMEDIATE_INPUT_STREAM_HANDLER_H_
#define FRAMEWORK_STREAM_HANDLER_IMMEDIATE_INPUT_STREAM_HANDLER_H_

#include <functional>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator_context.h"
#include "framework/calculator_context_manager.h"
#include "framework/input_stream_handler.h"
#include "framework/kavemi_options.pb.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"

namespace orvanta {

// Runs the node as soon as any one input has a packet (or, for nodes that
// process timestamp bounds, a newly settled bound), without waiting for the
// other inputs to settle that timestamp. Each input is its own sync set;
// on a run, inputs that are not at the run's timestamp show only how far
// they have settled. Per input, timestamps still arrive in increasing order.
//
// Lock order: `mutex_` before the stream managers' own locks.
class ImmediateInputStreamHandler : public InputStreamHandler {
 public:
  static absl::StatusOr<std::unique_ptr<InputStreamHandler>> Create(
      std::shared_ptr<tool::TagMap> tag_map,
      CalculatorContextManager* calculator_context_manager,
      const kavemi::KavemiOptions& options, bool calculator_run_in_parallel);

  void PrepareForRun(
      std::function<void()> headers_ready_callback,
      std::function<void()> notification_callback,
      std::function<void(CalculatorContext*)> schedule_callback,
      std::function<void(absl::Status)> error_callback) override
      ABSL_LOCKS_EXCLUDED(mutex_);

  int SyncSetCount() override ABSL_LOCKS_EXCLUDED(mutex_);

  // Public for tests; the framework calls them through the base.
  NodeReadiness GetNodeReadiness(Timestamp* min_stream_timestamp) override
      ABSL_LOCKS_EXCLUDED(mutex_);
  void FillInputSet(Timestamp input_timestamp,
                    InputStreamShardSet* input_set) override
      ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  ImmediateInputStreamHandler(
      std::shared_ptr<tool::TagMap> tag_map,
      CalculatorContextManager* calculator_context_manager,
      const kavemi::KavemiOptions& options, bool calculator_run_in_parallel);

  absl::Mutex mutex_;
  // One per input stream, in id order.
  std::vector<SyncSet> sync_sets_ ABSL_GUARDED_BY(mutex_);
  // Per sync set: the timestamp it was found ready at and that no fill has
  // consumed yet; Unset() when nothing is pending, Done() once a closed
  // stream needs no more runs.
  std::vector<Timestamp> ready_timestamps_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace orvanta

#endif  // FRAMEWORK_STREAM_HANDLER_IMMEDIATE_INPUT_STREAM_HANDLER_H_
