// Republishes input side packets as stream packets: once, at a fixed or
// given timestamp, or at every packet of a "TICK" input. The single tag of
// the output streams chooses the mode. Registered as
// "SidePacketToStreamCalculator".

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "framework/tool/status_util.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

constexpr char kTagAtPreStream[] = "AT_PRESTREAM";
constexpr char kTagAtPostStream[] = "AT_POSTSTREAM";
constexpr char kTagAtZero[] = "AT_ZERO";
constexpr char kTagAtTick[] = "AT_TICK";
constexpr char kTagAtFirstTick[] = "AT_FIRST_TICK";
constexpr char kTagAtTimestamp[] = "AT_TIMESTAMP";
// TICK names an input stream whose packets give only their timestamps. TIMESTAMP names an int64_t
// input side packet, used only with AT_TIMESTAMP.
constexpr char kTagTick[] = "TICK";
constexpr char kTagSideInputTimestamp[] = "TIMESTAMP";

// The allowed output tags and the timestamp that the once-at-close modes
// emit at; Unset() for the modes that take their time elsewhere.
const std::map<std::string, Timestamp>* const kTimestampMap =
    new std::map<std::string, Timestamp>{
        {kTagAtPreStream, Timestamp::PreStream()},
        {kTagAtPostStream, Timestamp::PostStream()},
        {kTagAtZero, Timestamp(0)},
        {kTagAtTick, Timestamp::Unset()},
        {kTagAtFirstTick, Timestamp::Unset()},
        {kTagAtTimestamp, Timestamp::Unset()},
    };

}  // namespace

// GetContract checks that the tags form one valid mode and gives each output its side packet's
// type. Open records the mode. Process emits for the two tick modes and Close for the others, so
// each mode emits in exactly one of the two.
class SidePacketToStreamCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    const std::set<std::string> tags = cc->Outputs().GetTags();
    // An untagged output has the tag "", which is not a key of kTimestampMap. So a plain "out0" is
    // refused here, as are two tags or an unknown one.
    RET_CHECK(tags.size() == 1 && kTimestampMap->count(*tags.begin()) == 1)
        << "Only one of AT_PRESTREAM, AT_POSTSTREAM, AT_ZERO, AT_TICK, "
           "AT_FIRST_TICK and AT_TIMESTAMP tags is allowed and required to "
           "specify output stream(s).";
    const bool has_tick_output = cc->Outputs().HasTag(kTagAtTick) ||
                                 cc->Outputs().HasTag(kTagAtFirstTick);
    const bool has_tick_input = cc->Inputs().HasTag(kTagTick);
    // A tick mode takes its timestamps from TICK packets, so the tick output tag and the TICK
    // input must come together.
    RET_CHECK((has_tick_output && has_tick_input) ||
              (!has_tick_output && !has_tick_input))
        << "Either both TICK input and tick (AT_TICK/AT_FIRST_TICK) output "
           "should be used or none of them.";
    RET_CHECK((cc->Outputs().HasTag(kTagAtTimestamp) &&
               cc->InputSidePackets().HasTag(kTagSideInputTimestamp)) ||
              (!cc->Outputs().HasTag(kTagAtTimestamp) &&
               !cc->InputSidePackets().HasTag(kTagSideInputTimestamp)))
        << "Either both TIMESTAMP and AT_TIMESTAMP should be used or none of "
           "them.";
    const std::string output_tag = *tags.begin();
    const int num_entries = cc->Outputs().NumEntries(output_tag);
    if (output_tag == kTagAtTimestamp) {
      // NumEntries() counts side packets of every tag, so the TIMESTAMP one adds one. One output
      // with "a" and "TIMESTAMP:ts" gives 1 + 1 == 2, while adding "b" gives 2 vs. 3 and fails.
      RET_CHECK_EQ(num_entries + 1, cc->InputSidePackets().NumEntries())
          << "For AT_TIMESTAMP tag, 2 input side packets are required.";
      cc->InputSidePackets().Get(kTagSideInputTimestamp, 0).Set<int64_t>();
    } else {
      RET_CHECK_EQ(num_entries, cc->InputSidePackets().NumEntries())
          << "Same number of input side packets and output streams is "
             "required.";
    }
    // Untagged side packet i feeds output i, which gets the same packet type, whatever it is.
    for (int i = 0; i < num_entries; ++i) {
      cc->InputSidePackets().Get("", i).SetAny();
      cc->Outputs()
          .Get(output_tag, i)
          .SetSameAs(&cc->InputSidePackets().Get("", i));
    }
    if (cc->Inputs().HasTag(kTagTick)) cc->Inputs().Get(kTagTick, 0).SetAny();
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    output_tag_ = *cc->Outputs().GetTags().begin();
    if (cc->Inputs().HasTag(kTagTick)) {
      is_tick_processing_ = true;
      // Outputs carry the tick's own timestamp, so a zero offset lets the framework advance output
      // bounds along with the TICK input.
      cc->SetOffset(TimestampDiff(0));
    }
    close_on_first_tick_ = output_tag_ == kTagAtFirstTick;
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    // With no TICK input nothing is emitted here; the stop status ends Process calls so that Close
    // sends the side packets.
    if (!is_tick_processing_) return tool::StatusStop();
    // Output 0 stands for all outputs, since AT_FIRST_TICK closes every one in the same loop.
    // Later ticks are dropped here, so ticks 10, 20 and 30 give one packet at 10.
    if (cc->Outputs().Get(output_tag_, 0).IsClosed()) return absl::OkStatus();
    const Timestamp tick = cc->Inputs().Get(kTagTick, 0).Value().Timestamp();
    for (int i = 0; i < cc->Outputs().NumEntries(output_tag_); ++i) {
      OutputStream& output = cc->Outputs().Get(output_tag_, i);
      // Each side packet is restamped with the tick's time; under AT_TICK it repeats at 10, 20 and
      // 30.
      output.AddPacket(cc->InputSidePackets().Get("", i).At(tick));
      if (close_on_first_tick_) output.Close();
    }
    return absl::OkStatus();
  }

  absl::Status Close(CalculatorContext* cc) override {
    Timestamp timestamp = Timestamp::Unset();
    if (output_tag_ == kTagAtTimestamp) {
      const int64_t value =
          cc->InputSidePackets().Get(kTagSideInputTimestamp, 0).Get<int64_t>();
      // The side packet comes from the graph's user: a reserved value is
      // an error of the run, never a process stop.
      if (value <= Timestamp::Min().Value() ||
          value >= Timestamp::Max().Value()) {
        // Only values strictly between Min() and Max() pass. Returning before the loop below means
        // a refused value sends nothing.
        return absl::InvalidArgumentError(absl::StrCat(
            "Cannot directly create a Timestamp with a special value: ",
            value));
      }
      // E.g. the side packet 1000 puts every output at Timestamp(1000).
      timestamp = Timestamp(value);
    } else if (output_tag_ != kTagAtTick && output_tag_ != kTagAtFirstTick) {
      // GetContract admitted only keys of kTimestampMap, so at() finds the tag. AT_ZERO gives
      // Timestamp(0); AT_PRESTREAM and AT_POSTSTREAM give the special stream ends.
      timestamp = kTimestampMap->at(output_tag_);
    }
    // Tick modes stay Unset: they already emitted in Process.
    if (timestamp == Timestamp::Unset()) return absl::OkStatus();
    for (int i = 0; i < cc->Outputs().NumEntries(output_tag_); ++i) {
      cc->Outputs()
          .Get(output_tag_, i)
          .AddPacket(cc->InputSidePackets().Get("", i).At(timestamp));
    }
    return absl::OkStatus();
  }

 private:
  // The single output tag, which selects the mode in Process and Close.
  std::string output_tag_;
  // True exactly when a TICK input exists, i.e. in the tick modes.
  bool is_tick_processing_ = false;
  // Set for AT_FIRST_TICK: each output closes after its first packet.
  bool close_on_first_tick_ = false;
};
REGISTER_CALCULATOR(SidePacketToStreamCalculator);

}  // namespace orvanta
