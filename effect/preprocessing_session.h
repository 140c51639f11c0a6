#ifndef EFFECT_PREPROCESSING_SESSION_H_
#define EFFECT_PREPROCESSING_SESSION_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "effect/asset_registry.h"
#include "effect/event_manager.h"
#include "effect/internal/graph_input.h"
#include "effect/processor_types.h"
#include "effect/user_interaction_manager.h"
#include "framework/calculator.pb.h"
#include "framework/graph_service.h"
#include "framework/packet.h"
#include "gpu/gpu_resources.h"

namespace ombrix::effect {

// A graph run once over one input packet before an effect starts.
class PreprocessingGraph {
 public:
  virtual ~PreprocessingGraph() = default;
  virtual const kavemi::CalculatorGraphConfig& GetGraphConfig() const = 0;
  virtual const std::vector<std::unique_ptr<internal::GraphInputProvider>>&
  GetGraphInputProviders() const = 0;
  virtual std::shared_ptr<const AssetRegistry> GetAssetRegistry() const = 0;
  virtual const std::string& GetInputFrameStreamName() const = 0;
  virtual const std::vector<std::string>& GetOutputStreamNames() const = 0;
};

// Runs `graph` to completion over `input_packet` and returns the last packet
// of each output stream that produced one. Blocks the calling thread.
absl::StatusOr<std::map<std::string, orvanta::Packet>> RunPreprocessingSession(
    const orvanta::Packet& input_packet, const PreprocessingGraph& graph,
    InputFrameSource source,
    const std::shared_ptr<UserInteractionManager>& user_interaction_manager,
    const std::shared_ptr<EventManager>& event_manager,
    const RuntimeSuppliedValues& runtime_supplied_values,
    std::shared_ptr<orvanta::GpuResources> gpu_resources,
    const absl::flat_hash_map<const orvanta::GraphServiceBase*,
                              orvanta::Packet>& service_packets);

}  // namespace ombrix::effect

#endif  // EFFECT_PREPROCESSING_SESSION_H_
