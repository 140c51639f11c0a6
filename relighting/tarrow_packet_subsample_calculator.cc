/*
 * Implements a graph calculator that forwards only some packets of one stream, chosen by a running
 * count and a modulus. Open reads the factor and offset from the options. Process first applies
 * any control packets at the current timestamp, then either forwards the data packet or only
 * advances the output's timestamp bound. Factor, offset and count persist across calls, so a new
 * factor or offset changes which later packets pass without resetting the count.
 */
#include <cstdint>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "compat/log/log.h"
#include "framework/calculator_base.h"
#include "framework/legacy_calculator.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "framework/timestamp.h"
#include "relighting/tarrow_packet_subsample_calculator.pb.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

constexpr char kDataTag[] = "DATA";
constexpr char kFactorTag[] = "SUBSAMPLE_FACTOR";
constexpr char kOffsetTag[] = "SUBSAMPLE_OFFSET";

// Raised when the offset is equal to or above the factor, since count % factor never reaches such
// a value.
constexpr char kOffsetTooLarge[] =
    "Subsample offset is greater than subsample factor";

// With a factor below 1 there is no phase to compare against.
absl::Status CheckFactor(int32_t factor) {
  // A factor of 0 would make count_ % factor_ divide by zero; negative factors are refused too.
  if (factor >= 1) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("Subsample factor must be at least 1, got ", factor));
}

}  // namespace

// Passes every N-th non-empty packet of "DATA", starting at a phase, and
// drops the others. N and the phase come from the options and can change
// while running through the optional int streams "SUBSAMPLE_FACTOR" and
// "SUBSAMPLE_OFFSET"; the packet count runs on through such changes.
class TarrowPacketSubsampleCalculator : public Calculator {
 public:
  static absl::Status FillExpectations(
      const CalculatorOptions& options, orvanta::PacketTypeSet* inputs,
      orvanta::PacketTypeSet* outputs,
      orvanta::PacketTypeSet* input_side_packets);

  absl::Status Open() override;
  absl::Status Process() override;

 private:
  // Applies the control streams' values at this timestamp.
  absl::Status UpdateFactorAndOffset();

  // Non-empty DATA packets seen; 64 bits so the phase never wraps.
  int64_t count_ = 0;
  int32_t factor_ = 1;
  int32_t offset_ = 0;
  TarrowPacketSubsampleCalculatorOptions options_;
};

absl::Status TarrowPacketSubsampleCalculator::FillExpectations(
    const CalculatorOptions& /*options*/, orvanta::PacketTypeSet* inputs,
    orvanta::PacketTypeSet* outputs,
    orvanta::PacketTypeSet* /*input_side_packets*/) {
  // DATA must exist on both sides; the control streams are optional and, when present, carry int.
  RET_CHECK(inputs->HasTag(kDataTag)) << "No DATA tag for input";
  inputs->Get(kDataTag, 0).SetAny();
  if (inputs->HasTag(kFactorTag)) inputs->Get(kFactorTag, 0).Set<int>();
  if (inputs->HasTag(kOffsetTag)) inputs->Get(kOffsetTag, 0).Set<int>();
  RET_CHECK(outputs->HasTag(kDataTag)) << "No DATA tag for output";
  // The output carries whatever type the DATA input has.
  outputs->Get(kDataTag, 0).SetSameAs(&inputs->Get(kDataTag, 0));
  return absl::OkStatus();
}

absl::Status TarrowPacketSubsampleCalculator::Open() {
  // Forwarded packets keep their input timestamp.
  SetOffset(orvanta::TimestampDiff(0));
  options_ =
      Options().GetExtension(TarrowPacketSubsampleCalculatorOptions::ext);
  if (options_.has_subsample_factor()) {
    // The factor is set before the offset is compared with it; with no factor option it stays 1,
    // so any offset option of 1 or more is refused.
    RETURN_IF_ERROR(CheckFactor(options_.subsample_factor()));
    factor_ = options_.subsample_factor();
  }
  if (options_.has_subsample_offset()) {
    offset_ = options_.subsample_offset();
    if (offset_ >= factor_) return absl::InvalidArgumentError(kOffsetTooLarge);
  }
  return absl::OkStatus();
}

absl::Status TarrowPacketSubsampleCalculator::UpdateFactorAndOffset() {
  // An empty control stream at this timestamp leaves the current value.
  if (Inputs().HasTag(kFactorTag) && !Inputs().Get(kFactorTag, 0).IsEmpty()) {
    const int factor = Inputs().Get(kFactorTag, 0).Get<int>();
    if (factor != factor_) {
      RETURN_IF_ERROR(CheckFactor(factor));
      factor_ = factor;
      VLOG(1) << "Data stream subsample factor updated to: " << factor_;
      // A smaller factor folds the offset into range instead of failing, e.g. offset 3 under a new
      // factor 2 becomes 1.
      if (offset_ >= factor_) {
        offset_ %= factor_;
        VLOG(1) << "Data stream subsample offset updated to: " << offset_;
      }
    }
  }
  if (Inputs().HasTag(kOffsetTag) && !Inputs().Get(kOffsetTag, 0).IsEmpty()) {
    const int offset = Inputs().Get(kOffsetTag, 0).Get<int>();
    if (offset != offset_) {
      offset_ = offset;
      // The new offset is compared with the factor that this timestamp's factor packet has already
      // applied.
      if (offset_ >= factor_) {
        return absl::InvalidArgumentError(kOffsetTooLarge);
      }
      VLOG(1) << "Data stream subsample offset updated to: " << offset_;
    }
  }
  return absl::OkStatus();
}

absl::Status TarrowPacketSubsampleCalculator::Process() {
  RETURN_IF_ERROR(UpdateFactorAndOffset());
  const orvanta::Packet& data = Inputs().Get(kDataTag, 0).Value();
  // Only non-empty data advances count_, so a timestamp with control packets alone moves no phase.
  if (data.IsEmpty()) return absl::OkStatus();
  // E.g. with factor 3 and offset 2, counts 2, 5 and 8 pass.
  if (count_ % factor_ == offset_) {
    Outputs().Get(kDataTag, 0).AddPacket(data);
  } else {
    Outputs()
        .Get(kDataTag, 0)
        .SetNextTimestampBound(InputTimestamp().NextAllowedInStream());
  }
  ++count_;
  return absl::OkStatus();
}

REGISTER_CALCULATOR(TarrowPacketSubsampleCalculator);

}  // namespace kavemi
