/*
 * Runs a preprocessing graph once over a single input packet and collects what its output streams
 * produce. Service packets are set before Initialize: the caller's first, then the graph's asset
 * registry when it holds assets. A validated copy of the config yields the stream and side-packet
 * names the nodes consume, and each provider is asked for side packets and a graph input
 * restricted to those names. After StartRun, the input packet goes in first, then the graph
 * inputs' packets at that packet's timestamp. The sources are then closed and the call waits for
 * the graph to finish.
 */
#include "effect/preprocessing_session.h"

#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/log.h"
#include "effect/asset_registry_service.h"
#include "effect/processing_session.h"
#include "framework/calculator_graph.h"
#include "framework/validated_graph_config.h"
#include "util/task/status_macros.h"

namespace ombrix::effect {

using ::orvanta::Packet;

absl::StatusOr<std::map<std::string, Packet>> RunPreprocessingSession(
    const Packet& input_packet, const PreprocessingGraph& graph,
    InputFrameSource source,
    const std::shared_ptr<UserInteractionManager>& user_interaction_manager,
    const std::shared_ptr<EventManager>& event_manager,
    const RuntimeSuppliedValues& runtime_supplied_values,
    std::shared_ptr<orvanta::GpuResources> gpu_resources,
    const absl::flat_hash_map<const orvanta::GraphServiceBase*, Packet>&
        service_packets) {
  // Declared before the graph: a graph released mid-run still calls the
  // observers that write them.
  absl::Mutex result_mutex;
  std::map<std::string, Packet> result;
  orvanta::CalculatorGraph calculator_graph;
  // Services first, so that subgraph expansion during Initialize sees them.
  for (const auto& service_packet : service_packets) {
    // A service that cannot be set stops the run before the graph exists, and the message names
    // the service key.
    RET_CHECK_OK(calculator_graph.SetServicePacket(*service_packet.first,
                                                   service_packet.second))
        << "Failed to set service packet with key: "
        << service_packet.first->key;
  }
  const std::shared_ptr<const AssetRegistry> registry =
      graph.GetAssetRegistry();
  // The asset registry service is only set when the registry is non-null and has entries, so an
  // empty registry leaves the service unset.
  if (registry != nullptr && registry->GetSize() > 0) {
    RETURN_IF_ERROR(calculator_graph.SetServicePacket(
        kEffectAssetRegistryService,
        orvanta::MakePacket<std::shared_ptr<const AssetRegistry>>(registry)));
  }
  RETURN_IF_ERROR(calculator_graph.Initialize(graph.GetGraphConfig()));

  // Built only to read which input streams and side packets the nodes consume; the providers below
  // are filtered by these names.
  orvanta::ValidatedGraphConfig validated;
  RETURN_IF_ERROR(validated.Initialize(graph.GetGraphConfig()));
  absl::flat_hash_set<std::string> input_stream_names;
  absl::flat_hash_set<std::string> input_side_packet_names;
  internal::CollectConsumedNames(validated, &input_stream_names,
                                 &input_side_packet_names);

  // Each callback overwrites its own entry, so only the last packet of a stream survives, and a
  // stream that never emits is absent from the result.
  for (const std::string& name : graph.GetOutputStreamNames()) {
    RETURN_IF_ERROR(calculator_graph.ObserveOutputStream(
        name, [&result_mutex, &result, name](const Packet& packet) {
          absl::MutexLock lock(&result_mutex);
          result[name] = packet;
          return absl::OkStatus();
        }));
  }

  std::map<std::string, Packet> side_packets;
  std::vector<std::unique_ptr<internal::GraphInput>> inputs;
  // All providers write into one side-packet map; the effect argument of GetGraphInput is null
  // here because there is no effect object.
  for (const auto& provider : graph.GetGraphInputProviders()) {
    RETURN_IF_ERROR(provider->GetSidePackets(input_side_packet_names,
                                             runtime_supplied_values, source,
                                             &side_packets));
    ASSIGN_OR_RETURN(std::unique_ptr<internal::GraphInput> input,
                     provider->GetGraphInput(
                         input_stream_names, runtime_supplied_values, source,
                         user_interaction_manager, nullptr, event_manager));
    inputs.push_back(std::move(input));
  }
  // A GPU setup failure is logged and the run continues without those resources.
  if (gpu_resources != nullptr) {
    const absl::Status status =
        calculator_graph.SetGpuResources(std::move(gpu_resources));
    if (!status.ok()) LOG(ERROR) << status.message();
  }

  // The run must start before any packet is added, because AddPacketToInputStream needs a running
  // graph.
  RETURN_IF_ERROR(calculator_graph.StartRun(side_packets));
  RETURN_IF_ERROR(calculator_graph.AddPacketToInputStream(
      graph.GetInputFrameStreamName(), input_packet));
  internal::GraphInputPackets packets;
  const internal::PresentationTimestamps no_presentation_timestamp;
  // Every input writes into the same map at the input packet's timestamp; with no presentation
  // timestamp, only the media timestamp drives them.
  for (const auto& input : inputs) {
    RETURN_IF_ERROR(input->GetPackets(input_packet.Timestamp(),
                                      no_presentation_timestamp, &packets));
  }
  for (const auto& [stream_name, packet] : packets) {
    RETURN_IF_ERROR(
        calculator_graph.AddPacketToInputStream(stream_name, packet));
  }
  // Closing the sources lets the nodes finish; errors raised by calculators during the run come
  // back from the waits below.
  RETURN_IF_ERROR(calculator_graph.CloseAllPacketSources());
  RETURN_IF_ERROR(calculator_graph.WaitUntilIdle());
  RETURN_IF_ERROR(calculator_graph.WaitUntilDone());
  // Locked because the observers wrote from graph threads.
  absl::MutexLock lock(&result_mutex);
  return result;
}

}  // namespace ombrix::effect
