#ifndef FRAMEWORK_CALCULATOR_CONTEXT_H_
#define FRAMEWORK_CALCULATOR_CONTEXT_H_

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "compat/log/check.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_state.h"
#include "framework/collection.h"
#include "framework/counter.h"
#include "framework/graph_service.h"
#include "framework/input_stream.h"
#include "framework/input_stream_shard.h"
#include "framework/output_side_packet.h"
#include "framework/output_stream.h"
#include "framework/output_stream_shard.h"
#include "framework/packet_set.h"
#include "framework/profiler/graph_profiler.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"

namespace orvanta {

using InputStreamShardSet = internal::Collection<InputStreamShard>;
using OutputStreamShardSet = internal::Collection<OutputStreamShard>;
using InputStreamSet =
    internal::Collection<InputStream, internal::CollectionStorage::kStorePointer>;
using OutputStreamSet =
    internal::Collection<OutputStream,
                         internal::CollectionStorage::kStorePointer>;

// What a calculator's Open, Process and Close see of the graph for one
// invocation: its input and output shards, side packets, input timestamp,
// options, services and counters. Reused across invocations; used by one
// invocation at a time.
class CalculatorContext {
 public:
  // `calculator_state` is borrowed and must outlive the context.
  CalculatorContext(CalculatorState* calculator_state,
                    std::shared_ptr<tool::TagMap> input_tag_map,
                    std::shared_ptr<tool::TagMap> output_tag_map);
  CalculatorContext(const CalculatorContext&) = delete;
  CalculatorContext& operator=(const CalculatorContext&) = delete;

  const std::string& CalculatorType() const;
  const std::string& NodeName() const;
  int NodeId() const;
  // The node's options message, or its default instance.
  const kavemi::CalculatorOptions& Options() const;
  template <class T>
  const T& Options() const {
    return state().Options<T>();
  }

  // The counter "<node name>-<name>", shared by all contexts of the node.
  Counter* GetCounter(const std::string& name);

  const PacketSet& InputSidePackets() const;
  OutputSidePacketSet& OutputSidePackets();

  InputStreamShardSet& Inputs() { return inputs_; }
  const InputStreamShardSet& Inputs() const { return inputs_; }
  OutputStreamShardSet& Outputs() { return outputs_; }
  const OutputStreamShardSet& Outputs() const { return outputs_; }
  // The shards through their abstract faces; built on first use.
  const InputStreamSet& InputStreams() const;
  OutputStreamSet& OutputStreams();

  // The timestamp of the current invocation; Unset() when there is none,
  // Done() while closing.
  Timestamp InputTimestamp() const {
    return input_timestamps_.empty() ? Timestamp::Unset()
                                     : input_timestamps_.front();
  }

  // Only from Open(): every output stream follows the input timestamp plus
  // `offset`.
  void SetOffset(TimestampDiff offset);

  // May be null.
  ProfilingContext* GetProfilingContext() const {
    return state().GetProfilingContext();
  }

  // The node's object of `service`; an unavailable binding when the graph
  // has none.
  template <typename T>
  ServiceBinding<T> Service(const GraphService<T>& service) const {
    return ServiceBinding<T>(
        state().GetServiceManager().GetServiceObject(service));
  }

  // The typed ports of the node's calculator, resolved when it was made
  // (api2 ports); set only then.
  absl::Span<const ResolvedPort> ResolvedPorts() const {
    if (calculator_state_ == nullptr) return {};
    return calculator_state_->ResolvedPorts();
  }
  void SetResolvedPorts(std::vector<ResolvedPort> ports) {
    state().SetResolvedPorts(std::move(ports));
  }

  // Set by the node before it closes the calculator.
  void SetGraphStatus(const absl::Status& status) { graph_status_ = status; }
  const absl::Status& GraphStatus() const { return graph_status_; }

 private:
  // Both queue and pop timestamps: one per scheduled timestamp.
  friend class CalculatorContextManager;
  friend class InputStreamHandler;
  // Queues the open, source and close timestamps itself.
  friend class CalculatorNode;

  const CalculatorState& state() const {
    CHECK(calculator_state_);
    return *calculator_state_;
  }
  CalculatorState& state() {
    CHECK(calculator_state_);
    return *calculator_state_;
  }

  int NumberOfTimestamps() const {
    return static_cast<int>(input_timestamps_.size());
  }
  void PushInputTimestamp(Timestamp input_timestamp) {
    input_timestamps_.push_back(input_timestamp);
  }
  void PopInputTimestamp() {
    CHECK(!input_timestamps_.empty());
    input_timestamps_.pop_front();
  }

  CalculatorState* const calculator_state_;
  InputStreamShardSet inputs_;
  OutputStreamShardSet outputs_;
  mutable std::unique_ptr<InputStreamSet> input_streams_;
  std::unique_ptr<OutputStreamSet> output_streams_;
  std::deque<Timestamp> input_timestamps_;
  absl::Status graph_status_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_CALCULATOR_CONTEXT_H_
