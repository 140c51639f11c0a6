/*
 * Implements the per-node shared state. The constructor copies the node config and builds the
 * options map from that copy. The side packet and counter pointers are borrowed for one run: input
 * and output side packets must be non-null when set, and ResetBetweenRuns clears only the input
 * side packets and the counter factory.
 */
#include "framework/calculator_state.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/log/check.h"

namespace orvanta {

CalculatorState::CalculatorState(
    const std::string& node_name, int node_id,
    const std::string& calculator_type,
    const kavemi::CalculatorGraphConfig::Node& node_config,
    std::shared_ptr<ProfilingContext> profiling_context)
    : node_name_(node_name),
      node_id_(node_id),
      calculator_type_(calculator_type),
      node_config_(node_config),
      profiling_context_(std::move(profiling_context)) {
  // Reads from the stored copy, which is already built because node_config_ is declared before
  // options_.
  options_.Initialize(node_config_);
}

void CalculatorState::ResetBetweenRuns() {
  input_side_packets_ = nullptr;
  counter_factory_ = nullptr;
}

const kavemi::CalculatorOptions& CalculatorState::Options() const {
  return node_config_.options();
}

void CalculatorState::SetInputSidePackets(const PacketSet* input_side_packets) {
  // A null set would make the node unusable for the run, so it aborts here instead.
  CHECK(input_side_packets);
  input_side_packets_ = input_side_packets;
}

void CalculatorState::SetOutputSidePackets(
    OutputSidePacketSet* output_side_packets) {
  CHECK(output_side_packets);
  output_side_packets_ = output_side_packets;
}

Counter* CalculatorState::GetCounter(const std::string& name) {
  CHECK(counter_factory_);
  // A node named "scaler" asking for "frames" gets the counter "scaler-frames". The call aborts
  // outside a run, when the factory is null.
  return counter_factory_->GetCounter(absl::StrCat(node_name_, "-", name));
}

absl::Status CalculatorState::SetServicePacket(const GraphServiceBase& service,
                                               Packet packet) {
  // Forwarded to the service manager, returning its status.
  return graph_service_manager_.SetServicePacket(service, std::move(packet));
}

}  // namespace orvanta
