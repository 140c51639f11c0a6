/*
 * Wraps one calculator or packet generator from a validated graph configuration and drives it
 * through a run. Initialize binds the node to its slices of the graph-wide flat arrays of stream
 * managers and side packets, builds the input and output stream handlers from their registries,
 * and registers mirrors so that upstream outputs deliver into this node. PrepareForRun resets
 * per-run state, wires the scheduler's callbacks, creates the calculator and works out whether
 * headers and side packets are already ready. After ready_for_open fires, OpenNode, NodeOpened and
 * ActivateNode advance the status. CheckIfBecameReady and EndScheduling feed SchedulingLoop under
 * the max_in_flight_ cap, ProcessNode runs invocations, and CloseNode and CleanupAfterRun end the
 * run. status_mutex_ guards the status, readiness flags and scheduling state that these calls
 * share across threads.
 */
#include "framework/calculator_node.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/legacy_calculator_support.h"
#include "framework/profiler/perfetto_trace_scope.h"
#include "framework/tool/name_util.h"
#include "framework/tool/status_util.h"
#include "framework/tool/tag_map.h"
#include "util/task/status_builder.h"
#include "util/task/status_macros.h"

// Packet generators are deprecated in the graph description, but their nodes
// still run.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orvanta {
namespace {

// Returns status with format prepended to its message, with $0 replaced by node_name, so that
// Open, Process and Close errors name the failing node.
absl::Status WithPrefix(const absl::Status& status, absl::string_view format,
                        const std::string& node_name) {
  return util::StatusBuilder(status, ABSL_LOC).UsePrependStyle()
         << absl::Substitute(format, node_name);
}

// Makes the stream handler that `config` names, from `Registry`; `kind`
// ("input" or "output") words the error for a name not registered.
template <typename Registry, typename Config, typename Handler>
absl::Status MakeStreamHandler(absl::string_view package,
                               const std::string& name, const char* kind,
                               const PacketTypeSet& stream_types,
                               CalculatorContextManager* context_manager,
                               const Config& config,
                               bool calculator_run_in_parallel,
                               std::unique_ptr<Handler>* handler) {
  // An empty handler name is rejected here, before any registry lookup is attempted.
  RET_CHECK(!name.empty());
  // The factory receives the stream tag map, the shared context manager, the handler options and
  // the parallel flag; the package lets the lookup resolve names relative to the graph's package.
  auto made = Registry::functions()->Invoke(
      package, name, stream_types.TagMap(), context_manager, config.options(),
      calculator_run_in_parallel);
  // A failed lookup keeps the registry's status and appends which name of which kind was not
  // found.
  if (!made.ok()) {
    return util::StatusBuilder(made.status(), ABSL_LOC)
           << "\"" << name << "\" is not a registered " << kind
           << " stream handler.";
  }
  *handler = std::move(*made);
  return absl::OkStatus();
}

}  // namespace

CalculatorNode::CalculatorNode() = default;
CalculatorNode::~CalculatorNode() = default;

// Returns -1 until Initialize sets node_type_info_. Otherwise it is the index within the
// calculator list or within the generator list, so a calculator and a generator can report the
// same id.
int CalculatorNode::Id() const {
  return node_type_info_ != nullptr ? node_type_info_->Node().index : -1;
}

const CalculatorContract& CalculatorNode::Contract() const {
  CHECK(node_type_info_) << "node is not initialized";
  return node_type_info_->Contract();
}

// Changes made through the returned reference go straight into the validated graph's NodeTypeInfo,
// so every other reader of that contract sees them.
CalculatorContract& CalculatorNode::MutableContract() {
  CHECK(node_type_info_) << "node is not initialized";
  // The contract lives in the graph's own validated configuration, which the
  // node only reads otherwise.
  return const_cast<NodeTypeInfo*>(node_type_info_)->Contract();
}

const CalculatorState& CalculatorNode::GetCalculatorState() const {
  CHECK(calculator_state_) << "node is not initialized";
  return *calculator_state_;
}

const std::string& CalculatorNode::DebugName() const {
  CHECK(calculator_state_) << "node is not initialized";
  return calculator_state_->NodeName();
}

// Relies on the state enum being ordered: any state numbered at or above kStateActive counts as
// active.
bool CalculatorNode::Active() const {
  LeafMutexLock lock(&status_mutex_);
  return status_ >= kStateActive;
}

bool CalculatorNode::Closed() const {
  LeafMutexLock lock(&status_mutex_);
  return status_ == kStateClosed;
}

// PrepareForRun sets both flags, and InputStreamHeadersReady and InputSidePacketsReady raise them
// later.
bool CalculatorNode::ReadyForOpen() const {
  LeafMutexLock lock(&status_mutex_);
  return input_stream_headers_ready_ && input_side_packets_ready_;
}

// Must be called before PrepareForRun. The steps run in dependency order: each handler must exist
// before the streams it manages are bound, and the input mirrors are registered last because they
// point at input_stream_handler_.
absl::Status CalculatorNode::Initialize(
    const ValidatedGraphConfig* validated_graph, NodeTypeInfo::NodeRef node_ref,
    InputStreamManager* input_stream_managers,
    OutputStreamManager* output_stream_managers,
    OutputSidePacketImpl* output_side_packets, int* buffer_size_hint,
    std::shared_ptr<ProfilingContext> profiling_context) {
  RET_CHECK(buffer_size_hint) << "buffer_size_hint is NULL";
  RET_CHECK(validated_graph) << "validated_graph is NULL";
  validated_graph_ = validated_graph;
  profiling_context_ = std::move(profiling_context);

  const kavemi::CalculatorGraphConfig& config = validated_graph_->Config();
  const kavemi::CalculatorGraphConfig::Node* node_config = nullptr;
  // The index must fall inside both the config's node list and the validated infos. Anything else,
  // including a generator ref with a calculator index out of range, ends in the error below.
  if (node_ref.type == NodeTypeInfo::NodeType::CALCULATOR &&
      node_ref.index >= 0 && node_ref.index < config.node_size() &&
      node_ref.index <
          static_cast<int>(validated_graph_->CalculatorInfos().size())) {
    node_config = &config.node(node_ref.index);
    name_ = tool::CanonicalNodeName(config, node_ref.index);
    node_type_info_ = &validated_graph_->CalculatorInfos()[node_ref.index];
  } else if (node_ref.type == NodeTypeInfo::NodeType::PACKET_GENERATOR &&
             node_ref.index >= 0 &&
             node_ref.index < config.packet_generator_size() &&
             node_ref.index <
                 static_cast<int>(validated_graph_->GeneratorInfos().size())) {
    const kavemi::PacketGeneratorConfig& pg_config =
        config.packet_generator(node_ref.index);
    // For example, generator index 3 configured as "Foo" is named "__pg_3_Foo".
    name_ = absl::StrCat("__pg_", node_ref.index, "_",
                         pg_config.packet_generator());
    node_type_info_ = &validated_graph_->GeneratorInfos()[node_ref.index];
    // A generator has no node proto of its own. Its contract supplies a wrapper node config, and
    // the fields read below (max_in_flight, executor, handlers, buffer hint) come from that
    // wrapper.
    node_config = &node_type_info_->Contract().GetWrapperConfig();
  } else {
    return absl::InvalidArgumentError(
        "node_ref is not a calculator or packet generator");
  }
  const CalculatorContract& contract = node_type_info_->Contract();

  max_in_flight_ = node_config->max_in_flight();
  // An unset or zero max_in_flight means one invocation at a time.
  if (max_in_flight_ == 0) max_in_flight_ = 1;
  // A source runs on its default context only: two invocations at once
  // would share it, and a stop from one would close the node under the
  // other.
  if (contract.Inputs().NumEntries() == 0 &&
      contract.Outputs().NumEntries() > 0) {
    max_in_flight_ = 1;
  }
  // An empty executor in the config leaves executor_ at whatever value it already holds.
  if (!node_config->executor().empty()) executor_ = node_config->executor();
  source_layer_ = node_config->source_layer();

  // Output side packets are bound before input side packet mirrors, and the output stream handler
  // is built before InitializeOutputStreams, which asks it to bind the managers.
  RETURN_IF_ERROR(InitializeOutputSidePackets(contract.OutputSidePackets(),
                                              output_side_packets));
  RETURN_IF_ERROR(InitializeInputSidePackets(output_side_packets));
  RETURN_IF_ERROR(InitializeOutputStreamHandler(
      node_config->output_stream_handler(), contract.Outputs()));
  RETURN_IF_ERROR(InitializeOutputStreams(output_stream_managers));

  // DebugName and GetCalculatorState CHECK this pointer, so they abort if called before this point
  // or after an earlier step returned an error.
  calculator_state_ = std::make_unique<CalculatorState>(
      name_, node_ref.index, node_config->calculator(), *node_config,
      profiling_context_);
  *buffer_size_hint = node_config->buffer_size_hint();
  // The parallel flag is the same one given to both stream handlers, so the contexts and handlers
  // agree on whether invocations may overlap.
  calculator_context_manager_.Initialize(
      calculator_state_.get(), contract.Inputs().TagMap(),
      contract.Outputs().TagMap(), /*calculator_run_in_parallel=*/
      max_in_flight_ > 1);

  // The node's own choice wins, then the calculator's, then the default.
  kavemi::InputStreamHandlerConfig handler_config;
  // The presence check tells a node that names a handler apart from one that left the field empty.
  // In the final else branch the node's unset config is copied anyway, so the handler name and
  // options come from its defaults.
  if (node_config->input_stream_handler().has_input_stream_handler()) {
    handler_config = node_config->input_stream_handler();
  } else if (!contract.GetInputStreamHandler().empty()) {
    handler_config.set_input_stream_handler(contract.GetInputStreamHandler());
    *handler_config.mutable_options() =
        contract.GetInputStreamHandlerOptions();
  } else {
    handler_config = node_config->input_stream_handler();
  }
  RETURN_IF_ERROR(
      InitializeInputStreamHandler(handler_config, contract.Inputs()));
  // Asked for every invocation, so decided once.
  is_source_ = input_stream_handler_->NumInputStreams() == 0 &&
               contract.Outputs().NumEntries() > 0;

  const std::optional<TimestampDiff> offset = contract.GetTimestampOffset();
  // The contract's offset applies to every output stream of this node. With no offset set, each
  // spec gets offset_enabled false and an offset of 0.
  for (int i = 0; i < contract.Outputs().NumEntries(); ++i) {
    OutputStreamSpec* spec = output_stream_managers_[i].Spec();
    spec->offset_enabled = offset.has_value();
    spec->offset = offset.value_or(TimestampDiff(0));
  }
  input_stream_handler_->SetProcessTimestampBounds(
      contract.GetProcessTimestampBounds());

  return InitializeInputStreams(input_stream_managers, output_stream_managers);
}

// Points each of this node's output side packets at its slot in the graph-wide array. For example,
// a base index of 4 with two entries binds ids 0 and 1 to slots 4 and 5.
absl::Status CalculatorNode::InitializeOutputSidePackets(
    const PacketTypeSet& output_side_packet_types,
    OutputSidePacketImpl* output_side_packets) {
  output_side_packets_ =
      std::make_unique<OutputSidePacketSet>(output_side_packet_types.TagMap());
  // A node with no output side packets returns before the base index and null checks, so it may be
  // passed a null array.
  if (output_side_packets_->NumEntries() == 0) return absl::OkStatus();
  const int base_index = node_type_info_->OutputSidePacketBaseIndex();
  RET_CHECK_LE(0, base_index);
  RET_CHECK(output_side_packets) << "output_side_packets is NULL";
  for (CollectionItemId id = output_side_packets_->BeginId();
       id < output_side_packets_->EndId(); ++id) {
    output_side_packets_->GetPtr(id) =
        &output_side_packets[base_index + id.value()];
  }
  return absl::OkStatus();
}

// For each input side packet that another node produces, this node's side packet handler is
// registered as a mirror of that output, under this node's id, so the packet reaches this node
// when it is set.
absl::Status CalculatorNode::InitializeInputSidePackets(
    OutputSidePacketImpl* output_side_packets) {
  const PacketTypeSet& types = node_type_info_->Contract().InputSidePackets();
  const int base_index = node_type_info_->InputSidePacketBaseIndex();
  RET_CHECK_LE(0, base_index);
  // The null check on output_side_packets happens inside the loop, so a node whose side packets
  // all come from outside the graph passes with a null array.
  for (CollectionItemId id = types.BeginId(); id < types.EndId(); ++id) {
    const int flat_index = base_index + id.value();
    RET_CHECK_LT(flat_index, static_cast<int>(
                                 validated_graph_->InputSidePacketInfos().size()));
    const int upstream =
        validated_graph_->InputSidePacketInfos()[flat_index].upstream;
    if (upstream < 0) continue;  // given from outside the graph
    RET_CHECK(output_side_packets) << "output_side_packets is NULL";
    VLOG(2) << "Adding mirror for input side packet with id " << id.value()
            << " and flat index " << flat_index
            << " which will be connected to output side packet with flat "
               "index "
            << upstream;
    output_side_packets[upstream].AddMirror(&input_side_packet_handler_, id);
  }
  return absl::OkStatus();
}

absl::Status CalculatorNode::InitializeOutputStreamHandler(
    const kavemi::OutputStreamHandlerConfig& handler_config,
    const PacketTypeSet& output_stream_types) {
  return MakeStreamHandler<OutputStreamHandlerRegistry>(
      validated_graph_->Package(), handler_config.output_stream_handler(),
      "output", output_stream_types, &calculator_context_manager_,
      handler_config, /*calculator_run_in_parallel=*/max_in_flight_ > 1,
      &output_stream_handler_);
}

absl::Status CalculatorNode::InitializeInputStreamHandler(
    const kavemi::InputStreamHandlerConfig& handler_config,
    const PacketTypeSet& input_stream_types) {
  return MakeStreamHandler<InputStreamHandlerRegistry>(
      validated_graph_->Package(), handler_config.input_stream_handler(),
      "input", input_stream_types, &calculator_context_manager_,
      handler_config, /*calculator_run_in_parallel=*/max_in_flight_ > 1,
      &input_stream_handler_);
}

// output_stream_managers_ points at this node's first output in the flat array. The handler binds
// to the managers starting at that slot.
absl::Status CalculatorNode::InitializeOutputStreams(
    OutputStreamManager* output_stream_managers) {
  RET_CHECK(output_stream_managers) << "output_stream_managers is NULL";
  RET_CHECK_LE(0, node_type_info_->OutputStreamBaseIndex());
  output_stream_managers_ =
      output_stream_managers + node_type_info_->OutputStreamBaseIndex();
  return output_stream_handler_->InitializeOutputStreamManagers(
      output_stream_managers_);
}

// Input stream managers are sliced the same way. Unlike side packets, each input stream must have
// an upstream output, which the RET_CHECK_LE below enforces before the handler is registered as
// that output's mirror.
absl::Status CalculatorNode::InitializeInputStreams(
    InputStreamManager* input_stream_managers,
    OutputStreamManager* output_stream_managers) {
  RET_CHECK(input_stream_managers) << "input_stream_managers is NULL";
  RET_CHECK(output_stream_managers) << "output_stream_managers is NULL";
  const int base_index = node_type_info_->InputStreamBaseIndex();
  RET_CHECK_LE(0, base_index);
  input_stream_managers_ = input_stream_managers + base_index;
  RETURN_IF_ERROR(input_stream_handler_->InitializeInputStreamManagers(
      input_stream_managers_));
  const PacketTypeSet& types = node_type_info_->Contract().Inputs();
  for (CollectionItemId id = types.BeginId(); id < types.EndId(); ++id) {
    const int flat_index = base_index + id.value();
    RET_CHECK_LT(flat_index,
                 static_cast<int>(validated_graph_->InputStreamInfos().size()));
    const int output_stream_index =
        validated_graph_->InputStreamInfos()[flat_index].upstream;
    RET_CHECK_LE(0, output_stream_index);
    VLOG(2) << "Adding mirror for input stream with id " << id.value()
            << " and flat index " << flat_index
            << " which will be connected to output stream with flat index "
            << output_stream_index;
    output_stream_managers[output_stream_index].AddMirror(
        input_stream_handler_.get(), id);
  }
  return absl::OkStatus();
}

// Builds this run's input side packet types by dropping optional packets that come from outside
// the graph and are absent from all_side_packets. For example, with tag A at indexes 0 and 1,
// index 1 optional and missing, only A:0 is kept.
absl::Status CalculatorNode::BuildInputSidePacketTypes(
    const std::map<std::string, Packet>& all_side_packets) {
  const PacketTypeSet& full = node_type_info_->Contract().InputSidePackets();
  const int base_index = node_type_info_->InputSidePacketBaseIndex();
  std::vector<std::string> entries = full.TagMap()->CanonicalEntries();
  std::vector<std::string> kept;
  for (CollectionItemId id = full.BeginId(); id < full.EndId(); ++id) {
    // The entry's name is the key looked up in all_side_packets.
    const std::string& name = full.TagMap()->Names()[id.value()];
    const bool from_outside =
        validated_graph_->InputSidePacketInfos()[base_index + id.value()]
            .upstream < 0;
    if (full.Get(id).IsOptional() && from_outside &&
        all_side_packets.find(name) == all_side_packets.end()) {
      continue;
    }
    // Kept entries keep their canonical tag and index strings, so the rebuilt tag map uses the
    // same tags and indexes as the full one.
    kept.push_back(entries[id.value()]);
  }
  // Dropping an optional side packet below a kept index of its tag leaves
  // a gap the tag map refuses; that configuration fails here.
  ASSIGN_OR_RETURN(std::shared_ptr<tool::TagMap> tag_map,
                   tool::TagMap::Create(kept),
                   _ << "while omitting optional input side packets of node \""
                     << name_ << "\"");
  input_side_packet_types_ = std::make_unique<PacketTypeSet>(tag_map);
  for (CollectionItemId id = input_side_packet_types_->BeginId();
       id < input_side_packet_types_->EndId(); ++id) {
    const auto [tag, index] = tag_map->TagAndIndexFromId(id);
    // Each kept tag and index is mapped back to its id in the full set to copy its packet type,
    // because ids in the trimmed map can differ from ids in the full one.
    input_side_packet_types_->Get(id) = full.Get(full.TagMap()->GetId(tag, index));
  }
  return absl::OkStatus();
}

// Requires a prior successful Initialize and non-null ready, schedule and error callbacks. The
// source-opened callback is not checked here, but NodeOpened calls it for source nodes.
absl::Status CalculatorNode::PrepareForRun(
    const std::map<std::string, Packet>& all_side_packets,
    const std::map<std::string, Packet>& service_packets,
    std::function<void()> ready_for_open_callback,
    std::function<void()> source_node_opened_callback,
    std::function<void(CalculatorContext*)> schedule_callback,
    std::function<void(absl::Status)> error_callback,
    CounterFactory* counter_factory) {
  RET_CHECK(calculator_state_) << "node is not initialized";
  RET_CHECK(ready_for_open_callback) << "ready_for_open_callback is NULL";
  RET_CHECK(schedule_callback) << "schedule_callback is NULL";
  RET_CHECK(error_callback) << "error_callback is NULL";
  // Per-run calculator state is cleared before the new side packets, services and counters are set
  // below.
  calculator_state_->ResetBetweenRuns();
  ready_for_open_callback_ = std::move(ready_for_open_callback);
  source_node_opened_callback_ = std::move(source_node_opened_callback);

  // The lambdas capture this, so the node must outlive the run. Header readiness is routed to
  // InputStreamHeadersReady, and any later input change is routed to CheckIfBecameReady.
  input_stream_handler_->PrepareForRun(
      [this] { InputStreamHeadersReady(); }, [this] { CheckIfBecameReady(); },
      std::move(schedule_callback), error_callback);
  output_stream_handler_->PrepareForRun(error_callback);

  // Must come before the side packet handler's PrepareForRun, which is given the trimmed type set.
  RETURN_IF_ERROR(BuildInputSidePacketTypes(all_side_packets));
  RETURN_IF_ERROR(input_side_packet_handler_.PrepareForRun(
      input_side_packet_types_.get(), all_side_packets,
      [this] { InputSidePacketsReady(); }, error_callback));
  calculator_state_->SetInputSidePackets(
      input_side_packet_handler_.InputSidePackets());
  calculator_state_->SetOutputSidePackets(output_side_packets_.get());
  calculator_state_->SetCounterFactory(counter_factory);

  // A missing required service fails the run. A missing optional service is skipped, and the
  // calculator does not get that service.
  for (const auto& [key, request] :
       node_type_info_->Contract().ServiceRequests()) {
    auto packet = service_packets.find(key);
    if (packet == service_packets.end()) {
      RET_CHECK(request.IsOptional())
          << "required service '" << key << "' was not provided";
      continue;
    }
    RETURN_IF_ERROR(
        calculator_state_->SetServicePacket(request.Service(), packet->second));
  }

  // Each context the manager prepares gets its input and output shards bound to the handlers
  // through ConnectShardsToStreams.
  RETURN_IF_ERROR(calculator_context_manager_.PrepareForRun(
      [this](CalculatorContext* cc) { return ConnectShardsToStreams(cc); }));

  ASSIGN_OR_RETURN(std::unique_ptr<internal::CalculatorBaseFactory> factory,
                   CalculatorBaseRegistry::functions()->Invoke(
                       validated_graph_->Package(),
                       calculator_state_->CalculatorType()));
  // The calculator is built against the default context, which was prepared just above.
  calculator_ = factory->CreateCalculator(
      calculator_context_manager_.GetDefaultCalculatorContext());

  needs_to_close_ = false;
  bool headers_ready = true;
  // Headers count as ready at the start only if every input is a back edge. A node with no inputs
  // starts ready; one ordinary input makes it wait for InputStreamHeadersReady.
  for (int i = 0; i < input_stream_handler_->NumInputStreams(); ++i) {
    if (!input_stream_managers_[i].BackEdge()) headers_ready = false;
  }
  LeafMutexLock lock(&status_mutex_);
  status_ = kStatePrepared;
  current_in_flight_ = 0;
  scheduling_state_ = kIdle;
  input_stream_headers_ready_called_ = false;
  input_side_packets_ready_called_ = false;
  input_stream_headers_ready_ = headers_ready;
  // When no side packets are missing the node is already side-packet ready; otherwise the
  // handler's callback calls InputSidePacketsReady later.
  input_side_packets_ready_ =
      input_side_packet_handler_.MissingInputSidePacketCount() == 0;
  return absl::OkStatus();
}

absl::Status CalculatorNode::ConnectShardsToStreams(
    CalculatorContext* calculator_context) {
  RET_CHECK(calculator_context);
  RETURN_IF_ERROR(
      input_stream_handler_->SetupInputShards(&calculator_context->Inputs()));
  output_stream_handler_->SetupOutputShards(&calculator_context->Outputs());
  return absl::OkStatus();
}

void CalculatorNode::SetQueueSizeCallbacks(
    InputStreamManager::QueueSizeCallback becomes_full_callback,
    InputStreamManager::QueueSizeCallback becomes_not_full_callback) {
  // Aborts if called before Initialize has built the input stream handler.
  CHECK(input_stream_handler_);
  input_stream_handler_->SetQueueSizeCallbacks(
      std::move(becomes_full_callback), std::move(becomes_not_full_callback));
}

void CalculatorNode::SetMaxInputStreamQueueSize(int max_queue_size) {
  CHECK(input_stream_handler_);
  input_stream_handler_->SetMaxQueueSize(max_queue_size);
}

void CalculatorNode::SetExecutor(const std::string& executor) {
  LeafMutexLock lock(&status_mutex_);
  // The executor may only change before the node opens; a later call aborts the process.
  CHECK_LT(status_, kStateOpened);
  executor_ = executor;
}

// May fire once per run, checked by the CHECK below. The ready_for_open callback is invoked
// outside the lock, and only if side packets were already ready, so whichever of the two readiness
// events arrives second triggers it.
void CalculatorNode::InputStreamHeadersReady() {
  bool ready_for_open = false;
  {
    LeafMutexLock lock(&status_mutex_);
    CHECK_EQ(status_, kStatePrepared) << DebugName();
    CHECK(!input_stream_headers_ready_called_);
    input_stream_headers_ready_called_ = true;
    input_stream_headers_ready_ = true;
    ready_for_open = input_side_packets_ready_;
  }
  if (ready_for_open) ready_for_open_callback_();
}

// Mirrors InputStreamHeadersReady, with the roles of the two flags swapped.
void CalculatorNode::InputSidePacketsReady() {
  bool ready_for_open = false;
  {
    LeafMutexLock lock(&status_mutex_);
    CHECK_EQ(status_, kStatePrepared) << DebugName();
    CHECK(!input_side_packets_ready_called_);
    input_side_packets_ready_called_ = true;
    input_side_packets_ready_ = true;
    ready_for_open = input_stream_headers_ready_;
  }
  if (ready_for_open) ready_for_open_callback_();
}

// True only for a node with no input or output streams whose input side packets are unchanged. The
// calculator is then skipped, and OpenNode re-emits the earlier output side packets instead.
bool CalculatorNode::OutputsAreConstant(CalculatorContext* cc) {
  if (cc->Inputs().NumEntries() > 0 || cc->Outputs().NumEntries() > 0) {
    return false;
  }
  return !input_side_packet_handler_.InputSidePacketsChanged();
}

absl::Status CalculatorNode::CallCalculator(
    absl::Status (CalculatorBase::*method)(CalculatorContext*),
    TraceEvent::EventType event_type, CalculatorContext* cc) {
  // The scope objects live for the whole call, so profiling and tracing cover exactly the
  // calculator method.
  LegacyCalculatorSupport::Scoped<CalculatorContext> scope(cc);
  GraphProfiler::Scope profiler_scope(event_type, cc,
                                      profiling_context_.get());
  // Any event type other than OPEN or CLOSE is labelled PROCESS in the trace.
  const char* const event_name = event_type == TraceEvent::OPEN    ? "OPEN"
                                 : event_type == TraceEvent::CLOSE ? "CLOSE"
                                                                   : "PROCESS";
  PerfettoTraceScope trace_scope(event_type, event_name, cc);
  return (calculator_.get()->*method)(cc);
}

// Opens on the default context at Timestamp::Unstarted(), after giving the input shards their
// stream headers and readying the outputs.
absl::Status CalculatorNode::OpenNode() {
  VLOG(2) << "CalculatorNode::OpenNode() for " << DebugName();
  CalculatorContext* default_context =
      calculator_context_manager_.GetDefaultCalculatorContext();
  InputStreamShardSet* inputs = &default_context->Inputs();
  OutputStreamShardSet* outputs = &default_context->Outputs();
  input_stream_handler_->UpdateInputShardHeaders(inputs);
  output_stream_handler_->PrepareOutputs(Timestamp::Unstarted(), outputs);
  default_context->PushInputTimestamp(Timestamp::Unstarted());

  absl::Status result;
  if (OutputsAreConstant(default_context)) {
    // Re-emit the previous run's side packets to this run's consumers.
    for (CollectionItemId id = output_side_packets_->BeginId();
         id < output_side_packets_->EndId(); ++id) {
      auto* side_packet =
          static_cast<OutputSidePacketImpl*>(&output_side_packets_->Get(id));
      // Empty packets are skipped, so a side packet never set in an earlier run stays unset.
      if (!side_packet->GetPacket().IsEmpty()) {
        side_packet->Set(side_packet->GetPacket());
      }
    }
  } else {
    result = CallCalculator(&CalculatorBase::Open, TraceEvent::OPEN,
                            default_context);
  }

  default_context->PopInputTimestamp();
  // A source keeps timestamp 0 pushed on its default context after open; CloseNode later replaces
  // it with Done.
  if (IsSource()) default_context->PushInputTimestamp(Timestamp(0));

  // LOG_IF with FATAL aborts the process when Open returns a stop status.
  LOG_IF(FATAL, tool::IsStatusStop(result)) << absl::Substitute(
      "Open() on node \"$0\" returned tool::StatusStop() which should only be "
      "used to signal that a source node is done producing data.",
      DebugName());
  if (!result.ok()) {
    return WithPrefix(result, "Calculator::Open() for node \"$0\" failed: ",
                      DebugName());
  }
  // Set only after a successful Open, so CleanupAfterRun calls Close only for calculators that
  // actually opened.
  needs_to_close_ = true;

  bool offset_enabled = false;
  for (const OutputStreamShard& output : *outputs) {
    offset_enabled = offset_enabled || output.OffsetEnabled();
  }
  // Only a warning is logged; the node still opens.
  if (offset_enabled && input_stream_handler_->SyncSetCount() > 1) {
    LOG(WARNING) << absl::Substitute(
        "Calculator node \"$0\" is configured with multiple input sync-sets "
        "and an output timestamp-offset, which will often conflict due to the "
        "order of packet arrival.  With multiple input sync-sets, use "
        "SetProcessTimestampBounds in place of SetTimestampOffset.",
        DebugName());
  }

  output_stream_handler_->Open(outputs);
  LeafMutexLock lock(&status_mutex_);
  status_ = kStateOpened;
  return absl::OkStatus();
}

// A node with inputs checks whether packets already queued make it runnable. A source announces
// itself to the scheduler, and a node with neither inputs nor outputs does nothing.
void CalculatorNode::NodeOpened() {
  if (input_stream_handler_->NumInputStreams() > 0) {
    CheckIfBecameReady();
  } else if (IsSource()) {
    source_node_opened_callback_();
  }
}

void CalculatorNode::ActivateNode() {
  LeafMutexLock lock(&status_mutex_);
  // Aborts unless OpenNode has completed and the node has not already been activated.
  CHECK_EQ(status_, kStateOpened) << DebugName();
  status_ = kStateActive;
}

void CalculatorNode::CloseInputStreams() {
  {
    LeafMutexLock lock(&status_mutex_);
    // After CloseNode sets the closed state, both close helpers do nothing, so CleanupAfterRun can
    // call them for every node.
    if (status_ == kStateClosed) return;
  }
  VLOG(2) << "Closing node " << DebugName() << " input streams.";
  input_stream_handler_->Close();
}

void CalculatorNode::CloseOutputStreams(OutputStreamShardSet* outputs) {
  {
    LeafMutexLock lock(&status_mutex_);
    if (status_ == kStateClosed) return;
  }
  VLOG(2) << "Closing node " << DebugName() << " output streams.";
  output_stream_handler_->Close(outputs);
}

// A second call fails the RET_CHECK. Inputs are closed before Close runs. The node ends up closed
// even when Close fails, and the error is returned with the node's name prefixed.
absl::Status CalculatorNode::CloseNode(const absl::Status& graph_status,
                                       bool graph_run_ended) {
  {
    LeafMutexLock lock(&status_mutex_);
    RET_CHECK_NE(status_, kStateClosed) << "CloseNode() must only be called once.";
  }
  CloseInputStreams();
  CalculatorContext* default_context =
      calculator_context_manager_.GetDefaultCalculatorContext();
  OutputStreamShardSet* outputs = &default_context->Outputs();
  output_stream_handler_->PrepareOutputs(Timestamp::Done(), outputs);
  // A source's pushed input timestamp is swapped for Done so that Close sees the end of the
  // stream.
  if (IsSource()) {
    default_context->PopInputTimestamp();
    default_context->PushInputTimestamp(Timestamp::Done());
  }
  default_context->SetGraphStatus(graph_status);

  absl::Status result;
  if (!OutputsAreConstant(default_context)) {
    result = CallCalculator(&CalculatorBase::Close, TraceEvent::CLOSE,
                            default_context);
  }
  needs_to_close_ = false;

  LOG_IF(FATAL, tool::IsStatusStop(result)) << absl::Substitute(
      "Close() on node \"$0\" returned tool::StatusStop() which should only "
      "be used to signal that a source node is done producing data.",
      DebugName());

  // When the graph run has ended, output streams are left open here and are closed by the graph
  // instead.
  if (!graph_run_ended) CloseOutputStreams(outputs);
  {
    LeafMutexLock lock(&status_mutex_);
    status_ = kStateClosed;
  }
  if (result.ok()) {
    VLOG(2) << "Closed node " << DebugName();
    return absl::OkStatus();
  }
  return WithPrefix(result, "Calculator::Close() for node \"$0\" failed: ",
                    DebugName());
}

// If the calculator was opened but not closed, it is closed at Timestamp::Done() and any error is
// dropped. The calculator is then destroyed, and the status returns to uninitialized, so
// PrepareForRun must run again before the next run.
void CalculatorNode::CleanupAfterRun(const absl::Status& graph_status) {
  if (needs_to_close_) {
    calculator_context_manager_.PushInputTimestampToContext(
        calculator_context_manager_.GetDefaultCalculatorContext(),
        Timestamp::Done());
    CloseNode(graph_status, /*graph_run_ended=*/true).IgnoreError();
  }
  calculator_ = nullptr;
  // The close helpers return early for nodes already closed, so only unclosed nodes are affected
  // here. The handler check guards against a node whose Initialize failed.
  if (calculator_context_manager_.HasDefaultCalculatorContext() &&
      input_stream_handler_ != nullptr) {
    // The graph closes output streams of unclosed nodes itself.
    CloseInputStreams();
    CloseOutputStreams(nullptr);
  }
  calculator_context_manager_.CleanupAfterRun();
  LeafMutexLock lock(&status_mutex_);
  status_ = kStateUninitialized;
  current_in_flight_ = 0;
  scheduling_state_ = kIdle;
}

// On failure, compare_exchange_weak reloads in_flight, including after a spurious failure, and the
// loop retries while under the cap. For example, with a cap of 2 the count goes 0→1, then 1→2, and
// the next call returns false.
bool CalculatorNode::TryToBeginScheduling() {
  // No lock: only this node's scheduling loop and the scheduler's offer of
  // a source raise the count, and the compare-and-swap keeps the limit.
  // Acquire, as the lock did: what the invocation that lowered the count
  // wrote (its context's output shards) is seen by whoever queues the next.
  int in_flight = current_in_flight_.load(std::memory_order_acquire);
  while (in_flight < max_in_flight_) {
    if (current_in_flight_.compare_exchange_weak(in_flight, in_flight + 1,
                                                 std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

// Releases one in-flight slot. The call is ignored unless the node is opened or active. If a
// scheduling loop is running, it is marked pending so it makes another pass; otherwise a new loop
// starts with the free allowance.
void CalculatorNode::EndScheduling() {
  int allowance;
  {
    LeafMutexLock lock(&status_mutex_);
    if (status_ != kStateOpened && status_ != kStateActive) return;
    --current_in_flight_;
    CHECK_GE(current_in_flight_.load(), 0);
    if (scheduling_state_ == kScheduling) {
      scheduling_state_ = kSchedulingPending;
      return;
    }
    if (scheduling_state_ == kSchedulingPending) return;
    scheduling_state_ = kScheduling;
    allowance = max_in_flight_ - current_in_flight_;
  }
  SchedulingLoop(allowance);
}

// Acts only in the opened state. It starts a scheduling loop if none runs and a slot is free; if a
// loop is already running, it marks it pending so new input is not missed.
void CalculatorNode::CheckIfBecameReady() {
  int allowance;
  {
    LeafMutexLock lock(&status_mutex_);
    if (status_ != kStateOpened) return;
    if (scheduling_state_ == kIdle && current_in_flight_ < max_in_flight_) {
      scheduling_state_ = kScheduling;
    } else {
      if (scheduling_state_ == kScheduling) {
        scheduling_state_ = kSchedulingPending;
      }
      return;
    }
    allowance = max_in_flight_ - current_in_flight_;
  }
  SchedulingLoop(allowance);
}

// Runs outside the lock. The handler queues up to allowance invocations, and an unset bound means
// it reported none. For example, with a cap of 3 and 1 in flight the allowance is 2. Requests made
// during a pass cause one more pass.
void CalculatorNode::SchedulingLoop(int allowance) {
  while (true) {
    Timestamp input_bound = Timestamp::Unset();
    input_stream_handler_->ScheduleInvocations(allowance, &input_bound);
    if (input_bound != Timestamp::Unset()) {
      output_stream_handler_->UpdateTaskTimestampBound(input_bound);
    }
    LeafMutexLock lock(&status_mutex_);
    if (scheduling_state_ == kSchedulingPending &&
        current_in_flight_ < max_in_flight_) {
      allowance = max_in_flight_ - current_in_flight_;
      scheduling_state_ = kScheduling;
    } else {
      scheduling_state_ = kIdle;
      return;
    }
  }
}

Timestamp CalculatorNode::SourceProcessOrder(
    const CalculatorContext* cc) const {
  // calculator_ exists only between PrepareForRun and CleanupAfterRun.
  return calculator_->SourceProcessOrder(cc);
}

absl::Status CalculatorNode::ProcessNode(
    CalculatorContext* calculator_context) {
  // A source that is already closed returns success without running. A stop status posts outputs
  // and then closes the node normally, while any other error is returned with the node's name
  // prefixed.
  if (IsSource()) {
    if (Closed()) return absl::OkStatus();
    const Timestamp input_timestamp = calculator_context->InputTimestamp();
    OutputStreamShardSet* outputs = &calculator_context->Outputs();
    output_stream_handler_->PrepareOutputs(input_timestamp, outputs);
    VLOG(2) << "Calling Calculator::Process() for node: " << DebugName();
    absl::Status result =
        CallCalculator(&CalculatorBase::Process, TraceEvent::PROCESS,
                       calculator_context);
    if (result.ok()) {
      output_stream_handler_->PostProcess(input_timestamp);
      return absl::OkStatus();
    }
    if (tool::IsStatusStop(result)) {
      output_stream_handler_->PostProcess(input_timestamp);
      return CloseNode(absl::OkStatus(), /*graph_run_ended=*/false);
    }
    return WithPrefix(result, "Calculator::Process() for node \"$0\" failed: ",
                      DebugName());
  }

  // A context may hold several timestamps only when max_in_flight_ is at most 1, which the
  // RET_CHECK below enforces. Each timestamp is processed in turn.
  const int num_invocations =
      calculator_context_manager_.NumberOfContextTimestamps(
          *calculator_context);
  if (num_invocations == 0) {
    return absl::InternalError("Calculator context has no input packets.");
  }
  absl::Status result;
  RET_CHECK(num_invocations <= 1 || max_in_flight_ <= 1)
      << "num_invocations:" << num_invocations
      << ", max_in_flight_:" << max_in_flight_;
  for (int i = 0; i < num_invocations; ++i) {
    const Timestamp input_timestamp = calculator_context->InputTimestamp();
    // Ordinary stream timestamps run Process. Done closes the node, and any other value is an
    // error.
    if (input_timestamp.IsAllowedInStream()) {
      input_stream_handler_->FinalizeInputSet(input_timestamp,
                                              &calculator_context->Inputs());
      output_stream_handler_->PrepareOutputs(input_timestamp,
                                             &calculator_context->Outputs());
      VLOG(2) << "Calling Calculator::Process() for node: " << DebugName()
              << " timestamp: " << input_timestamp;
      // A constant-output node skips Process and reports success.
      if (OutputsAreConstant(calculator_context)) {
        result = absl::OkStatus();
      } else {
        result = CallCalculator(&CalculatorBase::Process,
                                TraceEvent::PROCESS, calculator_context);
      }
      VLOG(2) << "Called Calculator::Process() for node: " << DebugName()
              << " timestamp: " << input_timestamp;
      // Current inputs are cleared before the result is checked, so they are released even when
      // Process fails.
      input_stream_handler_->ClearCurrentInputs(calculator_context);
      if (!result.ok() && !tool::IsStatusStop(result)) {
        return WithPrefix(result,
                          "Calculator::Process() for node \"$0\" failed: ",
                          DebugName());
      }
      output_stream_handler_->PostProcess(input_timestamp);
      // After outputs are posted, a stop status is returned to the caller, and any remaining
      // timestamps in this context are not processed.
      if (!result.ok()) return result;  // a stop
    } else if (input_timestamp == Timestamp::Done()) {
      // Done must be the only timestamp left in the context; otherwise the process aborts.
      CHECK_EQ(calculator_context_manager_.NumberOfContextTimestamps(
                   *calculator_context),
               1);
      return CloseNode(absl::OkStatus(), /*graph_run_ended=*/false);
    } else {
      RET_CHECK_FAIL() << "Invalid input timestamp in ProcessNode(). "
                          "timestamp: "
                       << input_timestamp;
    }
  }
  // Holds the status of the last invocation processed.
  return result;
}

}  // namespace orvanta
