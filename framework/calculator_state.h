#ifndef FRAMEWORK_CALCULATOR_STATE_H_
#define FRAMEWORK_CALCULATOR_STATE_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "framework/calculator.pb.h"
#include "framework/collection_item_id.h"
#include "framework/counter.h"
#include "framework/counter_factory.h"
#include "framework/graph_service.h"
#include "framework/graph_service_manager.h"
#include "framework/output_side_packet.h"
#include "framework/packet.h"
#include "framework/packet_set.h"
#include "framework/profiler/graph_profiler.h"
#include "framework/tool/options_map.h"

namespace orvanta {

// Where the streams of a typed port lie among a node's inputs or outputs,
// found once before the node runs. The tag is the port declaration's own
// string, compared by address: a port reaches its streams without a lookup
// by name on every access.
struct ResolvedPort {
  const char* tag = nullptr;
  bool output = false;
  // Invalid, with count 0, when the node has no stream of the tag.
  CollectionItemId begin;
  int count = 0;
};

// What every context of one node shares: its identity, configuration,
// services, side packets and counters. Owned by the node. The side packet
// and counter pointers are set before a run and cleared after it; nothing
// here changes while the node's calculator runs.
class CalculatorState {
 public:
  CalculatorState(const std::string& node_name, int node_id,
                  const std::string& calculator_type,
                  const kavemi::CalculatorGraphConfig::Node& node_config,
                  std::shared_ptr<ProfilingContext> profiling_context);
  CalculatorState(const CalculatorState&) = delete;
  CalculatorState& operator=(const CalculatorState&) = delete;

  // Drops the pointers that belong to one run.
  void ResetBetweenRuns();

  const std::string& NodeName() const { return node_name_; }
  int NodeId() const { return node_id_; }
  const std::string& CalculatorType() const { return calculator_type_; }
  const kavemi::CalculatorGraphConfig::Node& NodeConfig() const {
    return node_config_;
  }
  // The node's options message, or its default instance.
  const kavemi::CalculatorOptions& Options() const;
  template <class T>
  const T& Options() const {
    return options_.Get<T>();
  }

  ProfilingContext* GetProfilingContext() const {
    return profiling_context_.get();
  }
  const std::shared_ptr<ProfilingContext>& GetSharedProfilingContext() const {
    return profiling_context_;
  }

  // Both borrowed; must outlive the run.
  void SetInputSidePackets(const PacketSet* input_side_packets);
  void SetOutputSidePackets(OutputSidePacketSet* output_side_packets);
  // Null between runs.
  const PacketSet* InputSidePackets() const { return input_side_packets_; }
  OutputSidePacketSet* OutputSidePackets() const {
    return output_side_packets_;
  }

  // Borrowed; null between runs.
  void SetCounterFactory(CounterFactory* counter_factory) {
    counter_factory_ = counter_factory;
  }
  // The counter "<node name>-<name>"; only during a run.
  Counter* GetCounter(const std::string& name);

  // Set while the node's calculator is made, before any of its calls.
  void SetResolvedPorts(std::vector<ResolvedPort> ports) {
    resolved_ports_ = std::move(ports);
  }
  const std::vector<ResolvedPort>& ResolvedPorts() const {
    return resolved_ports_;
  }

  absl::Status SetServicePacket(const GraphServiceBase& service,
                                Packet packet);
  const GraphServiceManager& GetServiceManager() const {
    return graph_service_manager_;
  }

 private:
  const std::string node_name_;
  const int node_id_;
  const std::string calculator_type_;
  const kavemi::CalculatorGraphConfig::Node node_config_;
  tool::OptionsMap options_;
  std::shared_ptr<ProfilingContext> profiling_context_;
  GraphServiceManager graph_service_manager_;
  const PacketSet* input_side_packets_ = nullptr;
  OutputSidePacketSet* output_side_packets_ = nullptr;
  CounterFactory* counter_factory_ = nullptr;
  std::vector<ResolvedPort> resolved_ports_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_CALCULATOR_STATE_H_
