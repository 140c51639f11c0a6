#ifndef FRAMEWORK_PACKET_GENERATOR_GRAPH_H_
#define FRAMEWORK_PACKET_GENERATOR_GRAPH_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "framework/executor.h"
#include "framework/packet.h"
#include "framework/packet_factory.pb.h"
#include "framework/packet_generator.pb.h"
#include "framework/validated_graph_config.h"

namespace orvanta {

// Runs a graph's packet generators outside the dataflow: once at
// initialisation with the side packets given then (the base packets), and
// again before every run with that run's side packets. A generator runs as
// soon as all its input side packets exist, in parallel with others when an
// executor is given. Not thread-safe: one caller at a time; generators run on
// the executor during a call, and every call returns after they finished.
class PacketGeneratorGraph {
 public:
  PacketGeneratorGraph() = default;
  PacketGeneratorGraph(const PacketGeneratorGraph&) = delete;
  PacketGeneratorGraph& operator=(const PacketGeneratorGraph&) = delete;
  virtual ~PacketGeneratorGraph();

  // `validated_graph` and `executor` are borrowed and must outlive this
  // object; a null executor runs every generator on the calling thread.
  // Runs the generators that `input_side_packets` make runnable.
  virtual absl::Status Initialize(
      const ValidatedGraphConfig* validated_graph, Executor* executor,
      const std::map<std::string, Packet>& input_side_packets);

  // Fills `output_side_packets` with the base packets, the run's side packets
  // and everything the remaining generators make from them. The indices of
  // generators that still could not run go to `non_scheduled_generators`
  // when given; the graph runs those as nodes.
  virtual absl::Status RunGraphSetup(
      const std::map<std::string, Packet>& input_side_packets,
      std::map<std::string, Packet>* output_side_packets,
      std::vector<int>* non_scheduled_generators = nullptr) const;

  virtual const std::map<std::string, Packet>& BasePackets() const {
    return base_packets_;
  }
  // Generators that did not run during Initialize, ascending.
  virtual const std::vector<int>& NonBaseGenerators() const {
    return non_base_generators_;
  }

  // Standalone use, without a calculator graph: validates a configuration
  // of only these factories and generators and runs them on an owned pool.
  virtual absl::Status InitializeGraph(
      const std::map<std::string, Packet>& input_side_packets,
      const std::vector<kavemi::PacketFactoryConfig>& packet_factories,
      const std::vector<kavemi::PacketGeneratorConfig>& packet_generators);
  virtual absl::Status ProcessGraph(
      const std::map<std::string, Packet>& input_side_packets,
      std::map<std::string, Packet>* output_side_packets);

  // Copies of the configurations of NonBaseGenerators(), in index order.
  virtual std::vector<kavemi::PacketGeneratorConfig> GetNonBaseGenerators()
      const;

 private:
  // Runs every generator that is not yet done and can run on `side_packets`,
  // adding their outputs; fills `non_scheduled_generators` with those that
  // could not run.
  absl::Status ExecuteGenerators(std::map<std::string, Packet>* side_packets,
                                 std::vector<int>* non_scheduled_generators,
                                 bool initial) const;

  const ValidatedGraphConfig* validated_graph_ = nullptr;
  std::unique_ptr<ValidatedGraphConfig> owned_validated_graph_;
  Executor* executor_ = nullptr;
  std::unique_ptr<Executor> owned_executor_;
  std::map<std::string, Packet> base_packets_;
  std::vector<int> non_base_generators_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_PACKET_GENERATOR_GRAPH_H_
