#ifndef FRAMEWORK_CALCULATOR_GRAPH_H_
#define FRAMEWORK_CALCULATOR_GRAPH_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_node.h"
#include "framework/counter_factory.h"
#include "framework/executor.h"
#include "framework/graph_output_stream.h"
#include "framework/graph_service.h"
#include "framework/graph_service_manager.h"
#include "framework/input_stream_manager.h"
#include "framework/output_side_packet_impl.h"
#include "framework/output_stream_manager.h"
#include "framework/output_stream_shard.h"
#include "framework/packet.h"
#include "framework/packet_generator_graph.h"
#include "framework/packet_type.h"
#include "framework/profiler/graph_profiler.h"
#include "framework/scheduler.h"
#include "framework/thread_pool_executor.pb.h"
#include "framework/validated_graph_config.h"

namespace orvanta {

class GpuResources;
struct GpuSharedData;

// One dataflow graph as the host drives it: construct, set services,
// Initialize, ObserveOutputStream, StartRun, feed with
// AddPacketToInputStream, WaitUntilIdle, CloseAllPacketSources and
// WaitUntilDone; then it may run again.
//
// Errors of a run are recorded from any thread and returned combined by the
// next feeding or waiting call. Building and starting run on the host's
// thread; feeding may come from several host threads, one per stream.
// Lock order: the full-input-streams mutex before the scheduler's lock
// before the error mutex. No lock is held while calculators or callbacks
// run.
class CalculatorGraph : public internal::SchedulerGraph {
 public:
  CalculatorGraph();
  CalculatorGraph(const CalculatorGraph&) = delete;
  CalculatorGraph& operator=(const CalculatorGraph&) = delete;
  // Cancels a run in progress and waits for its end.
  ~CalculatorGraph() override;

  // Once per graph; a graph whose initialisation failed past validation
  // refuses another.
  absl::Status Initialize(kavemi::CalculatorGraphConfig config);
  absl::Status Initialize(kavemi::CalculatorGraphConfig config,
                          const std::map<std::string, Packet>& side_packets);
  absl::Status Initialize(std::unique_ptr<ValidatedGraphConfig> validated_graph,
                          const std::map<std::string, Packet>& side_packets);

  // The graph's profiler; lives as long as the graph.
  ProfilingContext* profiler() const { return profiler_.get(); }

  // Between Initialize and StartRun (or between runs). The callback runs
  // on the thread that produced the packet, one packet at a time, in
  // timestamp order; a failing callback ends the run with its error. With
  // `observe_timestamp_bounds`, bound advances arrive as empty packets.
  absl::Status ObserveOutputStream(
      const std::string& stream_name,
      std::function<absl::Status(const Packet&)> packet_callback,
      bool observe_timestamp_bounds = false);

  // Before Initialize (services seen by subgraph expansion) or between
  // runs. Always OK.
  absl::Status SetServicePacket(const GraphServiceBase& service,
                                Packet packet);
  // Before StartRun; only once.
  absl::Status SetGpuResources(std::shared_ptr<GpuResources> resources);

  // A whole run of a graph without graph input streams.
  virtual absl::Status Run(
      const std::map<std::string, Packet>& extra_side_packets);
  absl::Status Run() { return Run({}); }
  // Starts a run; `stream_headers` by graph input stream name.
  absl::Status StartRun(
      const std::map<std::string, Packet>& extra_side_packets,
      const std::map<std::string, Packet>& stream_headers = {});

  // Blocks while a consumer of the stream is at its queue limit. Returns
  // the run's errors, prefixed "Graph has errors: ", once there are any.
  // Not from two threads for one stream, nor during CloseAllPacketSources.
  absl::Status AddPacketToInputStream(absl::string_view stream_name,
                                      const Packet& packet);
  // Until no node can run; the run's errors so far.
  absl::Status WaitUntilIdle();
  // Until the run ended; then cleans up so that the graph can run again.
  absl::Status WaitUntilDone();
  // Closes every graph input stream and stops the source nodes.
  absl::Status CloseAllPacketSources();

  // Any thread, during a run.
  void RecordError(const absl::Status& error) override
      ABSL_LOCKS_EXCLUDED(error_mutex_);
  // Whether the current run has errors; `error_status` receives them
  // combined, with "CalculatorGraph::Run() failed: " or `error_prefix`.
  bool GetCombinedErrors(absl::Status* error_status)
      ABSL_LOCKS_EXCLUDED(error_mutex_);
  bool GetCombinedErrors(const std::string& error_prefix,
                         absl::Status* error_status)
      ABSL_LOCKS_EXCLUDED(error_mutex_);
  bool HasError() const { return has_error_.load(); }

  // The graph's counters, named "<node name>-<counter>"; they live as long
  // as the graph.
  CounterFactory* GetCounterFactory() { return counter_factory_.get(); }

  // Scheduler side; executor threads.
  bool IsNodeThrottled(int node_id) override
      ABSL_LOCKS_EXCLUDED(full_input_streams_mutex_);
  bool UnthrottleSources() override
      ABSL_LOCKS_EXCLUDED(full_input_streams_mutex_);
  int NumGraphInputStreams() const override {
    return static_cast<int>(graph_input_streams_.size());
  }
  int NumClosedGraphInputStreams() const override {
    return num_closed_graph_input_streams_.load();
  }

 private:
  // The graph's end of one graph input stream: writes through the
  // stream's output manager with a shard of its own.
  class GraphInputStream {
   public:
    // `manager` is borrowed.
    explicit GraphInputStream(OutputStreamManager* manager);
    void PrepareForRun(std::function<void(absl::Status)> error_callback);
    // Propagates the header and fixes it for the run.
    void SetHeader(const Packet& header);
    // Refuses a packet below the stream's bound: a consumer that already
    // closed would drop it without a word.
    void AddPacket(const Packet& packet);
    void PropagateUpdates();
    void Close();
    OutputStreamManager* GetManager() { return manager_; }

   private:
    OutputStreamManager* manager_;
    OutputStreamShard shard_;
  };

  enum class GraphRunState { PRE_RUN, POST_RUN };

  absl::Status InitializeExecutors();
  absl::Status InitializeDefaultExecutor(
      const kavemi::ThreadPoolExecutorOptions* default_executor_options,
      bool use_application_thread);
  absl::Status CreateDefaultThreadPool(
      const kavemi::ThreadPoolExecutorOptions* default_executor_options,
      int num_threads);
  absl::Status SetExecutorInternal(const std::string& name,
                                   std::shared_ptr<Executor> executor);
  absl::Status InitializePacketGeneratorGraph(
      const std::map<std::string, Packet>& side_packets);
  absl::Status InitializeStreams();
  absl::Status InitializeCalculatorNodes();
  // Appends an initialised node (also when it fails, for the error).
  absl::Status AddNode(NodeTypeInfo::NodeRef node_ref, int* buffer_size_hint);
  absl::Status InitializePacketGeneratorNodes(
      const std::vector<int>& non_scheduled_generators);

  absl::Status PrepareForRun(
      const std::map<std::string, Packet>& extra_side_packets,
      const std::map<std::string, Packet>& stream_headers);
  absl::Status PrepareServices();
  absl::Status FinishRun();
  void CleanupAfterRun(absl::Status* status);
  void ScheduleAllOpenableNodes();
  std::string ListSourceNodes() const;
  std::string GetParentNodeDebugName(InputStreamManager* stream) const;
  void CallStatusHandlers(GraphRunState graph_run_state,
                          const absl::Status& status);
  // Returns once the (virtual) node is no longer throttled, the graph has
  // an error, or a short while has passed; never sleeps.
  void WaitBrieflyWhileThrottled(int node_id)
      ABSL_LOCKS_EXCLUDED(full_input_streams_mutex_);
  // Queue-size callback of every input stream.
  void UpdateThrottledNodes(InputStreamManager* stream, bool* stream_was_full)
      ABSL_LOCKS_EXCLUDED(full_input_streams_mutex_);

  // GPU set-up steps of run preparation; the GPU layer provides them.
  absl::Status MaybeSetUpGpuServiceFromLegacySidePacket(Packet legacy_sp);
  absl::Status PrepareGpu();
  std::map<std::string, Packet> MaybeCreateLegacyGpuSidePacket(
      Packet legacy_side_packet);

  // Sole owner; a shared pointer so that this header needs no GPU types.
  std::shared_ptr<GpuSharedData> legacy_gpu_shared_;
  bool initialized_ = false;
  PacketType any_packet_type_;
  std::unique_ptr<ValidatedGraphConfig> validated_graph_;
  PacketGeneratorGraph packet_generator_graph_;
  bool has_sources_ = false;
  std::unique_ptr<InputStreamManager[]> input_stream_managers_;
  std::unique_ptr<OutputStreamManager[]> output_stream_managers_;
  std::unique_ptr<OutputSidePacketImpl[]> output_side_packets_;
  // Calculators first (index = calculator index), then generator nodes.
  std::vector<std::unique_ptr<CalculatorNode>> nodes_;
  bool packet_generator_nodes_added_ = false;
  std::vector<std::shared_ptr<internal::GraphOutputStream>>
      graph_output_streams_;
  int max_queue_size_ = -1;
  // One set per calculator, then one per graph input stream, each holding
  // the full input streams downstream of that (virtual) node. Empty outside
  // a prepared run.
  std::vector<absl::flat_hash_set<InputStreamManager*>> full_input_streams_
      ABSL_GUARDED_BY(full_input_streams_mutex_);
  // How many of those sets are not empty, and for each (virtual) node
  // whether its set is; written under the mutex, read without it, so that
  // asking whether a node is throttled, before every invocation, takes no
  // graph-wide lock. Sized once, in the first prepared run.
  std::atomic<int> num_throttled_nodes_{0};
  std::vector<std::atomic<bool>> node_throttled_;
  absl::flat_hash_map<InputStreamManager*, int> stream_to_index_;
  absl::flat_hash_map<std::string, std::unique_ptr<GraphInputStream>>
      graph_input_streams_;
  absl::flat_hash_map<std::string, int> graph_input_stream_node_ids_;
  std::unique_ptr<CounterFactory> counter_factory_;
  // The default executor has the empty name.
  std::map<std::string, std::shared_ptr<Executor>> executors_;
  std::map<std::string, Packet> current_run_side_packets_;
  GraphServiceManager service_manager_;
  std::vector<absl::Status> errors_ ABSL_GUARDED_BY(error_mutex_);
  bool use_application_thread_ = false;
  absl::Mutex error_mutex_;
  // True exactly while `errors_` is non-empty; read without the mutex.
  std::atomic<bool> has_error_{false};
  absl::Mutex full_input_streams_mutex_;
  std::atomic<int32_t> num_closed_graph_input_streams_{0};
  std::shared_ptr<ProfilingContext> profiler_;
  internal::Scheduler scheduler_;
};

// Run on every node right after its initialisation: a node reading the
// legacy "GPU_SHARED" side packet also requests the GPU service.
void MaybeFixupLegacyGpuNodeContract(CalculatorNode& node);

}  // namespace orvanta

#endif  // FRAMEWORK_CALCULATOR_GRAPH_H_
