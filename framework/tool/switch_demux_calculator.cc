#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "absl/status/status.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/collection_item_id.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "framework/tool/switch_container.h"
#include "framework/tool/switch_container.pb.h"
#include "framework/tool/switch_mux_calculator.h"

namespace orvanta {
namespace {

using tool::kEnableTag;
using tool::kSelectTag;

}  // namespace

// The entry node of an expanded switch container: sends each packet of
// input (T, i) to output ("C" + n + "__" + T, i) of the channel n in force
// at the packet's timestamp. Packets wait in per-input queues until the
// selection has settled up to them; empty packets in the queues stand for
// settled bounds. Once an input has settled past a switch, the channel
// that was in force before it learns its bound up to the switch: a channel
// node waiting on an input that carries only bounds (a control with no
// value yet) must not wait forever when that input settles past both sides
// of a switch at once. A channel never in force learns nothing. Registered
// as "SwitchDemuxCalculator".
class SwitchDemuxCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  void RecordPackets(CalculatorContext* cc);
  void SendActivePackets(CalculatorContext* cc);
  // The channel in force at `timestamp`; -1 when none is recorded.
  int ChannelIndex(Timestamp timestamp) const;
  // Input (tag, index) `id` has sent everything up to `routed`: each
  // channel in force in that span gets its output's bound moved to the end
  // of its span.
  void SettleChannels(CalculatorContext* cc, const std::string& tag, int index,
                      CollectionItemId id, Timestamp routed);

  int channel_index_ = 0;
  std::set<std::string> channel_tags_;
  std::map<CollectionItemId, std::deque<Packet>> input_queue_;
  std::map<Timestamp, int> channel_history_;
  // Per input: up to where the channels' bounds have been moved.
  std::map<CollectionItemId, Timestamp> settled_channels_;
};

absl::Status SwitchDemuxCalculator::GetContract(CalculatorContract* cc) {
  tool::SetSelectionTypes(cc);
  tool::SetChannelPortTypes(cc->Inputs(), cc->Outputs());
  tool::SetChannelPortTypes(cc->InputSidePackets(), cc->OutputSidePackets());
  if (!cc->Options<kavemi::SwitchContainerOptions>().synchronize_io()) {
    cc->SetInputStreamHandler("ImmediateInputStreamHandler");
  }
  cc->SetProcessTimestampBounds(true);
  return absl::OkStatus();
}

absl::Status SwitchDemuxCalculator::Open(CalculatorContext* cc) {
  channel_index_ = tool::GetChannelIndex(*cc, 0);
  channel_tags_ = tool::ChannelTags(*cc->Outputs().TagMap());
  channel_history_[Timestamp::Unstarted()] = channel_index_;

  // Side packets go to every channel, not only the active one. Both loops
  // run over the channel ports that exist.
  for (const std::string& channel_tag :
       cc->OutputSidePackets().TagMap()->GetTags()) {
    std::string tag;
    int channel;
    if (!tool::ParseChannelNumber(channel_tag, &tag, &channel)) continue;
    const int count =
        std::min(cc->OutputSidePackets().NumEntries(channel_tag),
                 cc->InputSidePackets().NumEntries(tag));
    for (int i = 0; i < count; ++i) {
      cc->OutputSidePackets()
          .Get(channel_tag, i)
          .Set(cc->InputSidePackets().Get(tag, i));
    }
  }

  for (const std::string& channel_tag : cc->Outputs().TagMap()->GetTags()) {
    std::string tag;
    int channel;
    if (!tool::ParseChannelNumber(channel_tag, &tag, &channel)) continue;
    const int count = std::min(cc->Outputs().NumEntries(channel_tag),
                               cc->Inputs().NumEntries(tag));
    for (int i = 0; i < count; ++i) {
      const Packet& header = cc->Inputs().Get(tag, i).Header();
      if (!header.IsEmpty()) cc->Outputs().Get(channel_tag, i).SetHeader(header);
    }
  }
  return absl::OkStatus();
}

absl::Status SwitchDemuxCalculator::Process(CalculatorContext* cc) {
  RecordPackets(cc);
  SendActivePackets(cc);
  return absl::OkStatus();
}

void SwitchDemuxCalculator::RecordPackets(CalculatorContext* cc) {
  const Timestamp t = cc->InputTimestamp();
  for (const std::string& tag : channel_tags_) {
    for (int i = 0; i < cc->Inputs().NumEntries(tag); ++i) {
      const CollectionItemId id = cc->Inputs().GetId(tag, i);
      const Packet& value = cc->Inputs().Get(id).Value();
      if (value.Timestamp() == t) input_queue_[id].push_back(value);
    }
  }
  const Timestamp selection = ChannelSettledTimestamp(cc);
  const int channel = tool::GetChannelIndex(*cc, channel_index_);
  if (selection == t && channel != channel_index_) {
    channel_index_ = channel;
    channel_history_[selection] = channel;
  }
}

void SwitchDemuxCalculator::SendActivePackets(CalculatorContext* cc) {
  const Timestamp selection = ChannelSettledTimestamp(cc);
  Timestamp settled = Timestamp::Done();
  for (const std::string& tag : channel_tags_) {
    for (int i = 0; i < cc->Inputs().NumEntries(tag); ++i) {
      const CollectionItemId id = cc->Inputs().GetId(tag, i);
      std::deque<Packet>& queue = input_queue_[id];
      while (!queue.empty() && queue.front().Timestamp() <= selection) {
        const Packet& packet = queue.front();
        // A negative channel, or one without this output, drops the packet.
        const int channel = ChannelIndex(packet.Timestamp());
        const CollectionItemId output_id =
            channel < 0
                ? CollectionItemId::GetInvalid()
                : cc->Outputs().GetId(tool::ChannelTag(tag, channel), i);
        if (output_id.IsValid()) cc->Outputs().Get(output_id).AddPacket(packet);
        queue.pop_front();
      }
      const Timestamp input_settled =
          queue.empty() ? cc->Inputs().Get(id).Value().Timestamp()
                        : queue.front().Timestamp().PreviousAllowedInStream();
      // Up to here this input's channels are known and have all they get.
      const Timestamp routed = std::min(input_settled, selection);
      SettleChannels(cc, tag, i, id, routed);
      settled = std::min(settled, routed);
    }
  }
  // Keep the entry in force at the oldest timestamp still expected.
  const Timestamp oldest = settled.NextAllowedInStream();
  auto keep = channel_history_.upper_bound(oldest);
  if (keep != channel_history_.begin()) --keep;
  channel_history_.erase(channel_history_.begin(), keep);
}

void SwitchDemuxCalculator::SettleChannels(CalculatorContext* cc,
                                           const std::string& tag, int index,
                                           CollectionItemId id,
                                           Timestamp routed) {
  if (!routed.IsRangeValue() || routed == Timestamp::Max()) return;
  auto [done, inserted] = settled_channels_.emplace(id, Timestamp::Unset());
  if (!inserted && routed <= done->second) return;
  const Timestamp next_bound = routed.NextAllowedInStream();
  for (auto entry = channel_history_.begin();
       entry != channel_history_.end() && entry->first <= routed; ++entry) {
    const auto next = std::next(entry);
    // A span that ended where the bounds already were.
    if (next != channel_history_.end() && next->first <= done->second) {
      continue;
    }
    if (entry->second < 0) continue;
    const CollectionItemId output_id =
        cc->Outputs().GetId(tool::ChannelTag(tag, entry->second), index);
    if (!output_id.IsValid()) continue;
    const Timestamp bound = next == channel_history_.end()
                                ? next_bound
                                : std::min(next_bound, next->first);
    OutputStream& output = cc->Outputs().Get(output_id);
    if (bound > output.NextTimestampBound()) {
      output.SetNextTimestampBound(bound);
    }
  }
  done->second = routed;
}

int SwitchDemuxCalculator::ChannelIndex(Timestamp timestamp) const {
  auto it = channel_history_.upper_bound(timestamp);
  if (it == channel_history_.begin()) return -1;
  return std::prev(it)->second;
}

REGISTER_CALCULATOR(SwitchDemuxCalculator);

}  // namespace orvanta
