// The graph's GPU set-up steps. Without the GPU layer a graph has no GPU
// resources, so each step finds nothing to do.

#include "framework/calculator_graph.h"
#include "util/task/status_macros.h"

namespace orvanta {

absl::Status CalculatorGraph::SetGpuResources(
    std::shared_ptr<GpuResources> resources) {
  RET_CHECK(resources != nullptr);
  return absl::UnimplementedError(
      "GPU resources are not supported by this build of the graph");
}

void MaybeFixupLegacyGpuNodeContract(CalculatorNode& /*node*/) {}

absl::Status CalculatorGraph::MaybeSetUpGpuServiceFromLegacySidePacket(
    Packet /*legacy_sp*/) {
  return absl::OkStatus();
}

absl::Status CalculatorGraph::PrepareGpu() { return absl::OkStatus(); }

std::map<std::string, Packet> CalculatorGraph::MaybeCreateLegacyGpuSidePacket(
    Packet /*legacy_side_packet*/) {
  return {};
}

}  // namespace orvanta
