#ifndef FRAMEWORK_FLAT_GRAPH_ARRAYS_FOR_TEST_H_
#define FRAMEWORK_FLAT_GRAPH_ARRAYS_FOR_TEST_H_

#include <memory>

#include "compat/log/check.h"
#include "framework/input_stream_manager.h"
#include "framework/output_side_packet_impl.h"
#include "framework/output_stream_manager.h"
#include "framework/validated_graph_config.h"

namespace orvanta {

// The flat arrays of stream managers and output side packets that a graph
// builds from its validated configuration, for tests that drive nodes
// without a graph. Each has one spare element, so that empty tables still
// give valid pointers.
struct FlatGraphArrays {
  void Initialize(const ValidatedGraphConfig& validated) {
    inputs = std::make_unique<InputStreamManager[]>(
        validated.InputStreamInfos().size() + 1);
    outputs = std::make_unique<OutputStreamManager[]>(
        validated.OutputStreamInfos().size() + 1);
    side_packets = std::make_unique<OutputSidePacketImpl[]>(
        validated.OutputSidePacketInfos().size() + 1);
    for (size_t i = 0; i < validated.InputStreamInfos().size(); ++i) {
      const EdgeInfo& edge = validated.InputStreamInfos()[i];
      CHECK_OK(inputs[i].Initialize(edge.name, edge.packet_type,
                                    edge.back_edge));
    }
    for (size_t i = 0; i < validated.OutputStreamInfos().size(); ++i) {
      const EdgeInfo& edge = validated.OutputStreamInfos()[i];
      CHECK_OK(outputs[i].Initialize(edge.name, edge.packet_type));
    }
    for (size_t i = 0; i < validated.OutputSidePacketInfos().size(); ++i) {
      const EdgeInfo& edge = validated.OutputSidePacketInfos()[i];
      CHECK_OK(side_packets[i].Initialize(edge.name, edge.packet_type));
    }
  }

  std::unique_ptr<InputStreamManager[]> inputs;
  std::unique_ptr<OutputStreamManager[]> outputs;
  std::unique_ptr<OutputSidePacketImpl[]> side_packets;
};

}  // namespace orvanta

#endif  // FRAMEWORK_FLAT_GRAPH_ARRAYS_FOR_TEST_H_
