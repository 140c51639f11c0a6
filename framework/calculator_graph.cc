/*
 * Builds and runs a dataflow graph of calculator nodes. Initialize, allowed once per graph,
 * validates the config and then creates executors, the side packet generator graph, stream
 * managers and nodes, in that order. Each run is StartRun (PrepareForRun, then the scheduler
 * starts) followed by WaitUntilDone (FinishRun, then CleanupAfterRun); host threads feed graph
 * input streams through AddPacketToInputStream in between. Errors from any thread go through
 * RecordError under error_mutex_ and are combined into one status. Back pressure lives in
 * full_input_streams_ and node_throttled_ under full_input_streams_mutex_, and an empty
 * full_input_streams_ means no run is prepared.
 */
#include "framework/calculator_graph.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/substitute.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/delegating_executor.h"
#include "framework/deps/cpu_util.h"
#include "framework/profiler/trace_event.h"
#include "framework/thread_pool_executor.h"
#include "framework/tool/status_util.h"
#include "framework/tool/tag_map.h"
#include "gpu/gpu_shared_data.h"
#include "util/task/status_builder.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Prefix of the combined status when a run fails to prepare, go idle or finish.
constexpr char kRunFailedPrefix[] = "CalculatorGraph::Run() failed: ";
// Prefix used instead when errors are reported to a host call made during a run, such as adding a
// packet.
constexpr char kGraphHasErrorsPrefix[] = "Graph has errors: ";
// The run is ending once an error is recorded; errors beyond this many are
// logged, not kept.
constexpr size_t kMaxKeptErrors = 1000;

}  // namespace

// The shard gets the manager's spec, so packets added here are checked against that spec.
CalculatorGraph::GraphInputStream::GraphInputStream(
    OutputStreamManager* manager)
    : manager_(manager) {
  shard_.SetSpec(manager_->Spec());
}

// error_callback is how a packet rejected on this stream reaches the graph's RecordError.
void CalculatorGraph::GraphInputStream::PrepareForRun(
    std::function<void(absl::Status)> error_callback) {
  manager_->PrepareForRun(std::move(error_callback));
  // Each run starts a fresh stream: timestamps may start over.
  manager_->ResetShard(&shard_);
}

// Called once per run by PrepareForRun, with an empty packet when the host gave no header for this
// stream.
void CalculatorGraph::GraphInputStream::SetHeader(const Packet& header) {
  shard_.SetHeader(header);
  manager_->PropagateHeader();
  manager_->LockIntroData();
}

void CalculatorGraph::GraphInputStream::AddPacket(const Packet& packet) {
  const Timestamp timestamp = packet.Timestamp();
  // Only non-empty packets with a timestamp allowed in a stream are compared: if the bound is
  // Timestamp(6), a packet at 5 is refused, and the error goes through the spec's callback, so the
  // caller finds it through has_error_ rather than a return value.
  if (!packet.IsEmpty() && timestamp.IsAllowedInStream() &&
      timestamp < shard_.NextTimestampBound()) {
    manager_->Spec()->TriggerErrorCallback(
        util::InvalidArgumentErrorBuilder(ABSL_LOC)
        << "Packet timestamp mismatch on graph input stream \""
        << manager_->Name() << "\". Current minimum expected timestamp is "
        << shard_.NextTimestampBound().DebugString() << " but received "
        << timestamp.DebugString() << ".");
    return;
  }
  shard_.AddPacket(packet);
}

// Sends what the shard holds, with its current bound, to the streams that mirror this output.
void CalculatorGraph::GraphInputStream::PropagateUpdates() {
  manager_->PropagateUpdatesToMirrors(shard_.NextTimestampBound(), &shard_);
}

void CalculatorGraph::GraphInputStream::Close() {
  // Packets still in the shard go out with the final bound.
  if (shard_.LastAddedPacketTimestamp() != Timestamp::Unset()) {
    manager_->PropagateUpdatesToMirrors(Timestamp::Done(), &shard_);
  }
  manager_->Close();
}

// Each graph owns its counter factory and profiler; the scheduler is given this graph.
CalculatorGraph::CalculatorGraph()
    : counter_factory_(std::make_unique<BasicCounterFactory>()),
      profiler_(std::make_shared<ProfilingContext>()),
      scheduler_(this) {}

CalculatorGraph::~CalculatorGraph() {
  // The profiler is stopped before the scheduler is cancelled, and a failure is only logged since
  // a destructor cannot return it.
  absl::Status status = profiler_->Stop();
  if (!status.ok()) {
    LOG(ERROR) << "During graph destruction: " << status;
  }
  // Cancelling and waiting are needed only if the scheduler ever left its initial state.
  if (scheduler_.GetState() != internal::Scheduler::STATE_NOT_STARTED) {
    scheduler_.Cancel();
    scheduler_.WaitUntilDone().IgnoreError();
  }
  // The executors' threads run the scheduler's queues: join them while the
  // queues still exist.
  executors_.clear();
}

absl::Status CalculatorGraph::Initialize(kavemi::CalculatorGraphConfig config) {
  return Initialize(std::move(config), {});
}

absl::Status CalculatorGraph::Initialize(
    kavemi::CalculatorGraphConfig config,
    const std::map<std::string, Packet>& side_packets) {
  auto validated_graph = std::make_unique<ValidatedGraphConfig>();
  RETURN_IF_ERROR(validated_graph->Initialize(std::move(config),
                                              /*graph_registry=*/nullptr,
                                              /*graph_options=*/nullptr,
                                              &service_manager_));
  return Initialize(std::move(validated_graph), side_packets);
}

absl::Status CalculatorGraph::Initialize(
    std::unique_ptr<ValidatedGraphConfig> validated_graph,
    const std::map<std::string, Packet>& side_packets) {
  // Initialize either succeeds once or leaves validated_graph_ set, and both checks then refuse
  // any later call.
  RET_CHECK(!initialized_).DisableLogging()
      << "CalculatorGraph can be initialized only once.";
  // A failed initialisation leaves the graph partly built, with pointers
  // into what a new one would replace.
  RET_CHECK(validated_graph_ == nullptr).DisableLogging()
      << "CalculatorGraph failed to initialize before; create a new graph.";
  RET_CHECK(validated_graph != nullptr).DisableLogging()
      << "validated_graph is null.";
  RET_CHECK(validated_graph->Initialized()).DisableLogging()
      << "validated_graph is not initialized.";
  validated_graph_ = std::move(validated_graph);

  // The order matters: the generator graph needs the default executor, and nodes need the stream
  // managers and output side packets to exist.
  RETURN_IF_ERROR(InitializeExecutors());
  RETURN_IF_ERROR(InitializePacketGeneratorGraph(side_packets));
  RETURN_IF_ERROR(InitializeStreams());
  RETURN_IF_ERROR(InitializeCalculatorNodes());
  RETURN_IF_ERROR(profiler_->Initialize(*validated_graph_));
  initialized_ = true;
  return absl::OkStatus();
}

absl::Status CalculatorGraph::InitializeExecutors() {
  const kavemi::ThreadPoolExecutorOptions* default_executor_options = nullptr;
  bool use_application_thread = false;
  // An unnamed entry with type "ApplicationThreadExecutor" selects the host's thread, and an
  // unnamed untyped entry only supplies thread pool options; every other entry, named or not, is
  // created through the registry.
  for (const kavemi::ExecutorConfig& executor_config :
       validated_graph_->Config().executor()) {
    if (executor_config.name().empty()) {
      if (executor_config.type() == "ApplicationThreadExecutor") {
        use_application_thread = true;
        continue;
      }
      if (executor_config.type().empty()) {
        default_executor_options = &executor_config.options().GetExtension(
            kavemi::ThreadPoolExecutorOptions::ext);
        continue;
      }
    } else if (executor_config.type().empty()) {
      return util::InvalidArgumentErrorBuilder(ABSL_LOC)
             << "ExecutorConfig for \"" << executor_config.name()
             << "\" does not have a \"type\" field. The executor \""
             << executor_config.name()
             << "\" must be provided to the graph with a "
                "CalculatorGraph::SetExecutor() call.";
    }
    ASSIGN_OR_RETURN(Executor * executor,
                     ExecutorRegistry::functions()->Invoke(
                         validated_graph_->Package(), executor_config.type(),
                         executor_config.options()));
    // The registry returns a raw pointer, and ownership is taken here.
    std::shared_ptr<Executor> shared_executor(executor);
    // A second entry with a name already present is dropped by SetExecutorInternal, and this
    // shared pointer then destroys it.
    CHECK_OK(SetExecutorInternal(executor_config.name(), shared_executor));
  }
  // A registry-created unnamed executor takes precedence over the application thread and over the
  // thread pool options.
  if (executors_.count("") != 0) return absl::OkStatus();
  RETURN_IF_ERROR(
      InitializeDefaultExecutor(default_executor_options, use_application_thread));
  return absl::OkStatus();
}

absl::Status CalculatorGraph::InitializeDefaultExecutor(
    const kavemi::ThreadPoolExecutorOptions* default_executor_options,
    bool use_application_thread) {
  if (use_application_thread) {
    use_application_thread_ = true;
    auto executor = std::make_shared<internal::DelegatingExecutor>(
        [this](std::function<void()> task) {
          scheduler_.AddApplicationThreadTask(std::move(task));
        });
    CHECK_OK(SetExecutorInternal("", std::move(executor)));
    VLOG(1) << "Using default executor and application thread.";
    return absl::OkStatus();
  }
  int num_threads;
  // 0 and -1 mean automatic: the larger of the node count, the generator count and 1, capped at
  // the CPU cores; with 3 nodes, 5 generators and 4 cores that gives min(4, 5) = 4.
  if (default_executor_options != nullptr &&
      default_executor_options->num_threads() != 0 &&
      default_executor_options->num_threads() != -1) {
    num_threads = default_executor_options->num_threads();
  } else {
    const kavemi::CalculatorGraphConfig& config = validated_graph_->Config();
    const int num_generators =
        static_cast<int>(validated_graph_->GeneratorInfos().size());
    num_threads =
        std::min(NumCPUCores(),
                 std::max({config.node_size(), num_generators, 1}));
  }
  RETURN_IF_ERROR(CreateDefaultThreadPool(default_executor_options, num_threads));
  VLOG(1) << "Using default executor with num_threads: " << num_threads;
  return absl::OkStatus();
}

absl::Status CalculatorGraph::CreateDefaultThreadPool(
    const kavemi::ThreadPoolExecutorOptions* default_executor_options,
    int num_threads) {
  // The configured options are copied first, and the thread count chosen above then overwrites
  // theirs.
  kavemi::KavemiOptions extendable_options;
  kavemi::ThreadPoolExecutorOptions* options =
      extendable_options.MutableExtension(
          kavemi::ThreadPoolExecutorOptions::ext);
  if (default_executor_options != nullptr) {
    options->CopyFrom(*default_executor_options);
  }
  options->set_num_threads(num_threads);
  ASSIGN_OR_RETURN(Executor * executor,
                   ThreadPoolExecutor::Create(extendable_options));
  return SetExecutorInternal("", std::shared_ptr<Executor>(executor));
}

absl::Status CalculatorGraph::SetExecutorInternal(
    const std::string& name, std::shared_ptr<Executor> executor) {
  // Run preparation registers the GPU executors again on every run.
  if (executors_.count(name) != 0) return absl::OkStatus();
  if (name.empty()) {
    // The scheduler gets a raw pointer, while executors_ keeps ownership until the destructor
    // clears it.
    scheduler_.SetExecutor(executor.get());
  } else {
    RETURN_IF_ERROR(scheduler_.SetNonDefaultExecutor(name, executor.get()));
  }
  executors_.emplace(name, std::move(executor));
  return absl::OkStatus();
}

absl::Status CalculatorGraph::InitializePacketGeneratorGraph(
    const std::map<std::string, Packet>& side_packets) {
  const std::vector<EdgeInfo>& infos = validated_graph_->OutputSidePacketInfos();
  // One output side packet per edge, in the validated graph's edge order, which node
  // initialisation indexes into.
  output_side_packets_ = std::make_unique<OutputSidePacketImpl[]>(infos.size());
  for (size_t i = 0; i < infos.size(); ++i) {
    RETURN_IF_ERROR(
        output_side_packets_[i].Initialize(infos[i].name, infos[i].packet_type));
  }
  Executor* default_executor = nullptr;
  // With the application thread there is no thread pool, and the generator graph gets a null
  // executor.
  if (!use_application_thread_) {
    auto iter = executors_.find("");
    CHECK(iter != executors_.end());
    default_executor = iter->second.get();
  }
  return packet_generator_graph_.Initialize(validated_graph_.get(),
                                            default_executor, side_packets);
}

absl::Status CalculatorGraph::InitializeStreams() {
  // The type observers are given, so an observer accepts packets of any type.
  any_packet_type_.SetAny();

  const std::vector<EdgeInfo>& input_infos = validated_graph_->InputStreamInfos();
  input_stream_managers_ =
      std::make_unique<InputStreamManager[]>(input_infos.size());
  for (size_t i = 0; i < input_infos.size(); ++i) {
    const EdgeInfo& edge = input_infos[i];
    RETURN_IF_ERROR(input_stream_managers_[i].Initialize(
        edge.name, edge.packet_type, edge.back_edge));
    // Maps a manager back to its edge index so GetParentNodeDebugName can find the node that owns
    // the stream.
    stream_to_index_[&input_stream_managers_[i]] = static_cast<int>(i);
  }

  const std::vector<EdgeInfo>& output_infos =
      validated_graph_->OutputStreamInfos();
  output_stream_managers_ =
      std::make_unique<OutputStreamManager[]>(output_infos.size());
  for (size_t i = 0; i < output_infos.size(); ++i) {
    RETURN_IF_ERROR(output_stream_managers_[i].Initialize(
        output_infos[i].name, output_infos[i].packet_type));
  }

  // Each graph input stream writes into the output stream manager of the same name and gets an id
  // after all calculators: with 3 calculators the first name is 3 and the next 4; these ids index
  // the throttling state.
  ASSIGN_OR_RETURN(std::shared_ptr<tool::TagMap> input_tag_map,
                   tool::TagMap::Create(validated_graph_->Config().input_stream()));
  const int num_calculators =
      static_cast<int>(validated_graph_->CalculatorInfos().size());
  int k = 0;
  for (const std::string& name : input_tag_map->Names()) {
    const int output_index = validated_graph_->OutputStreamIndex(name);
    RET_CHECK_GE(output_index, 0) << "graph input stream \"" << name << "\"";
    graph_input_streams_[name] = std::make_unique<GraphInputStream>(
        &output_stream_managers_[output_index]);
    graph_input_stream_node_ids_[name] = num_calculators + k;
    ++k;
  }
  return absl::OkStatus();
}

absl::Status CalculatorGraph::AddNode(NodeTypeInfo::NodeRef node_ref,
                                      int* buffer_size_hint) {
  nodes_.push_back(std::make_unique<CalculatorNode>());
  CalculatorNode* node = nodes_.back().get();
  RETURN_IF_ERROR(node->Initialize(
      validated_graph_.get(), node_ref, input_stream_managers_.get(),
      output_stream_managers_.get(), output_side_packets_.get(),
      buffer_size_hint, profiler_));
  MaybeFixupLegacyGpuNodeContract(*node);
  return absl::OkStatus();
}

absl::Status CalculatorGraph::InitializeCalculatorNodes() {
  // 0 means 100, and a node's buffer_size_hint above the current value raises it: a configured 0
  // with a hint of 250 gives 250, and -1, which turns throttling off, is kept only while no hint
  // is positive.
  const int configured = validated_graph_->Config().max_queue_size();
  max_queue_size_ = configured == 0 ? 100 : configured;

  // Every node is tried so that one combined status lists each node that failed.
  std::vector<absl::Status> errors;
  const int num_calculators =
      static_cast<int>(validated_graph_->CalculatorInfos().size());
  for (int i = 0; i < num_calculators; ++i) {
    int buffer_size_hint = 0;
    const absl::Status status = AddNode(
        NodeTypeInfo::NodeRef(NodeTypeInfo::NodeType::CALCULATOR, i),
        &buffer_size_hint);
    if (!status.ok()) {
      errors.push_back(status);
    } else if (buffer_size_hint > 0) {
      max_queue_size_ = std::max(max_queue_size_, buffer_size_hint);
    }
  }
  if (!errors.empty()) {
    return tool::CombinedStatus(
        "CalculatorGraph::InitializeCalculatorNodes failed: ", errors);
  }
  VLOG(2) << "Maximum input stream queue size based on graph config: "
          << max_queue_size_;
  return absl::OkStatus();
}

absl::Status CalculatorGraph::InitializePacketGeneratorNodes(
    const std::vector<int>& non_scheduled_generators) {
  // Generator nodes are added on the first run that gets this far; later runs reuse them whatever
  // list they pass.
  if (packet_generator_nodes_added_) return absl::OkStatus();
  const size_t first_generator_node = nodes_.size();
  std::vector<absl::Status> errors;
  for (int index : non_scheduled_generators) {
    int buffer_size_hint = 0;
    const absl::Status status = AddNode(
        NodeTypeInfo::NodeRef(NodeTypeInfo::NodeType::PACKET_GENERATOR, index),
        &buffer_size_hint);
    if (!status.ok()) errors.push_back(status);
  }
  if (!errors.empty()) {
    // Half-initialised nodes must not take part in a later run.
    nodes_.resize(first_generator_node);
    return tool::CombinedStatus(
        "CalculatorGraph::InitializePacketGeneratorNodes failed: ", errors);
  }
  packet_generator_nodes_added_ = true;
  return absl::OkStatus();
}

absl::Status CalculatorGraph::ObserveOutputStream(
    const std::string& stream_name,
    std::function<absl::Status(const Packet&)> packet_callback,
    bool observe_timestamp_bounds) {
  // Observers can only be added between runs; a non-empty full_input_streams_ means a run is
  // prepared.
  RET_CHECK(initialized_).DisableLogging()
      << "CalculatorGraph is not initialized.";
  {
    // Run preparation wired up the observers; the list must stay as it is.
    absl::MutexLock lock(&full_input_streams_mutex_);
    if (!full_input_streams_.empty()) {
      return absl::FailedPreconditionError(
          "CalculatorGraph::ObserveOutputStream() is called while a run is "
          "in progress");
    }
  }
  const int output_stream_index =
      validated_graph_->OutputStreamIndex(stream_name);
  if (output_stream_index < 0) {
    return absl::NotFoundError(
        absl::StrCat("Unable to attach observer to output stream \"",
                     stream_name, "\" because it doesn't exist."));
  }
  // The observer reads through the observed stream's manager, and the callback runs each time the
  // stream notifies it.
  auto observer = std::make_shared<internal::OutputStreamObserver>();
  RETURN_IF_ERROR(observer->Initialize(
      stream_name, &any_packet_type_, std::move(packet_callback),
      &output_stream_managers_[output_stream_index], observe_timestamp_bounds));
  graph_output_streams_.push_back(std::move(observer));
  return absl::OkStatus();
}

absl::Status CalculatorGraph::SetServicePacket(const GraphServiceBase& service,
                                               Packet packet) {
  return service_manager_.SetServicePacket(service, std::move(packet));
}

absl::Status CalculatorGraph::Run(
    const std::map<std::string, Packet>& extra_side_packets) {
  // Run waits for the end before returning, so a graph with input streams could not be fed or
  // closed from the same call.
  RET_CHECK(graph_input_streams_.empty()).DisableLogging()
      << "When using graph input streams, call StartRun() instead of Run() so "
         "that AddPacketToInputStream() and CloseInputStream() can be called.";
  RETURN_IF_ERROR(StartRun(extra_side_packets, {}));
  return WaitUntilDone();
}

absl::Status CalculatorGraph::StartRun(
    const std::map<std::string, Packet>& extra_side_packets,
    const std::map<std::string, Packet>& stream_headers) {
  RET_CHECK(initialized_).DisableLogging()
      << "CalculatorGraph is not initialized.";
  {
    // A second start would reset the scheduler under running nodes.
    absl::MutexLock lock(&full_input_streams_mutex_);
    if (!full_input_streams_.empty()) {
      return absl::FailedPreconditionError(
          "CalculatorGraph::StartRun() is called while a run is in progress; "
          "call WaitUntilDone() first");
    }
  }
  RETURN_IF_ERROR(PrepareForRun(extra_side_packets, stream_headers));
  // The default executor always exists after a successful Initialize, so at("") finds it.
  const absl::Status status = profiler_->Start(executors_.at("").get());
  if (!status.ok()) {
    // The run never starts: leave the graph ready for the next StartRun.
    absl::Status cleanup_status = status;
    CleanupAfterRun(&cleanup_status);
    return status;
  }
  scheduler_.Start();
  return absl::OkStatus();
}

absl::Status CalculatorGraph::PrepareForRun(
    const std::map<std::string, Packet>& extra_side_packets,
    const std::map<std::string, Packet>& stream_headers) {
  if (VLOG_IS_ON(1)) {
    for (const auto& [name, packet] : extra_side_packets) {
      VLOG(1) << "Adding extra_side_packet with name: " << name;
    }
  }
  {
    // Errors are per run; a new run starts with none.
    absl::MutexLock lock(&error_mutex_);
    errors_.clear();
    has_error_ = false;
  }
  num_closed_graph_input_streams_ = 0;

  Packet legacy_sp;
  if (auto iter = extra_side_packets.find(kGpuSharedSidePacketName);
      iter != extra_side_packets.end()) {
    legacy_sp = iter->second;
  }
  RETURN_IF_ERROR(MaybeSetUpGpuServiceFromLegacySidePacket(legacy_sp));
  RETURN_IF_ERROR(PrepareServices());
  RETURN_IF_ERROR(PrepareGpu());
  // std::map::insert skips keys already present, so for a name in both maps the GPU packet built
  // here wins over the host's.
  std::map<std::string, Packet> additional_side_packets =
      MaybeCreateLegacyGpuSidePacket(legacy_sp);
  const std::map<std::string, Packet>* input_side_packets = &extra_side_packets;
  if (!additional_side_packets.empty()) {
    additional_side_packets.insert(extra_side_packets.begin(),
                                   extra_side_packets.end());
    input_side_packets = &additional_side_packets;
  }

  current_run_side_packets_.clear();
  std::vector<int> non_scheduled_generators;
  // The generators fill current_run_side_packets_ and list the generators that must instead run as
  // nodes in this graph.
  const absl::Status generator_status = packet_generator_graph_.RunGraphSetup(
      *input_side_packets, &current_run_side_packets_,
      &non_scheduled_generators);
  CallStatusHandlers(GraphRunState::PRE_RUN, generator_status);
  if (!generator_status.ok()) return generator_status;

  absl::Status error_status;
  // Errors recorded before this point stop the run before the scheduler is reset.
  if (GetCombinedErrors(&error_status)) {
    LOG(ERROR) << error_status;
    return error_status;
  }

  if (VLOG_IS_ON(1)) {
    std::vector<std::string> names;
    for (const auto& [name, packet] : current_run_side_packets_) {
      names.push_back(name);
    }
    VLOG(1) << "Final input side packet names are: "
            << absl::StrJoin(names, ",");
  }

  // Reset before the nodes below are assigned to its queues.
  scheduler_.Reset();
  RETURN_IF_ERROR(InitializePacketGeneratorNodes(non_scheduled_generators));

  {
    absl::MutexLock lock(&full_input_streams_mutex_);
    full_input_streams_.clear();
    num_throttled_nodes_ = 0;
    // One slot per calculator plus one per graph input stream, matching the ids from
    // InitializeStreams; the atomic flags cannot be resized, so a new vector is built only when
    // the count changes.
    const size_t num_nodes = validated_graph_->CalculatorInfos().size() +
                             graph_input_streams_.size();
    full_input_streams_.resize(num_nodes);
    if (node_throttled_.size() != num_nodes) {
      node_throttled_ = std::vector<std::atomic<bool>>(num_nodes);
    }
    for (std::atomic<bool>& throttled : node_throttled_) throttled = false;
  }

  auto record_error = [this](absl::Status status) { RecordError(status); };
  for (auto& [name, stream] : graph_input_streams_) {
    stream->PrepareForRun(record_error);
  }
  for (size_t i = 0; i < validated_graph_->OutputSidePacketInfos().size();
       ++i) {
    output_side_packets_[i].PrepareForRun(record_error);
  }
  for (auto& owned_node : nodes_) {
    CalculatorNode* node = owned_node.get();
    InputStreamManager::QueueSizeCallback queue_size_callback =
        [this](InputStreamManager* stream, bool* stream_was_full) {
          UpdateThrottledNodes(stream, stream_was_full);
        };
    // The same callback serves both queue size events, and UpdateThrottledNodes compares the old
    // and new fullness itself.
    node->SetQueueSizeCallbacks(queue_size_callback, queue_size_callback);
    scheduler_.AssignNodeToSchedulerQueue(node);
    // The callbacks let the node ask the scheduler to open it, to queue it as a source, and to run
    // it unless throttled; errors go to RecordError.
    const absl::Status status = node->PrepareForRun(
        current_run_side_packets_, service_manager_.ServicePackets(),
        [this, node] { scheduler_.ScheduleNodeForOpen(node); },
        [this, node] { scheduler_.AddNodeToSourcesQueue(node); },
        [this, node](CalculatorContext* cc) {
          scheduler_.ScheduleNodeIfNotThrottled(node, cc);
        },
        record_error, counter_factory_.get());
    // Every node's failure is collected, not only the first.
    if (!status.ok()) RecordError(status);
  }
  for (const std::shared_ptr<internal::GraphOutputStream>& graph_output_stream :
       graph_output_streams_) {
    internal::GraphOutputStream* stream = graph_output_stream.get();
    stream->PrepareForRun(
        [this, stream] {
          // A failed notification is recorded, and the scheduler is told about the emitted output
          // either way.
          const absl::Status status = stream->Notify();
          if (!status.ok()) RecordError(status);
          scheduler_.EmittedObservedOutput();
        },
        record_error);
  }
  // Any error while preparing nodes or streams undoes the preparation; CleanupAfterRun also
  // empties full_input_streams_, so a later StartRun is allowed.
  if (GetCombinedErrors(&error_status)) {
    LOG(ERROR) << error_status;
    CleanupAfterRun(&error_status);
    return error_status;
  }

  // Set on every node before any is scheduled for opening.
  for (auto& node : nodes_) node->SetMaxInputStreamQueueSize(max_queue_size_);
  has_sources_ = false;
  for (auto& node : nodes_) {
    if (node->IsSource()) {
      scheduler_.AddUnopenedSourceNode(node.get());
      has_sources_ = true;
    }
  }
  VLOG(2) << "Opening calculators.";
  ScheduleAllOpenableNodes();

  // The headers propagate into the nodes' input streams, which were reset
  // above; the scheduler has not started, so no node has opened yet.
  for (auto& [name, stream] : graph_input_streams_) {
    auto header = stream_headers.find(name);
    // A stream the host gave no header for gets an empty packet.
    stream->SetHeader(header != stream_headers.end() ? header->second
                                                      : Packet());
  }
  return absl::OkStatus();
}

absl::Status CalculatorGraph::PrepareServices() {
  // Services set before the run are kept; for the others a default object is tried, and a required
  // service that cannot be created stops the run while an optional one stays unset. On the first
  // run, nodes_ holds only calculator nodes, since generator nodes are added later.
  for (const auto& node : nodes_) {
    for (const auto& [key, request] : node->Contract().ServiceRequests()) {
      if (!service_manager_.GetServicePacket(request.Service()).IsEmpty()) {
        continue;
      }
      absl::StatusOr<Packet> packet = request.Service().CreateDefaultObject();
      if (packet.ok()) {
        RETURN_IF_ERROR(
            service_manager_.SetServicePacket(request.Service(), *packet));
      } else if (!request.IsOptional()) {
        return absl::InternalError(absl::StrCat(
            "Service \"", key, "\", required by node ", node->DebugName(),
            ", was not provided and cannot be created: ",
            packet.status().message()));
      }
    }
  }
  return absl::OkStatus();
}

void CalculatorGraph::ScheduleAllOpenableNodes() {
  for (auto& node : nodes_) {
    if (node->ReadyForOpen()) scheduler_.ScheduleNodeForOpen(node.get());
  }
}

absl::Status CalculatorGraph::AddPacketToInputStream(
    absl::string_view stream_name, const Packet& packet) {
  auto iter = graph_input_streams_.find(stream_name);
  GraphInputStream* stream =
      iter == graph_input_streams_.end() ? nullptr : iter->second.get();
  RET_CHECK(stream).DisableLogging() << absl::Substitute(
      "AddPacketToInputStream called on input stream \"$0\" which is not a "
      "graph input stream.",
      stream_name);
  // The lookup cannot fail here: both maps receive the same names in InitializeStreams.
  const int node_id = graph_input_stream_node_ids_.find(stream_name)->second;

  {
    absl::MutexLock lock(&full_input_streams_mutex_);
    // Packets can only be added while a run is prepared.
    if (full_input_streams_.empty()) {
      return absl::FailedPreconditionError(
          "CalculatorGraph::AddPacketToInputStream() is called before "
          "StartRun()");
    }
    // A feeder on a fast graph is released a few microseconds later: it
    // first waits briefly without sleeping, so that each release does not
    // cost a sleep and a wake-up. Not on an application thread, whose
    // waits run the graph's tasks.
    bool may_wait_briefly = !use_application_thread_;
    // Waits while this stream's id has full downstream queues, stopping on an error so that the
    // error is returned instead of blocking.
    while (!has_error_ && !full_input_streams_[node_id].empty()) {
      // A finished run drains nothing more; waiting again would spin.
      if (scheduler_.GetState() == internal::Scheduler::STATE_FINISHED) break;
      if (may_wait_briefly) {
        may_wait_briefly = false;
        full_input_streams_mutex_.Unlock();
        // The mutex is released so UpdateThrottledNodes can change the state; only the first wait
        // of a call is brief, and later waits go through the scheduler.
        WaitBrieflyWhileThrottled(node_id);
        full_input_streams_mutex_.Lock();
      } else {
        scheduler_.WaitUntilGraphInputStreamUnthrottled(
            &full_input_streams_mutex_);
      }
      // The run may have been cleaned up while this thread waited.
      if (full_input_streams_.empty()) {
        return absl::FailedPreconditionError(
            "CalculatorGraph::AddPacketToInputStream() is called before "
            "StartRun()");
      }
    }
    absl::Status error_status;
    // has_error_ is a quick check without error_mutex_, and GetCombinedErrors then takes that lock
    // while full_input_streams_mutex_ is held.
    if (has_error_ && GetCombinedErrors(kGraphHasErrorsPrefix, &error_status)) {
      return error_status;
    }
  }

  // Logged as a finished process event of id -1, which stands for the host adding the packet.
  TraceEvent event(TraceEvent::PROCESS);
  event.is_finish_event = true;
  event.input_timestamp = packet.Timestamp();
  event.packet_timestamp = packet.Timestamp();
  event.node_id = -1;
  event.stream = &stream->GetManager()->Name();
  event.event_data = TraceDataId(packet);
  profiler_->LogEvent(event);

  // A rejected packet reaches RecordError through the stream's callback.
  stream->AddPacket(packet);
  // A packet refused by the stream has already recorded its error, and it is returned here.
  absl::Status error_status;
  if (has_error_ && GetCombinedErrors(kGraphHasErrorsPrefix, &error_status)) {
    // A packet refused here recorded its error on this thread: with no
    // node running, nothing else would end the run for those who wait.
    scheduler_.EndIdleRunAfterError();
    return error_status;
  }
  // Updates go downstream and the scheduler is told only for an accepted packet.
  stream->PropagateUpdates();
  VLOG(2) << "Packet added directly to: " << stream_name;
  scheduler_.AddedPacketToGraphInputStream();
  return absl::OkStatus();
}

void CalculatorGraph::UpdateThrottledNodes(InputStreamManager* stream,
                                           bool* stream_was_full) {
  // A stream not fed by a known output changes nothing.
  const int output_index = validated_graph_->OutputStreamIndex(stream->Name());
  if (output_index < 0) return;
  const NodeTypeInfo::NodeRef& producer =
      validated_graph_->OutputStreamInfos()[output_index].parent_node;
  const int num_calculators =
      static_cast<int>(validated_graph_->CalculatorInfos().size());
  // For a graph input stream only the producer's index is marked; a calculator marks its ancestor
  // sources, and any other producer marks nothing.
  absl::flat_hash_set<int> own_id;
  const absl::flat_hash_set<int>* upstream_nodes = &own_id;
  if (producer.type == NodeTypeInfo::NodeType::GRAPH_INPUT_STREAM) {
    own_id.insert(producer.index);
  } else if (producer.type == NodeTypeInfo::NodeType::CALCULATOR) {
    upstream_nodes =
        &validated_graph_->CalculatorInfos()[producer.index].AncestorSources();
  }

  std::vector<CalculatorNode*> nodes_to_schedule;
  bool wake_feeders = false;
  {
    absl::MutexLock lock(&full_input_streams_mutex_);
    // Read under the mutex so that transitions are applied in order.
    const bool stream_is_full = stream->IsFull();
    // Outside a prepared run nothing is throttled.
    if (full_input_streams_.empty()) {
      *stream_was_full = stream_is_full;
      return;
    }
    // Only a change matters; *stream_was_full is the caller's record of the last state and is
    // updated below.
    if (*stream_was_full != stream_is_full) {
      for (int node_id : *upstream_nodes) {
        if (node_id < 0 ||
            node_id >= static_cast<int>(full_input_streams_.size())) {
          continue;
        }
        VLOG(2) << "Stream \"" << stream->Name() << "\" is "
                << (stream_is_full ? "throttling" : "no longer throttling")
                << " node with node ID " << node_id;
        TraceEvent event(stream_is_full ? TraceEvent::THROTTLED
                                        : TraceEvent::UNTHROTTLED);
        event.stream = &stream->Name();
        profiler_->LogEvent(event);
        absl::flat_hash_set<InputStreamManager*>& full_streams =
            full_input_streams_[node_id];
        // A node stays throttled while any of its watched streams is full: with two full streams,
        // emptying one keeps it throttled and emptying the second frees it and lowers
        // num_throttled_nodes_.
        const bool was_throttled = !full_streams.empty();
        if (stream_is_full) {
          full_streams.insert(stream);
        } else {
          full_streams.erase(stream);
        }
        const bool is_throttled = !full_streams.empty();
        if (was_throttled != is_throttled) {
          node_throttled_[node_id].store(is_throttled);
          num_throttled_nodes_.fetch_add(is_throttled ? 1 : -1);
        }
        // Ids at or above the calculator count are graph input streams, whose feeders wait in
        // AddPacketToInputStream.
        if (node_id >= num_calculators) {
          // Under the mutex, so that the scheduler sees them in order.
          if (was_throttled && !is_throttled) {
            scheduler_.UnthrottledGraphInputStream();
            wake_feeders = true;
          } else if (!was_throttled && is_throttled) {
            scheduler_.ThrottledGraphInputStream();
          }
        } else if (was_throttled && !is_throttled) {
          // A freed calculator is scheduled after the lock is released, and only while it is
          // active and not closed.
          CalculatorNode* node = nodes_[node_id].get();
          if (node->Active() && !node->Closed()) {
            nodes_to_schedule.push_back(node);
          }
        }
      }
    }
    *stream_was_full = stream_is_full;
  }
  // A woken feeder takes the mutex first: woken under it, it would go
  // straight back to sleep on it.
  if (wake_feeders) scheduler_.WakeThrottledFeeders();
  // Done outside the mutex, so the scheduler is not called while the mutex is held.
  if (!nodes_to_schedule.empty()) {
    scheduler_.ScheduleUnthrottledReadyNodes(nodes_to_schedule);
  }
}

namespace {

// About the cost of a sleep and a wake-up.
constexpr std::chrono::microseconds kFeederWaitForRelease(30);

}  // namespace

void CalculatorGraph::WaitBrieflyWhileThrottled(int node_id) {
  // A 30-microsecond window that also ends on an error or when the flag clears.
  const auto deadline = std::chrono::steady_clock::now() + kFeederWaitForRelease;
  while (node_throttled_[node_id].load() && !has_error_.load() &&
         std::chrono::steady_clock::now() < deadline) {
    // Yields rather than spins: the workers that drain the queue may need
    // this core.
    std::this_thread::yield();
  }
}

bool CalculatorGraph::IsNodeThrottled(int node_id) {
  // Asked before every invocation, so no graph-wide lock: the flag changes
  // under the mutex together with the set, and a node that turns
  // unthrottled after this answer is scheduled by UpdateThrottledNodes.
  if (max_queue_size_ == -1 || num_throttled_nodes_.load() == 0) return false;
  if (node_id < 0 || node_id >= static_cast<int>(node_throttled_.size())) {
    return false;
  }
  return node_throttled_[node_id].load();
}

bool CalculatorGraph::UnthrottleSources() {
  // An observer's queue is never grown: it drains as the host consumes.
  absl::flat_hash_set<InputStreamManager*> observer_streams;
  for (const auto& graph_output_stream : graph_output_streams_) {
    observer_streams.insert(graph_output_stream->observed_input_stream());
  }
  // The full streams are collected under the mutex, and their queues are resized after it is
  // released.
  absl::flat_hash_set<InputStreamManager*> full_streams;
  {
    absl::MutexLock lock(&full_input_streams_mutex_);
    for (const auto& streams : full_input_streams_) {
      for (InputStreamManager* stream : streams) {
        if (!observer_streams.contains(stream)) full_streams.insert(stream);
      }
    }
  }
  for (InputStreamManager* stream : full_streams) {
    if (validated_graph_->Config().report_deadlock()) {
      RecordError(absl::UnavailableError(absl::StrCat(
          "Detected a deadlock due to input throttling for input stream: \"",
          stream->Name(), "\" of a node \"", GetParentNodeDebugName(stream),
          "\". All calculators are idle while packet sources remain active "
          "and throttled.  Consider adjusting \"max_queue_size\" or "
          "\"report_deadlock\".")));
    } else {
      // Grows the limit one past the current size: a queue holding 100 packets gets a limit of
      // 101, letting one more packet through each time the graph stalls.
      const int new_size = stream->QueueSize() + 1;
      stream->SetMaxQueueSize(new_size);
      LOG_EVERY_N(WARNING, 100)
          << "Resolved a deadlock by increasing max_queue_size of input "
             "stream: \""
          << stream->Name() << "\" of a node \""
          << GetParentNodeDebugName(stream) << "\" to " << new_size
          << ". Consider increasing max_queue_size for better performance.";
    }
  }
  // True when any stream was grown or reported, telling the caller that something changed.
  return !full_streams.empty();
}

std::string CalculatorGraph::GetParentNodeDebugName(
    InputStreamManager* stream) const {
  // An unknown stream or an index outside the config gives an "Unknown" name rather than failing.
  auto iter = stream_to_index_.find(stream);
  if (iter == stream_to_index_.end()) {
    return absl::StrCat("Unknown (node with input stream: ", stream->Name(),
                        ")");
  }
  const int node_index =
      validated_graph_->InputStreamInfos()[iter->second].parent_node.index;
  const kavemi::CalculatorGraphConfig& config = validated_graph_->Config();
  if (node_index < 0 || node_index >= config.node_size()) {
    return absl::StrCat("Unknown (node index: ", node_index,
                        ", with input stream: ", stream->Name(), ")");
  }
  return DebugName(config.node(node_index));
}

std::string CalculatorGraph::ListSourceNodes() const {
  std::vector<std::string> sources;
  for (const auto& node : nodes_) {
    if (node->IsSource()) sources.push_back(node->DebugName());
  }
  return absl::StrJoin(sources, ", ");
}

absl::Status CalculatorGraph::WaitUntilIdle() {
  // The warning is logged only once per process.
  if (has_sources_) {
    LOG_FIRST_N(WARNING, 1)
        << "WaitUntilIdle called on a graph with source nodes, which is not "
           "fully supported at the moment. Source nodes: "
        << ListSourceNodes();
  }
  RETURN_IF_ERROR(scheduler_.WaitUntilIdle());
  VLOG(2) << "Scheduler idle.";
  absl::Status status;
  if (GetCombinedErrors(&status)) {
    LOG(ERROR) << status;
    return status;
  }
  return absl::OkStatus();
}

absl::Status CalculatorGraph::WaitUntilDone() {
  VLOG(2) << "Waiting for scheduler to terminate...";
  // An error the host recorded itself while the queues were idle; nothing
  // else would end the run.
  if (has_error_) scheduler_.EndIdleRunAfterError();
  RETURN_IF_ERROR(scheduler_.WaitUntilDone());
  VLOG(2) << "Scheduler terminated.";
  return FinishRun();
}

absl::Status CalculatorGraph::FinishRun() {
  RETURN_IF_ERROR(profiler_->Stop());
  absl::Status status;
  // Any combined errors become the result; with none, status stays OK.
  GetCombinedErrors(&status);
  CleanupAfterRun(&status);
  return status;
}

void CalculatorGraph::CleanupAfterRun(absl::Status* status) {
  // Input streams close first so nodes see the end of their inputs; errors recorded while closing
  // or in the status handlers are then folded into the final status that the nodes receive.
  for (auto& [name, stream] : graph_input_streams_) stream->Close();
  CallStatusHandlers(GraphRunState::POST_RUN, *status);
  if (has_error_) {
    GetCombinedErrors(status);
  } else {
    *status = absl::OkStatus();
  }
  for (auto& node : nodes_) node->CleanupAfterRun(*status);
  for (const auto& graph_output_stream : graph_output_streams_) {
    graph_output_stream->observed_input_stream()->Close();
  }
  // Observed streams are closed and the scheduler is cleaned up after the nodes.
  scheduler_.CleanupAfterRun();
  // The throttling sets go before the errors: a feeder that wakes now sees
  // either the errors or the end of the run, never an error-free run.
  {
    absl::MutexLock lock(&full_input_streams_mutex_);
    full_input_streams_.clear();
    num_throttled_nodes_ = 0;
    for (std::atomic<bool>& throttled : node_throttled_) throttled = false;
  }
  {
    absl::MutexLock lock(&error_mutex_);
    errors_.clear();
    has_error_ = false;
  }
}

absl::Status CalculatorGraph::CloseAllPacketSources() {
  {
    // Before the first run the consumers are not wired up yet, and after
    // a run's cleanup the streams are closed already.
    absl::MutexLock lock(&full_input_streams_mutex_);
    // Before the first run and after a run's cleanup, this does nothing.
    if (full_input_streams_.empty()) return absl::OkStatus();
  }
  for (auto& [name, stream] : graph_input_streams_) stream->Close();
  // Every graph input stream now counts as closed, and the scheduler is told so before the source
  // nodes close.
  num_closed_graph_input_streams_ =
      static_cast<int32_t>(graph_input_streams_.size());
  scheduler_.ClosedAllGraphInputStreams();
  scheduler_.CloseAllSourceNodes();
  return absl::OkStatus();
}

void CalculatorGraph::RecordError(const absl::Status& error) {
  VLOG(2) << "RecordError called with " << error;
  absl::MutexLock lock(&error_mutex_);
  // At most kMaxKeptErrors are kept; an error past that is still logged, still sets has_error_,
  // and still notifies the scheduler and each observer.
  if (errors_.size() < kMaxKeptErrors) {
    errors_.push_back(error);
  } else {
    // The run is already ending; keep the list bounded.
    LOG(ERROR) << "Error not kept, " << kMaxKeptErrors
               << " errors were already recorded in this run: " << error;
  }
  has_error_ = true;
  scheduler_.ErrorRecorded();
  for (const auto& graph_output_stream : graph_output_streams_) {
    graph_output_stream->NotifyError();
  }
}

bool CalculatorGraph::GetCombinedErrors(absl::Status* error_status) {
  return GetCombinedErrors(kRunFailedPrefix, error_status);
}

bool CalculatorGraph::GetCombinedErrors(const std::string& error_prefix,
                                        absl::Status* error_status) {
  absl::MutexLock lock(&error_mutex_);
  // With no errors, this returns false and leaves *error_status unchanged.
  if (errors_.empty()) return false;
  *error_status = tool::CombinedStatus(error_prefix, errors_);
  return true;
}

void CalculatorGraph::CallStatusHandlers(GraphRunState /*graph_run_state*/,
                                         const absl::Status& /*status*/) {
  // No status handler type is registered, so validation admits no
  // configuration that names one: there is nothing to call.
}

}  // namespace orvanta
