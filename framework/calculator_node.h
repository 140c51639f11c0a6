#ifndef FRAMEWORK_CALCULATOR_NODE_H_
#define FRAMEWORK_CALCULATOR_NODE_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_context_manager.h"
#include "framework/calculator_state.h"
#include "framework/collection.h"
#include "framework/counter_factory.h"
#include "framework/deps/leaf_mutex.h"
#include "framework/input_side_packet_handler.h"
#include "framework/input_stream_handler.h"
#include "framework/input_stream_manager.h"
#include "framework/output_side_packet_impl.h"
#include "framework/output_stream_handler.h"
#include "framework/output_stream_manager.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "framework/profiler/graph_profiler.h"
#include "framework/timestamp.h"
#include "framework/validated_graph_config.h"

namespace orvanta {

namespace internal {
class SchedulerQueue;
}  // namespace internal

// One calculator (or side-packet generator) of a running graph: owns the
// calculator, its state, stream handlers, side packets and contexts, turns
// the calculator's results into node states and prefixes its errors with
// the node name. At most max_in_flight() invocations run at once, and only
// one thread at a time asks the input stream handler for new invocations.
//
// Initialize, PrepareForRun, CleanupAfterRun and the setters run on the
// thread driving the graph; OpenNode, ProcessNode, CloseNode and
// EndScheduling on executor threads; CheckIfBecameReady on any thread.
// `status_mutex_` is never held while a handler, callback or the calculator
// runs.
class CalculatorNode {
 public:
  enum NodeStatus {
    kStateUninitialized = 0,
    kStatePrepared = 1,
    kStateOpened = 2,
    kStateActive = 3,
    kStateClosed = 4,
  };

  CalculatorNode();
  CalculatorNode(const CalculatorNode&) = delete;
  CalculatorNode& operator=(const CalculatorNode&) = delete;
  ~CalculatorNode();

  // Once. The graph's flat arrays of streams and output side packets and
  // `validated_graph` are borrowed and must outlive the node.
  absl::Status Initialize(const ValidatedGraphConfig* validated_graph,
                          NodeTypeInfo::NodeRef node_ref,
                          InputStreamManager* input_stream_managers,
                          OutputStreamManager* output_stream_managers,
                          OutputSidePacketImpl* output_side_packets,
                          int* buffer_size_hint,
                          std::shared_ptr<ProfilingContext> profiling_context);

  // Before every run; the counter factory is borrowed for the run.
  absl::Status PrepareForRun(
      const std::map<std::string, Packet>& all_side_packets,
      const std::map<std::string, Packet>& service_packets,
      std::function<void()> ready_for_open_callback,
      std::function<void()> source_node_opened_callback,
      std::function<void(CalculatorContext*)> schedule_callback,
      std::function<void(absl::Status)> error_callback,
      CounterFactory* counter_factory) ABSL_LOCKS_EXCLUDED(status_mutex_);

  void SetQueueSizeCallbacks(
      InputStreamManager::QueueSizeCallback becomes_full_callback,
      InputStreamManager::QueueSizeCallback becomes_not_full_callback);
  void SetMaxInputStreamQueueSize(int max_queue_size);
  // Only before the node opens.
  void SetExecutor(const std::string& executor)
      ABSL_LOCKS_EXCLUDED(status_mutex_);

  bool ReadyForOpen() const ABSL_LOCKS_EXCLUDED(status_mutex_);
  // No input streams and at least one output stream.
  bool IsSource() const { return is_source_; }
  bool Active() const ABSL_LOCKS_EXCLUDED(status_mutex_);
  bool Closed() const ABSL_LOCKS_EXCLUDED(status_mutex_);
  const std::string& DebugName() const;
  // The index of the node within its kind; -1 before Initialize.
  int Id() const;
  // The filled contract of the node's calculator; only after Initialize.
  const CalculatorContract& Contract() const;
  // For the graph, between Initialize and the first run (it adds the GPU
  // service request of legacy GPU nodes).
  CalculatorContract& MutableContract();
  // The node's name, type and options; only after Initialize.
  const CalculatorState& GetCalculatorState() const;
  CalculatorContext* GetDefaultCalculatorContext() const {
    return calculator_context_manager_.GetDefaultCalculatorContext();
  }
  int source_layer() const { return source_layer_; }
  int max_in_flight() const { return max_in_flight_; }
  // Written only by the graph thread before the node opens.
  const std::string& Executor() const { return executor_; }
  const std::string& name() const { return name_; }
  internal::SchedulerQueue* GetSchedulerQueue() const {
    return scheduler_queue_;
  }
  void SetSchedulerQueue(internal::SchedulerQueue* queue) {
    scheduler_queue_ = queue;
  }

  absl::Status OpenNode() ABSL_LOCKS_EXCLUDED(status_mutex_);
  void NodeOpened() ABSL_LOCKS_EXCLUDED(status_mutex_);
  // Opened source node to active.
  void ActivateNode() ABSL_LOCKS_EXCLUDED(status_mutex_);

  // True when one more invocation may start; then counts it.
  bool TryToBeginScheduling() ABSL_LOCKS_EXCLUDED(status_mutex_);
  absl::Status ProcessNode(CalculatorContext* calculator_context);
  // One invocation ended; may run the scheduling loop on this thread.
  void EndScheduling() ABSL_LOCKS_EXCLUDED(status_mutex_);
  // Inputs may have become ready.
  void CheckIfBecameReady() ABSL_LOCKS_EXCLUDED(status_mutex_);
  Timestamp SourceProcessOrder(const CalculatorContext* cc) const;

  absl::Status CloseNode(const absl::Status& graph_status,
                         bool graph_run_ended)
      ABSL_LOCKS_EXCLUDED(status_mutex_);
  void CloseInputStreams() ABSL_LOCKS_EXCLUDED(status_mutex_);
  // `outputs` may be null.
  void CloseOutputStreams(OutputStreamShardSet* outputs)
      ABSL_LOCKS_EXCLUDED(status_mutex_);

  void CleanupAfterRun(const absl::Status& graph_status)
      ABSL_LOCKS_EXCLUDED(status_mutex_);

 private:
  enum SchedulingState {
    kIdle = 0,
    kScheduling = 1,
    kSchedulingPending = 2,
  };

  absl::Status InitializeOutputSidePackets(
      const PacketTypeSet& output_side_packet_types,
      OutputSidePacketImpl* output_side_packets);
  absl::Status InitializeInputSidePackets(
      OutputSidePacketImpl* output_side_packets);
  absl::Status InitializeOutputStreamHandler(
      const kavemi::OutputStreamHandlerConfig& handler_config,
      const PacketTypeSet& output_stream_types);
  absl::Status InitializeOutputStreams(
      OutputStreamManager* output_stream_managers);
  absl::Status InitializeInputStreamHandler(
      const kavemi::InputStreamHandlerConfig& handler_config,
      const PacketTypeSet& input_stream_types);
  absl::Status InitializeInputStreams(
      InputStreamManager* input_stream_managers,
      OutputStreamManager* output_stream_managers);
  absl::Status ConnectShardsToStreams(CalculatorContext* calculator_context);
  bool OutputsAreConstant(CalculatorContext* cc);
  // `allowance` and the scheduling state were taken under the lock by the
  // caller, with the node open.
  void SchedulingLoop(int allowance) ABSL_LOCKS_EXCLUDED(status_mutex_);
  void InputStreamHeadersReady() ABSL_LOCKS_EXCLUDED(status_mutex_);
  void InputSidePacketsReady() ABSL_LOCKS_EXCLUDED(status_mutex_);
  // Builds this run's input side packet types without the optional ones
  // that nobody provides.
  absl::Status BuildInputSidePacketTypes(
      const std::map<std::string, Packet>& all_side_packets);
  // Calls `method` of the calculator with `cc` as the thread's current
  // context, inside the profiler's scope for `event_type` (OPEN, PROCESS or
  // CLOSE).
  absl::Status CallCalculator(
      absl::Status (CalculatorBase::*method)(CalculatorContext*),
      TraceEvent::EventType event_type, CalculatorContext* cc);

  std::unique_ptr<CalculatorBase> calculator_;
  std::unique_ptr<CalculatorState> calculator_state_;
  std::string name_;
  std::string executor_;
  int source_layer_ = 0;
  NodeStatus status_ ABSL_GUARDED_BY(status_mutex_) = kStateUninitialized;
  int max_in_flight_ = 1;
  // No input streams but outputs; set once the stream handlers exist.
  bool is_source_ = false;
  // Raised by TryToBeginScheduling without the lock, for every item queued;
  // lowered and read under it.
  std::atomic<int> current_in_flight_{0};
  SchedulingState scheduling_state_ ABSL_GUARDED_BY(status_mutex_) = kIdle;
  std::function<void()> ready_for_open_callback_;
  std::function<void()> source_node_opened_callback_;
  bool input_stream_headers_ready_called_ ABSL_GUARDED_BY(status_mutex_) =
      false;
  bool input_side_packets_ready_called_ ABSL_GUARDED_BY(status_mutex_) =
      false;
  bool input_stream_headers_ready_ ABSL_GUARDED_BY(status_mutex_) = false;
  bool input_side_packets_ready_ ABSL_GUARDED_BY(status_mutex_) = false;
  CalculatorContextManager calculator_context_manager_;
  std::shared_ptr<ProfilingContext> profiling_context_;
  mutable LeafMutex status_mutex_;
  std::unique_ptr<PacketTypeSet> input_side_packet_types_;
  InputSidePacketHandler input_side_packet_handler_;
  std::unique_ptr<OutputSidePacketSet> output_side_packets_;
  std::unique_ptr<InputStreamHandler> input_stream_handler_;
  std::unique_ptr<OutputStreamHandler> output_stream_handler_;
  bool needs_to_close_ = false;
  internal::SchedulerQueue* scheduler_queue_ = nullptr;
  const ValidatedGraphConfig* validated_graph_ = nullptr;
  const NodeTypeInfo* node_type_info_ = nullptr;
  // The node's slice of the graph's flat arrays; borrowed.
  InputStreamManager* input_stream_managers_ = nullptr;
  OutputStreamManager* output_stream_managers_ = nullptr;
};

}  // namespace orvanta

#endif  // FRAMEWORK_CALCULATOR_NODE_H_
