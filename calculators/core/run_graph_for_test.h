#ifndef CALCULATORS_CORE_RUN_GRAPH_FOR_TEST_H_
#define CALCULATORS_CORE_RUN_GRAPH_FOR_TEST_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "google/protobuf/text_format.h"

namespace orvanta {

using PacketsByStream = std::map<std::string, std::vector<Packet>>;

// Runs one graph: feeds `inputs` (each packet already timestamped; the
// streams in name order, each one whole), closes the sources and returns
// what arrived on `outputs`, or the first error of initialisation or run;
// `on_error`, when given, receives what arrived before a failed run ended.
inline absl::StatusOr<PacketsByStream> RunGraphForTest(
    const std::string& config_text, const PacketsByStream& inputs,
    const std::vector<std::string>& outputs,
    const std::map<std::string, Packet>& side_packets = {},
    bool observe_bounds = false, PacketsByStream* on_error = nullptr) {
  kavemi::CalculatorGraphConfig config;
  if (!google::protobuf::TextFormat::ParseFromString(config_text, &config)) {
    return absl::InvalidArgumentError("unparsable test configuration");
  }
  CalculatorGraph graph;
  absl::Status status = graph.Initialize(std::move(config), side_packets);
  if (!status.ok()) return status;
  PacketsByStream received;
  for (const std::string& name : outputs) {
    std::vector<Packet>* sink = &received[name];
    status = graph.ObserveOutputStream(
        name,
        [sink](const Packet& packet) {
          sink->push_back(packet);
          return absl::OkStatus();
        },
        observe_bounds);
    if (!status.ok()) return status;
  }
  status = graph.StartRun({});
  if (!status.ok()) return status;
  for (const auto& [name, packets] : inputs) {
    for (const Packet& packet : packets) {
      if (status.ok()) status = graph.AddPacketToInputStream(name, packet);
    }
  }
  absl::Status closed = graph.CloseAllPacketSources();
  absl::Status done = graph.WaitUntilDone();
  if (on_error != nullptr) *on_error = received;
  if (!status.ok()) return status;
  if (!closed.ok()) return closed;
  if (!done.ok()) return done;
  return received;
}

}  // namespace orvanta

#endif  // CALCULATORS_CORE_RUN_GRAPH_FOR_TEST_H_
