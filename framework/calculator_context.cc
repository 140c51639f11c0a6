/*
 * Forwards the node's identity, options, counters and side packets to the borrowed
 * CalculatorState, whose accessor aborts when that pointer is null. The abstract stream sets are
 * built lazily from the context's own shard collections and cached, so later calls return the same
 * set.
 */
#include "framework/calculator_context.h"

#include <utility>

namespace orvanta {

CalculatorContext::CalculatorContext(
    CalculatorState* calculator_state,
    std::shared_ptr<tool::TagMap> input_tag_map,
    std::shared_ptr<tool::TagMap> output_tag_map)
    : calculator_state_(calculator_state),
      inputs_(std::move(input_tag_map)),
      outputs_(std::move(output_tag_map)) {}

const std::string& CalculatorContext::CalculatorType() const {
  return state().CalculatorType();
}

const std::string& CalculatorContext::NodeName() const {
  return state().NodeName();
}

int CalculatorContext::NodeId() const { return state().NodeId(); }

const kavemi::CalculatorOptions& CalculatorContext::Options() const {
  return state().Options();
}

Counter* CalculatorContext::GetCounter(const std::string& name) {
  return state().GetCounter(name);
}

const PacketSet& CalculatorContext::InputSidePackets() const {
  const PacketSet* side_packets = state().InputSidePackets();
  // A null set aborts the process rather than yielding an empty PacketSet.
  CHECK(side_packets) << "input side packets are only set during a run";
  return *side_packets;
}

OutputSidePacketSet& CalculatorContext::OutputSidePackets() {
  OutputSidePacketSet* side_packets = state().OutputSidePackets();
  CHECK(side_packets) << "output side packets are set by the node";
  return *side_packets;
}

const InputStreamSet& CalculatorContext::InputStreams() const {
  if (input_streams_ == nullptr) {
    // Built on the first call and kept in the mutable member, so a const context can still fill
    // its cache.
    auto streams = std::make_unique<InputStreamSet>(inputs_.TagMap());
    for (CollectionItemId id = inputs_.BeginId(); id < inputs_.EndId(); ++id) {
      // The pointer-storing collection holds non-const pointers, hence the cast away from the
      // const shard that the const view returns.
      streams->GetPtr(id) =
          const_cast<InputStreamShard*>(&inputs_.Get(id));
    }
    input_streams_ = std::move(streams);
  }
  return *input_streams_;
}

OutputStreamSet& CalculatorContext::OutputStreams() {
  if (output_streams_ == nullptr) {
    output_streams_ = std::make_unique<OutputStreamSet>(outputs_.TagMap());
    for (CollectionItemId id = outputs_.BeginId(); id < outputs_.EndId();
         ++id) {
      // Each entry points at the shard with the same id, so a tag and index resolve to the same
      // stream in both views.
      output_streams_->GetPtr(id) = &outputs_.Get(id);
    }
  }
  return *output_streams_;
}

void CalculatorContext::SetOffset(TimestampDiff offset) {
  // One offset goes to every output shard; an offset of 0 makes each output follow the input
  // timestamp exactly.
  for (OutputStreamShard& shard : outputs_) shard.SetOffset(offset);
}

}  // namespace orvanta
