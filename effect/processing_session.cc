/*
 * Runs an effect's calculator graph for the length of a session. Load builds the session and wires
 * the graph: services, a validated and expanded config, the audio stream header, observers for
 * frame, audio and auxiliary outputs, side packets, and the frame and audio graph inputs, then
 * starts the run. For each source frame, the frame path throttles in asynchronous mode, sends the
 * graph inputs' packets for that tick, then sends the frame, tracking it in an in-flight deque
 * that the frame-output observer settles. The audio path records the last packet's timestamp and
 * sample count; these give the bound that audio outputs must not pass. Destruction closes the
 * sources and waits for the graph.
 */
#include "effect/processing_session.h"

#include <cmath>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "compat/log/log.h"
#include "effect/asset_registry_service.h"
#include "effect/status_kinds.h"
#include "framework/formats/matrix.h"
#include "framework/formats/time_series_header.pb.h"
#include "framework/graph_service_manager.h"
#include "framework/validated_graph_config.h"
#include "util/task/status_macros.h"

namespace ombrix::effect {

using ::orvanta::Packet;
using ::orvanta::Timestamp;

// Inserts into the caller's sets without clearing them, so names already present stay and
// duplicates collapse.
void internal::CollectConsumedNames(
    const orvanta::ValidatedGraphConfig& config,
    absl::flat_hash_set<std::string>* input_stream_names,
    absl::flat_hash_set<std::string>* input_side_packet_names) {
  for (const auto& info : config.InputStreamInfos()) {
    input_stream_names->insert(info.name);
  }
  for (const auto& info : config.InputSidePacketInfos()) {
    input_side_packet_names->insert(info.name);
  }
}

// The three non-null checks run before anything is built; the session is returned only after its
// graph has been initialised and started.
absl::StatusOr<std::unique_ptr<ProcessingSession>> ProcessingSession::Load(
    ProcessingMode mode, std::shared_ptr<Effect> effect,
    const std::shared_ptr<UserInteractionManager>& user_interaction_manager,
    const std::shared_ptr<EventManager>& event_manager,
    InputFrameSource input_frame_source,
    const std::optional<std::map<std::string, Packet>>&
    /*preprocessing_side_packets*/,
    const RuntimeSuppliedValues& runtime_supplied_values,
    const OutputCallback& frame_callback, const OutputCallback& audio_callback,
    const AuxOutputCallback& aux_callback,
    std::shared_ptr<orvanta::GpuResources> gpu_resources,
    const ServicePackets& graph_service_packets) {
  RET_CHECK(effect != nullptr) << "effect must be non-null";
  RET_CHECK(user_interaction_manager != nullptr)
      << "user_interaction_manager must be non-null";
  RET_CHECK(event_manager != nullptr) << "event_manager must be non-null";
  std::unique_ptr<ProcessingSession> session(new ProcessingSession(
      mode, std::move(effect), frame_callback, audio_callback, aux_callback));
  RETURN_IF_ERROR(session->LoadGraphAndInputProviders(
      input_frame_source, user_interaction_manager, event_manager,
      runtime_supplied_values, std::move(gpu_resources),
      graph_service_packets));
  return session;
}

ProcessingSession::ProcessingSession(ProcessingMode mode,
                                     std::shared_ptr<Effect> effect,
                                     OutputCallback frame_callback,
                                     OutputCallback audio_callback,
                                     AuxOutputCallback aux_callback)
    : mode_(mode),
      effect_(std::move(effect)),
      frame_callback_(std::move(frame_callback)),
      audio_callback_(std::move(audio_callback)),
      aux_callback_(std::move(aux_callback)) {}

// graph_ is null when loading failed before the run started. An error from closing is reported in
// preference to one from waiting; both are only logged.
ProcessingSession::~ProcessingSession() {
  if (graph_ == nullptr) return;
  absl::Status status = graph_->CloseAllPacketSources();
  absl::Status done = graph_->WaitUntilDone();
  if (status.ok()) status = done;
  if (!status.ok()) LOG(ERROR) << status;
  graph_.reset();
}

absl::Status ProcessingSession::LoadGraphAndInputProviders(
    InputFrameSource input_frame_source,
    const std::shared_ptr<UserInteractionManager>& user_interaction_manager,
    const std::shared_ptr<EventManager>& event_manager,
    const RuntimeSuppliedValues& runtime_supplied_values,
    std::shared_ptr<orvanta::GpuResources> gpu_resources,
    const ServicePackets& graph_service_packets) {
  // Stored first because the observers and GetAudioTimestampBound read these fields once the graph
  // runs.
  input_frame_source_ = input_frame_source;
  input_audio_format_ = runtime_supplied_values.input_audio_format;
  if (input_audio_format_.has_value()) {
    // The rate divides the sample count in GetAudioTimestampBound and becomes the header's sample
    // rate, so it must be positive.
    RET_CHECK(input_audio_format_->sample_rate > 0);
  }

  auto new_graph = std::make_unique<orvanta::CalculatorGraph>();
  // Mirrors the graph's services so that subgraph expansion in the validated config sees the same
  // packets as the graph.
  orvanta::GraphServiceManager service_manager;
  for (const auto& service_packet : graph_service_packets) {
    RET_CHECK_OK(new_graph->SetServicePacket(*service_packet.first,
                                             service_packet.second))
        << "Failed to set service packet with key: "
        << service_packet.first->key;
    RET_CHECK_OK(service_manager.SetServicePacket(*service_packet.first,
                                                  service_packet.second))
        << "Failed to set service packet with key: "
        << service_packet.first->key;
  }
  // Services are set before Initialize so that subgraph expansion sees them.
  const Packet asset_registry_packet =
      orvanta::MakePacket<std::shared_ptr<const AssetRegistry>>(
          effect_->GetAssetRegistry());
  // Unlike preprocessing, the registry service is set here even when the registry is empty.
  RET_CHECK_OK(service_manager.SetServicePacket(kEffectAssetRegistryService,
                                                asset_registry_packet));
  RET_CHECK_OK(new_graph->SetServicePacket(kEffectAssetRegistryService,
                                           asset_registry_packet));

  orvanta::ValidatedGraphConfig validated;
  // The graph is initialised from the expanded config, so the consumed names collected below match
  // the graph that actually runs.
  RETURN_IF_ERROR(validated.Initialize(effect_->GetGraphConfig(), nullptr,
                                       nullptr, &service_manager));
  RETURN_IF_ERROR(new_graph->Initialize(validated.Config()));

  absl::flat_hash_set<std::string> input_stream_names;
  absl::flat_hash_set<std::string> input_side_packet_names;
  internal::CollectConsumedNames(validated, &input_stream_names,
                                 &input_side_packet_names);

  std::map<std::string, Packet> stream_headers;
  // The input audio stream's header carries the sample rate and channel count; Adopt takes
  // ownership of the released header.
  if (input_audio_format_.has_value()) {
    auto header = std::make_unique<kavemi::TimeSeriesHeader>();
    header->set_sample_rate(input_audio_format_->sample_rate);
    header->set_num_channels(input_audio_format_->num_channels);
    stream_headers[effect_->GetInputAudioStreamName()] =
        orvanta::Adopt(header.release());
  }

  // Frames leave the in-flight count when an output at or after their time
  // arrives or the stream's bound passes them, so a frame the graph
  // swallows does not hold the count up for the rest of the session.
  RETURN_IF_ERROR(new_graph->ObserveOutputStream(
      effect_->GetOutputFrameStreamName(),
      [this](const Packet& packet) {
        // Bound-only updates arrive as empty packets; they settle frames but are not handed to the
        // frame callback.
        SettleFramesUpTo(packet.Timestamp());
        if (!packet.IsEmpty()) frame_callback_(packet, this);
        return absl::OkStatus();
      },
      /*observe_timestamp_bounds=*/true));
  // The canonical audio track must be described, otherwise loading fails.
  const auto& stream_info = effect_->GetOutputAudioProcessingInfo().stream_info;
  auto canonical = stream_info.find(std::string(kCanonicalAudioTrackId));
  RET_CHECK(canonical != stream_info.end());
  RETURN_IF_ERROR(new_graph->ObserveOutputStream(
      canonical->second.audio_output_stream_name, [this](const Packet& packet) {
        // Forwarded when no bound exists yet (no audio sent, or no format) or when the packet does
        // not pass the end of the last input audio packet.
        const Timestamp bound = GetAudioTimestampBound();
        if (bound == Timestamp::Unset() || packet.Timestamp() <= bound) {
          audio_callback_(packet, this);
        } else {
          LOG(WARNING) << "Dropping audio packet whose timestamp: "
                       << packet.Timestamp()
                       << " is beyond the bound: " << bound;
        }
        return absl::OkStatus();
      }));
  // Each auxiliary callback receives the name of the stream that produced the packet.
  for (const std::string& name : effect_->GetAuxiliaryOutputStreamNames()) {
    RETURN_IF_ERROR(new_graph->ObserveOutputStream(
        name, [this, name](const Packet& packet) {
          aux_callback_(packet, name, this);
          return absl::OkStatus();
        }));
  }

  std::map<std::string, Packet> side_packets;
  // Only providers of the side-packet sync type contribute side packets, all into one map.
  for (const auto& provider : effect_->GetSynchronizedInputProvidersForType(
           Effect::InputSyncType::kSidePacket)) {
    RETURN_IF_ERROR(provider->GetSidePackets(
        input_side_packet_names, runtime_supplied_values, input_frame_source_,
        &side_packets));
  }
  // Builds one graph input per provider of the given sync type; unlike preprocessing, the effect
  // is passed so inputs can read its controls.
  const auto make_inputs =
      [&](Effect::InputSyncType type,
          std::vector<std::unique_ptr<internal::GraphInput>>& inputs)
      -> absl::Status {
    for (const auto& provider :
         effect_->GetSynchronizedInputProvidersForType(type)) {
      ASSIGN_OR_RETURN(
          std::unique_ptr<internal::GraphInput> input,
          provider->GetGraphInput(input_stream_names, runtime_supplied_values,
                                  input_frame_source_, user_interaction_manager,
                                  effect_, event_manager));
      inputs.push_back(std::move(input));
    }
    return absl::OkStatus();
  };
  RETURN_IF_ERROR(
      make_inputs(Effect::InputSyncType::kFrame, frame_graph_inputs_));
  RETURN_IF_ERROR(
      make_inputs(Effect::InputSyncType::kAudio, audio_graph_inputs_));

  // A GPU setup failure is logged and the session continues without those resources.
  if (gpu_resources != nullptr) {
    const absl::Status status =
        new_graph->SetGpuResources(std::move(gpu_resources));
    if (!status.ok()) LOG(ERROR) << status.message();
  }
  // graph_ is assigned only after StartRun succeeds, so the destructor never closes a graph that
  // never ran.
  RETURN_IF_ERROR(new_graph->StartRun(side_packets, stream_headers));
  graph_ = std::move(new_graph);
  RETURN_IF_ERROR(graph_->WaitUntilIdle());
  return absl::OkStatus();
}

// Timestamps leave the deque in send order while they are at or before the settled time. For
// example, with 10, 20 and 30 in flight, settling at 20 removes two entries and drops the count
// from 3 to 1. The atomic is updated outside the lock.
void ProcessingSession::SettleFramesUpTo(Timestamp settled) {
  int32_t settled_count = 0;
  {
    absl::MutexLock lock(&in_flight_mutex_);
    while (!in_flight_timestamps_.empty() &&
           in_flight_timestamps_.front() <= settled) {
      in_flight_timestamps_.pop_front();
      ++settled_count;
    }
  }
  if (settled_count > 0) frames_in_flight_.fetch_sub(settled_count);
}

absl::Status ProcessingSession::SendSourceInputFramePacket(
    const Packet& packet, std::optional<Timestamp> presentation_timestamp) {
  // Throttling applies only in asynchronous mode, and only when the effect sets a limit. With a
  // limit of 2 and two frames unsettled, a third frame is refused.
  if (mode_ == kAsynchronous) {
    const std::optional<int32_t> limit = effect_->GetMaxFramesInFlight();
    if (limit.has_value() && frames_in_flight_.load() >= *limit) {
      // A failed run delivers no more outputs: its frames would otherwise
      // be throttled for good, hiding the run's error.
      absl::Status run_error;
      if (graph_->GetCombinedErrors(&run_error)) return run_error;
      return InputWasThrottledStatus();
    }
  }
  // The tick's input packets go in before the frame, at the frame's timestamp.
  RETURN_IF_ERROR(PropagateGraphInputPacketsForSourceMediaTick(
      frame_graph_inputs_, packet.Timestamp(), presentation_timestamp));
  // Counted before it enters the graph, whose output may come at once.
  {
    absl::MutexLock lock(&in_flight_mutex_);
    in_flight_timestamps_.push_back(packet.Timestamp());
  }
  frames_in_flight_.fetch_add(1);
  const absl::Status status = graph_->AddPacketToInputStream(
      effect_->GetInputFrameStreamName(), packet);
  // The count is undone only if this frame is still the newest entry; an observer may already have
  // settled it.
  if (!status.ok()) {
    absl::MutexLock lock(&in_flight_mutex_);
    if (!in_flight_timestamps_.empty() &&
        in_flight_timestamps_.back() == packet.Timestamp()) {
      in_flight_timestamps_.pop_back();
      frames_in_flight_.fetch_sub(1);
    }
  }
  RETURN_IF_ERROR(status);
  return absl::OkStatus();
}

// Every input writes into one map, so the packets reach the graph in stream-name order, not in
// input order.
absl::Status ProcessingSession::PropagateGraphInputPacketsForSourceMediaTick(
    std::vector<std::unique_ptr<internal::GraphInput>>& inputs,
    Timestamp timestamp, std::optional<Timestamp> presentation_timestamp) {
  internal::GraphInputPackets packets;
  const internal::PresentationTimestamps presentation_timestamps(
      std::in_place_index<0>, presentation_timestamp);
  {
    // The controls of one tick come from one whole request.
    absl::ReaderMutexLock lock(&effect_->controls_mutex());
    for (const auto& input : inputs) {
      RETURN_IF_ERROR(
          input->GetPackets(timestamp, presentation_timestamps, &packets));
    }
  }
  for (const auto& [stream_name, packet] : packets) {
    RETURN_IF_ERROR(graph_->AddPacketToInputStream(stream_name, packet));
  }
  return absl::OkStatus();
}

absl::Status ProcessingSession::SendSourceInputAudioPacket(
    const Packet& packet, std::optional<Timestamp> presentation_timestamp) {
  // Audio cannot be sent unless Load received an input audio format.
  RET_CHECK(input_audio_format_.has_value())
      << "Caller failed to supply input audio format in RuntimeSuppliedValues";
  // Host data: a packet of another type is refused, not read.
  RETURN_IF_ERROR(packet.ValidateAsType<orvanta::Matrix>());
  RETURN_IF_ERROR(PropagateGraphInputPacketsForSourceMediaTick(
      audio_graph_inputs_, packet.Timestamp(), presentation_timestamp));
  // Recorded before the packet enters the graph, so audio outputs for this packet find a bound
  // that covers them.
  const auto [timestamp, sample_count] = GetMetadataFromAudioPacket(packet);
  {
    absl::MutexLock lock(&audio_mutex_);
    last_audio_timestamp_ = timestamp;
    last_audio_sample_count_ = sample_count;
  }
  RETURN_IF_ERROR(graph_->AddPacketToInputStream(
      effect_->GetInputAudioStreamName(), packet));
  return absl::OkStatus();
}

std::pair<Timestamp, int64_t> ProcessingSession::GetMetadataFromAudioPacket(
    const Packet& packet) {
  // The matrix's column count is taken as the packet's sample count.
  return {packet.Timestamp(), packet.Get<orvanta::Matrix>().cols()};
}

// Gives the timestamp of the last sample: its offset from the packet start is (count − 1) ×
// 1,000,000 / rate, rounded. For example, 480 samples at 48000 Hz starting at 1000000 give 479 ×
// 1e6 / 48000 ≈ 9979.17, so the bound is 1009979.
Timestamp ProcessingSession::GetAudioTimestampBound() const {
  absl::MutexLock lock(&audio_mutex_);
  if (last_audio_timestamp_ == Timestamp::Unset() ||
      !input_audio_format_.has_value()) {
    return Timestamp::Unset();
  }
  const double offset =
      std::round(static_cast<double>(last_audio_sample_count_ - 1) * 1000000.0 /
                 input_audio_format_->sample_rate);
  return Timestamp(last_audio_timestamp_.Value() +
                   static_cast<int64_t>(offset));
}

// Dereferences graph_, which every session returned by Load has.
absl::Status ProcessingSession::WaitUntilIdle() {
  RETURN_IF_ERROR(graph_->WaitUntilIdle());
  return absl::OkStatus();
}

// Fails with an internal error when there is no graph or the graph has no profiler.
absl::StatusOr<std::vector<kavemi::CalculatorProfile>>
ProcessingSession::GetCalculatorProfiles() {
  if (graph_ == nullptr) return absl::InternalError("Graph is not created.");
  if (graph_->profiler() == nullptr) {
    return absl::InternalError("Graph has no profiler available.");
  }
  std::vector<kavemi::CalculatorProfile> profiles;
  RETURN_IF_ERROR(graph_->profiler()->GetCalculatorProfiles(&profiles));
  return profiles;
}

// Audio inputs are prepared before frame inputs, both when recording starts and when it stops.
void ProcessingSession::PrepareEffectInputToStartRecording() {
  for (auto& input : audio_graph_inputs_) input->PrepareInputToStartRecording();
  for (auto& input : frame_graph_inputs_) input->PrepareInputToStartRecording();
}

void ProcessingSession::PrepareEffectInputToStopRecording() {
  for (auto& input : audio_graph_inputs_) input->PrepareInputToStopRecording();
  for (auto& input : frame_graph_inputs_) input->PrepareInputToStopRecording();
}

}  // namespace ombrix::effect
