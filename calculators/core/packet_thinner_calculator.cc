// Lowers the rate of one stream: of the packets that arrive, at most one per
// period passes. ASYNC passes the first packet at least one period after the
// last passed one, with its own timestamp. SYNC lays a grid of sync
// timestamps (start time plus whole periods) over the stream, keeps the
// packet nearest to each grid point and sends it once a packet of a later
// point arrives, optionally re-stamped at its grid point. Packets before the
// start time are dropped; the first packet at or after the end time closes
// the output. Registered as "PacketThinnerCalculator".
//
// Side packets: "OPTIONS" (kavemi::CalculatorOptions or the thinner's
// options, merged over the node's) and "PERIOD" (int64, replaces the
// option's period).

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/core/packet_thinner_calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/video_stream_header.h"
#include "framework/message_holder_registry.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "util/task/status_macros.h"

KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::PacketThinnerCalculatorOptions);
KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::CalculatorOptions);

namespace kavemi {
namespace {

using ::orvanta::CalculatorBase;
using ::orvanta::CalculatorContext;
using ::orvanta::CalculatorContract;
using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::orvanta::TimestampDiff;
using ::orvanta::VideoHeader;

constexpr char kOptionsTag[] = "OPTIONS";
constexpr char kPeriodTag[] = "PERIOD";

// The packet's T, or the failure of the typed get as a status.
template <typename T>
absl::StatusOr<const T*> GetAs(const Packet& packet) {
  absl::Status status = packet.ValidateAsType<T>();
  if (!status.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Packet::Get() failed: ", status.message()));
  }
  return &packet.Get<T>();
}

// `base` with the options that `side_packet` carries merged over it: a
// PacketThinnerCalculatorOptions, or the extension of a CalculatorOptions.
PacketThinnerCalculatorOptions RetrieveOptions(
    const PacketThinnerCalculatorOptions& base, const Packet& side_packet) {
  PacketThinnerCalculatorOptions result = base;
  if (side_packet.IsEmpty()) return result;
  if (side_packet.ValidateAsType<PacketThinnerCalculatorOptions>().ok()) {
    result.MergeFrom(side_packet.Get<PacketThinnerCalculatorOptions>());
  } else if (side_packet.ValidateAsType<CalculatorOptions>().ok()) {
    const auto& options = side_packet.Get<CalculatorOptions>();
    if (options.HasExtension(PacketThinnerCalculatorOptions::ext)) {
      result.MergeFrom(
          options.GetExtension(PacketThinnerCalculatorOptions::ext));
    }
  }
  return result;
}

// A configured timestamp; the special values are refused here rather than
// by the timestamp type, which would end the process.
absl::StatusOr<Timestamp> ConfiguredTimestamp(const char* field,
                                              int64_t value) {
  if (value <= Timestamp::Min().Value() || value >= Timestamp::Max().Value()) {
    return absl::InvalidArgumentError(
        absl::StrCat(field, " ", value, " is a reserved timestamp value."));
  }
  return Timestamp(value);
}

}  // namespace

class PacketThinnerCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    if (cc->InputSidePackets().HasTag(kOptionsTag)) {
      cc->InputSidePackets().Get(kOptionsTag, 0).SetAny();
    }
    if (cc->InputSidePackets().HasTag(kPeriodTag)) {
      cc->InputSidePackets().Get(kPeriodTag, 0).Set<int64_t>();
    }
    RET_CHECK_EQ(cc->Inputs().NumEntries(), 1);
    RET_CHECK_EQ(cc->Outputs().NumEntries(), 1);
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    Packet options_packet;
    if (cc->InputSidePackets().HasTag(kOptionsTag)) {
      options_packet = cc->InputSidePackets().Get(kOptionsTag, 0);
    }
    const PacketThinnerCalculatorOptions options = RetrieveOptions(
        cc->Options<PacketThinnerCalculatorOptions>(), options_packet);

    thinner_type_ = options.thinner_type();
    RET_CHECK(thinner_type_ == PacketThinnerCalculatorOptions::ASYNC ||
              thinner_type_ == PacketThinnerCalculatorOptions::SYNC)
        << "Unsupported thinner type.";
    // ASYNC outputs carry their input's timestamp: the runtime moves the
    // bound. SYNC re-stamps and holds packets, so it moves the bound itself.
    if (thinner_type_ == PacketThinnerCalculatorOptions::ASYNC) {
      cc->SetOffset(TimestampDiff(0));
    }

    if (cc->InputSidePackets().HasTag(kPeriodTag)) {
      ASSIGN_OR_RETURN(
          const int64_t* period,
          GetAs<int64_t>(cc->InputSidePackets().Get(kPeriodTag, 0)));
      period_ = TimestampDiff(*period);
    } else {
      period_ = TimestampDiff(options.period());
    }
    RET_CHECK_LT(TimestampDiff(0), period_)
        << "Specified period must be positive.";

    if (options.has_start_time()) {
      ASSIGN_OR_RETURN(start_time_,
                       ConfiguredTimestamp("start_time", options.start_time()));
    } else {
      start_time_ = thinner_type_ == PacketThinnerCalculatorOptions::ASYNC
                        ? Timestamp::Min()
                        : Timestamp(0);
    }
    if (options.has_end_time()) {
      ASSIGN_OR_RETURN(end_time_,
                       ConfiguredTimestamp("end_time", options.end_time()));
    } else {
      end_time_ = Timestamp::Max();
    }
    RET_CHECK_LT(start_time_, end_time_)
        << "Invalid PacketThinner: start_time must be earlier than end_time";

    sync_output_timestamps_ = options.sync_output_timestamps();
    next_valid_timestamp_ = start_time_;
    cc->Outputs().Get("", 0).SetNextTimestampBound(start_time_);

    const Packet& header = cc->Inputs().Get("", 0).Header();
    if (header.IsEmpty()) return absl::OkStatus();
    if (!options.update_frame_rate()) {
      cc->Outputs().Get("", 0).SetHeader(header);
      return absl::OkStatus();
    }
    ASSIGN_OR_RETURN(const VideoHeader* video_header,
                     GetAs<VideoHeader>(header));
    VideoHeader thinned = *video_header;
    // The rate of the period in force, also when "PERIOD" replaced the
    // option's.
    const double period_seconds = period_.Seconds();
    if (video_header->frame_rate > 0) {
      if (thinner_type_ == PacketThinnerCalculatorOptions::ASYNC) {
        thinned.frame_rate =
            video_header->frame_rate /
            std::ceil(video_header->frame_rate * period_seconds);
      } else {
        thinned.frame_rate =
            std::min<double>(video_header->frame_rate, 1.0 / period_seconds);
      }
    }
    cc->Outputs().Get("", 0).SetHeader(
        orvanta::MakePacket<VideoHeader>(thinned));
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    const Timestamp t = cc->InputTimestamp();
    if (t < start_time_) return absl::OkStatus();
    auto& output = cc->Outputs().Get("", 0);
    if (t >= end_time_) {
      if (!output.IsClosed()) {
        FlushHeldBeforeEnd(cc);
        output.Close();
      }
      return absl::OkStatus();
    }
    if (thinner_type_ == PacketThinnerCalculatorOptions::ASYNC) {
      AsyncThinnerProcess(cc);
    } else {
      SyncThinnerProcess(cc);
    }
    return absl::OkStatus();
  }

  absl::Status Close(CalculatorContext* cc) override {
    if (saved_packet_.IsEmpty()) return absl::OkStatus();
    RET_CHECK(PacketThinnerCalculatorOptions::SYNC == thinner_type_);
    // A closed output already had its chance in FlushHeldBeforeEnd.
    if (!cc->Outputs().Get("", 0).IsClosed()) {
      cc->Outputs().Get("", 0).AddPacket(HeldPacketForOutput());
    }
    saved_packet_ = Packet();
    return absl::OkStatus();
  }

 private:
  void AsyncThinnerProcess(CalculatorContext* cc) {
    const Timestamp t = cc->InputTimestamp();
    if (t < next_valid_timestamp_) return;
    auto& output = cc->Outputs().Get("", 0);
    output.AddPacket(cc->Inputs().Get("", 0).Value());
    next_valid_timestamp_ = t + period_;
    output.SetNextTimestampBound(next_valid_timestamp_);
  }

  void SyncThinnerProcess(CalculatorContext* cc) {
    const Timestamp now = cc->InputTimestamp();
    auto& output = cc->Outputs().Get("", 0);
    const Timestamp now_sync = NearestSyncTimestamp(now);
    if (saved_packet_.IsEmpty()) {
      saved_packet_ = cc->Inputs().Get("", 0).Value();
      output.SetNextTimestampBound(sync_output_timestamps_ ? now_sync : now);
      return;
    }
    const Timestamp saved = saved_packet_.Timestamp();
    const Timestamp saved_sync = NearestSyncTimestamp(saved);
    if (saved_sync == now_sync) {
      // On equal distances the newer packet wins.
      if (Distance(now, now_sync) <= Distance(saved, now_sync)) {
        saved_packet_ = cc->Inputs().Get("", 0).Value();
      }
      return;
    }
    output.AddPacket(HeldPacketForOutput());
    saved_packet_ = cc->Inputs().Get("", 0).Value();
    output.SetNextTimestampBound(sync_output_timestamps_ ? now_sync : now);
  }

  // The held packet as it goes out: at its grid point with the sync flag.
  Packet HeldPacketForOutput() const {
    if (!sync_output_timestamps_) return saved_packet_;
    return saved_packet_.At(NearestSyncTimestamp(saved_packet_.Timestamp()));
  }

  // Before the output closes at the end time, a held packet stamped before
  // the end time still goes out; one stamped at or after it is dropped.
  void FlushHeldBeforeEnd(CalculatorContext* cc) {
    if (saved_packet_.IsEmpty()) return;
    Packet held = HeldPacketForOutput();
    if (held.Timestamp() < end_time_) cc->Outputs().Get("", 0).AddPacket(held);
    saved_packet_ = Packet();
  }

  static uint64_t Distance(Timestamp a, Timestamp b) {
    return a >= b ? static_cast<uint64_t>(a.Value()) - b.Value()
                  : static_cast<uint64_t>(b.Value()) - a.Value();
  }

  // The grid point s + k * p nearest to `now` (halfway goes to the later
  // one). Computed in 128 bits, so timestamps far from the start cannot
  // overflow, and kept within the stream's range of ordinary timestamps.
  Timestamp NearestSyncTimestamp(Timestamp now) const {
    const __int128 start = start_time_.Value();
    const __int128 period = period_.Value();
    const __int128 x = now.Value() - start + period / 2;
    __int128 sync = start + x - x % period;
    if (sync < Timestamp::Min().Value()) sync = Timestamp::Min().Value();
    if (sync > Timestamp::Max().Value()) sync = Timestamp::Max().Value();
    return sync == Timestamp::Min().Value() ? Timestamp::Min()
           : sync == Timestamp::Max().Value()
               ? Timestamp::Max()
               : Timestamp(static_cast<int64_t>(sync));
  }

  PacketThinnerCalculatorOptions::ThinnerType thinner_type_ =
      PacketThinnerCalculatorOptions::ASYNC;
  TimestampDiff period_{0};
  Timestamp start_time_ = Timestamp::Unset();
  Timestamp end_time_ = Timestamp::Unset();
  Timestamp next_valid_timestamp_ = Timestamp::Unset();
  Packet saved_packet_;
  bool sync_output_timestamps_ = true;
};

REGISTER_CALCULATOR(PacketThinnerCalculator);

}  // namespace kavemi
