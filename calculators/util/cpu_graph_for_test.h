#ifndef CALCULATORS_UTIL_CPU_GRAPH_FOR_TEST_H_
#define CALCULATORS_UTIL_CPU_GRAPH_FOR_TEST_H_

// Runs a CPU-only graph over one timestamp, for tests of the calculators of
// this folder that need no GPU.

#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "google/protobuf/text_format.h"
#include "util/task/status_macros.h"

namespace orvanta {

using PacketsByStream = std::map<std::string, std::vector<Packet>>;

// Sends each of `inputs` (graph input stream name to packet) at timestamp
// 1, closes the inputs and returns what arrived on `outputs`.
inline absl::StatusOr<PacketsByStream> RunGraphOnce(
    const std::string& config_text, const std::map<std::string, Packet>& inputs,
    const std::vector<std::string>& outputs) {
  kavemi::CalculatorGraphConfig config;
  if (!google::protobuf::TextFormat::ParseFromString(config_text, &config)) {
    return absl::InvalidArgumentError("unparsable graph: " + config_text);
  }
  CalculatorGraph graph;
  RETURN_IF_ERROR(graph.Initialize(config));
  absl::Mutex mu;
  PacketsByStream received;
  for (const std::string& name : outputs) {
    received[name];
    RETURN_IF_ERROR(graph.ObserveOutputStream(
        name, [&mu, &received, name](const Packet& packet) {
          absl::MutexLock lock(&mu);
          received[name].push_back(packet);
          return absl::OkStatus();
        }));
  }
  RETURN_IF_ERROR(graph.StartRun({}));
  absl::Status status;
  for (const auto& [name, packet] : inputs) {
    status = graph.AddPacketToInputStream(name, packet.At(Timestamp(1)));
    if (!status.ok()) break;
  }
  const absl::Status closed = graph.CloseAllPacketSources();
  RETURN_IF_ERROR(graph.WaitUntilDone());
  RETURN_IF_ERROR(status);
  RETURN_IF_ERROR(closed);
  return received;
}

}  // namespace orvanta

#endif  // CALCULATORS_UTIL_CPU_GRAPH_FOR_TEST_H_
