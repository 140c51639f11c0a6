#ifndef FRAMEWORK_OUTPUT_STREAM_HANDLER_H_
#define FRAMEWORK_OUTPUT_STREAM_HANDLER_H_

#include <functional>
#include <memory>
#include <set>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator_context.h"
#include "framework/calculator_context_manager.h"
#include "framework/collection.h"
#include "framework/deps/registration.h"
#include "framework/kavemi_options.pb.h"
#include "framework/output_stream_manager.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"

namespace orvanta {

using OutputStreamManagerSet =
    internal::Collection<OutputStreamManager,
                         internal::CollectionStorage::kStorePointer>;

// Moves what one node wrote into its output shards on to the downstream
// input streams and publishes bounds on the node's outputs. For a node that
// runs invocations in parallel it restores input-timestamp order: whichever
// thread finds the handler idle propagates, the others only record their
// completion and return; `handler_mutex_` is released while packets and
// bounds travel downstream.
class OutputStreamHandler {
 public:
  // `calculator_context_manager` is borrowed and must outlive the handler.
  OutputStreamHandler(std::shared_ptr<tool::TagMap> tag_map,
                      CalculatorContextManager* calculator_context_manager,
                      const kavemi::KavemiOptions& options,
                      bool calculator_run_in_parallel);
  OutputStreamHandler(const OutputStreamHandler&) = delete;
  OutputStreamHandler& operator=(const OutputStreamHandler&) = delete;
  virtual ~OutputStreamHandler() = default;

  // `flat_output_stream_managers` points to this node's consecutive
  // managers, one per entry of the tag map; borrowed.
  absl::Status InitializeOutputStreamManagers(
      OutputStreamManager* flat_output_stream_managers);
  // Connects every shard to its stream's description.
  void SetupOutputShards(OutputStreamShardSet* output_shards);

  void PrepareForRun(const std::function<void(absl::Status)>& error_callback)
      ABSL_LOCKS_EXCLUDED(handler_mutex_);

  // After the calculator's Open: sends what it wrote, then the headers, and
  // fixes headers and offsets.
  void Open(OutputStreamShardSet* output_shards);
  // Before every Open, Process and Close.
  void PrepareOutputs(Timestamp input_timestamp,
                      OutputStreamShardSet* output_shards);
  // After an invocation at `input_timestamp` completed.
  void PostProcess(Timestamp input_timestamp)
      ABSL_LOCKS_EXCLUDED(handler_mutex_);
  // The node's inputs are not ready but settled up to `timestamp`.
  void UpdateTaskTimestampBound(Timestamp timestamp)
      ABSL_LOCKS_EXCLUDED(handler_mutex_);

  void PropagateOutputPackets(Timestamp input_timestamp,
                              OutputStreamShardSet* output_shards);
  // Publishes `input_bound` plus the offset on streams that have an offset.
  void TryPropagateTimestampBound(Timestamp input_bound);

  // Sends the shards' remaining packets (when given) and closes every
  // stream.
  void Close(OutputStreamShardSet* output_shards);

 protected:
  enum PropagationState {
    kIdle = 0,
    kPropagatingPackets = 1,
    kPropagatingBound = 2,
    kPropagationPending = 3,
  };

  // Entered and left with `handler_mutex_` held, in state kIdle.
  virtual void PropagationLoop()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(handler_mutex_) = 0;

  OutputStreamManagerSet output_stream_managers_;
  CalculatorContextManager* const calculator_context_manager_;
  const kavemi::KavemiOptions options_;
  const bool calculator_run_in_parallel_;

  absl::Mutex handler_mutex_;
  std::set<Timestamp> completed_input_timestamps_
      ABSL_GUARDED_BY(handler_mutex_);
  Timestamp task_timestamp_bound_ ABSL_GUARDED_BY(handler_mutex_) =
      Timestamp::Unset();
  PropagationState propagation_state_ ABSL_GUARDED_BY(handler_mutex_) = kIdle;
};

using OutputStreamHandlerRegistry = GlobalFactoryRegistry<
    absl::StatusOr<std::unique_ptr<OutputStreamHandler>>,
    std::shared_ptr<tool::TagMap>, CalculatorContextManager*,
    const kavemi::KavemiOptions&, bool>;

}  // namespace orvanta

// Registers an output stream handler class at load under its name as
// written; the class is constructed from the registry's four arguments.
#define REGISTER_OUTPUT_STREAM_HANDLER(name)                                 \
  REGISTER_FACTORY_FUNCTION_QUALIFIED(                                       \
      ::orvanta::OutputStreamHandlerRegistry,                                \
      output_stream_handler_registration, name,                              \
      [](std::shared_ptr<::orvanta::tool::TagMap> tag_map,                   \
         ::orvanta::CalculatorContextManager* calculator_context_manager,    \
         const ::kavemi::KavemiOptions& options,                             \
         bool calculator_run_in_parallel)                                    \
          -> absl::StatusOr<std::unique_ptr<::orvanta::OutputStreamHandler>> { \
        return std::make_unique<name>(std::move(tag_map),                    \
                                      calculator_context_manager, options,   \
                                      calculator_run_in_parallel);           \
      })

#endif  // FRAMEWORK_OUTPUT_STREAM_HANDLER_H_
