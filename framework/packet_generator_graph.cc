/*
 * Keeps the state that PacketGeneratorGraph's entry points share and routes their calls.
 * Initialize stores the borrowed graph configuration and executor, and copies the given side
 * packets as the base packets. RunGraphSetup hands its output map and optional index list to
 * ExecuteGenerators, the one private step that schedules generators. ProcessGraph is the
 * standalone path. It reaches that step through RunGraphSetup.
 */
#include "framework/packet_generator_graph.h"

namespace orvanta {

PacketGeneratorGraph::~PacketGeneratorGraph() = default;

absl::Status PacketGeneratorGraph::Initialize(
    const ValidatedGraphConfig* validated_graph, Executor* executor,
    const std::map<std::string, Packet>& input_side_packets) {
  validated_graph_ = validated_graph;
  executor_ = executor;
  // Stored by value, so the caller's map may go away after the call. BasePackets() returns this
  // copy.
  base_packets_ = input_side_packets;
  return absl::UnimplementedError("PacketGeneratorGraph::Initialize");
}

absl::Status PacketGeneratorGraph::RunGraphSetup(
    const std::map<std::string, Packet>& input_side_packets,
    std::map<std::string, Packet>* output_side_packets,
    std::vector<int>* non_scheduled_generators) const {
  // Passes initial=false to mark a per-run pass, as opposed to the pass made while initialising.
  return ExecuteGenerators(output_side_packets, non_scheduled_generators,
                           /*initial=*/false);
}

absl::Status PacketGeneratorGraph::InitializeGraph(
    const std::map<std::string, Packet>& input_side_packets,
    const std::vector<kavemi::PacketFactoryConfig>& packet_factories,
    const std::vector<kavemi::PacketGeneratorConfig>& packet_generators) {
  return absl::UnimplementedError("PacketGeneratorGraph::InitializeGraph");
}

absl::Status PacketGeneratorGraph::ProcessGraph(
    const std::map<std::string, Packet>& input_side_packets,
    std::map<std::string, Packet>* output_side_packets) {
  // Leaves non_scheduled_generators at its null default, so the standalone path collects no
  // indices of unrun generators.
  return RunGraphSetup(input_side_packets, output_side_packets);
}

std::vector<kavemi::PacketGeneratorConfig>
PacketGeneratorGraph::GetNonBaseGenerators() const {
  return {};
}

absl::Status PacketGeneratorGraph::ExecuteGenerators(
    std::map<std::string, Packet>*, std::vector<int>*, bool) const {
  return absl::UnimplementedError("PacketGeneratorGraph::ExecuteGenerators");
}

}  // namespace orvanta
