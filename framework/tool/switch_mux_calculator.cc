#include "framework/tool/switch_mux_calculator.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator_base.h"
#include "framework/calculator_contract.h"
#include "framework/collection_item_id.h"
#include "framework/packet.h"
#include "framework/tool/switch_container.h"
#include "framework/tool/switch_container.pb.h"

namespace orvanta {
namespace {

using tool::kEnableTag;
using tool::kSelectTag;

}  // namespace

Timestamp ChannelSettledTimestamp(CalculatorContext* cc) {
  if (cc->Inputs().HasTag(kEnableTag)) {
    return cc->Inputs().Get(kEnableTag, 0).Value().Timestamp();
  }
  if (cc->Inputs().HasTag(kSelectTag)) {
    return cc->Inputs().Get(kSelectTag, 0).Value().Timestamp();
  }
  return Timestamp::Done();
}

// The exit node of an expanded switch container: forwards to output (T, i)
// what input ("C" + n + "__" + T, i) carries while channel n is in force.
// The selection history splits time into segments; a segment's packets are
// sent only once every input of the previous segment's channel has settled
// up to its start, so output timestamps never go backwards on a switch.
// Registered as "SwitchMuxCalculator".
class SwitchMuxCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  void RecordChannel(CalculatorContext* cc);
  void RecordPackets(CalculatorContext* cc);
  void SendActivePackets(CalculatorContext* cc);

  int channel_index_ = 0;
  std::set<std::string> channel_tags_;
  kavemi::SwitchContainerOptions options_;
  std::map<CollectionItemId, std::deque<Packet>> input_queue_;
  std::map<Timestamp, int> channel_history_;
};

absl::Status SwitchMuxCalculator::GetContract(CalculatorContract* cc) {
  tool::SetSelectionTypes(cc);
  tool::SetChannelPortTypes(cc->Outputs(), cc->Inputs());
  tool::SetChannelPortTypes(cc->OutputSidePackets(), cc->InputSidePackets());
  cc->SetInputStreamHandler("ImmediateInputStreamHandler");
  cc->SetProcessTimestampBounds(true);
  return absl::OkStatus();
}

absl::Status SwitchMuxCalculator::Open(CalculatorContext* cc) {
  options_ = cc->Options<kavemi::SwitchContainerOptions>();
  channel_index_ = tool::GetChannelIndex(*cc, 0);
  channel_tags_ = tool::ChannelTags(*cc->Inputs().TagMap());
  channel_history_[Timestamp::Unstarted()] = channel_index_;

  // Only the channel selected at open provides the side packets.
  for (const std::string& tag :
       tool::ChannelTags(*cc->InputSidePackets().TagMap())) {
    for (int i = 0; i < cc->OutputSidePackets().NumEntries(tag); ++i) {
      const std::string channel_tag = tool::ChannelTag(tag, channel_index_);
      const CollectionItemId id = cc->InputSidePackets().GetId(channel_tag, i);
      if (!id.IsValid()) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Channel ", channel_index_, " has no input side packet \"",
            channel_tag, "\" index ", i, " for output side packet \"", tag,
            "\" index ", i));
      }
      cc->OutputSidePackets().Get(tag, i).Set(cc->InputSidePackets().Get(id));
    }
  }
  return absl::OkStatus();
}

absl::Status SwitchMuxCalculator::Process(CalculatorContext* cc) {
  RecordChannel(cc);
  RecordPackets(cc);
  SendActivePackets(cc);
  return absl::OkStatus();
}

void SwitchMuxCalculator::RecordChannel(CalculatorContext* cc) {
  const Timestamp selection = ChannelSettledTimestamp(cc);
  const int channel = tool::GetChannelIndex(*cc, channel_index_);
  if (selection == cc->InputTimestamp() && channel != channel_index_) {
    channel_index_ = channel;
    channel_history_[selection] = channel;
  }
}

void SwitchMuxCalculator::RecordPackets(CalculatorContext* cc) {
  const Timestamp t = cc->InputTimestamp();
  for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId();
       ++id) {
    if (id == cc->Inputs().GetId(kSelectTag, 0) ||
        id == cc->Inputs().GetId(kEnableTag, 0)) {
      continue;
    }
    const Packet& value = cc->Inputs().Get(id).Value();
    if (value.Timestamp() == t) input_queue_[id].push_back(value);
  }
}

void SwitchMuxCalculator::SendActivePackets(CalculatorContext* cc) {
  auto entry = channel_history_.begin();
  auto last_finished = channel_history_.end();
  while (true) {
    const Timestamp start = entry->first;
    const int channel = entry->second;
    const auto next = std::next(entry);
    const bool is_last = next == channel_history_.end();
    const Timestamp end =
        is_last ? ChannelSettledTimestamp(cc).NextAllowedInStream()
                : next->first;
    Timestamp settled = Timestamp::Done();
    for (const std::string& tag : channel_tags_) {
      // A negative channel has no inputs: it sends nothing.
      const std::string channel_tag =
          channel < 0 ? std::string() : tool::ChannelTag(tag, channel);
      const int count = channel < 0 ? 0 : cc->Inputs().NumEntries(channel_tag);
      for (int i = 0; i < count; ++i) {
        const CollectionItemId input_id = cc->Inputs().GetId(channel_tag, i);
        const CollectionItemId output_id = cc->Outputs().GetId(tag, i);
        std::deque<Packet>& queue = input_queue_[input_id];
        while (!queue.empty() && queue.front().Timestamp() < end) {
          if (queue.front().Timestamp() >= start && output_id.IsValid()) {
            cc->Outputs().Get(output_id).AddPacket(queue.front());
          }
          queue.pop_front();
        }
        settled =
            std::min(settled, cc->Inputs().Get(input_id).Value().Timestamp());
      }
    }
    // The last segment reaches up to where the selection has settled: any
    // later switch is stamped after that, so other channels' packets below
    // it can never be sent. Dropping them keeps memory bounded while one
    // selection holds.
    if (!is_last && settled.NextAllowedInStream() < end) break;
    // The segment is over: what any channel queued inside it is stale.
    for (auto& [id, queue] : input_queue_) {
      while (!queue.empty() && queue.front().Timestamp() < end) {
        queue.pop_front();
      }
    }
    if (is_last) break;
    last_finished = entry;
    entry = next;
  }
  if (last_finished != channel_history_.end()) {
    channel_history_.erase(channel_history_.begin(), std::next(last_finished));
  }
}

REGISTER_CALCULATOR(SwitchMuxCalculator);

}  // namespace orvanta
