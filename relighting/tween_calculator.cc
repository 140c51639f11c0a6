/*
 * Eases a float stream toward each new input. Open reads the animation time (half a second unless
 * set, negative refused) and where time comes from. Process picks the current time, passes the
 * input to ProcessInput and sends one output. ProcessInput keeps one Tween and the last input and
 * output across calls, and places the output on a smoothstep between the tween's start value and
 * target.
 */
#include "relighting/tween_calculator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "framework/calculator_context.h"
#include "relighting/tween_calculator.pb.h"
#include "util/math/mathutil.h"
#include "util/task/status_macros.h"
#include "util/time/protoutil.h"

namespace lumora {

class TweenCalculatorImpl : public orvanta::api2::NodeImpl<TweenCalculator> {
 public:
  absl::Status Open(orvanta::CalculatorContext* cc) override {
    const auto& options = cc->Options<kavemi::TweenCalculatorOptions>();
    if (options.has_animation_time()) {
      ASSIGN_OR_RETURN(animation_time_, util_time::DecodeTavoroApiProto(
                                            options.animation_time()));
      // A tween cannot run backwards in time.
      if (animation_time_ < absl::ZeroDuration()) {
        return absl::InvalidArgumentError(
            "animation_time must not be negative.");
      }
    }
    use_packet_timestamp_ = options.use_packet_timestamp();
    return absl::OkStatus();
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    if (kInput(cc).IsEmpty()) return absl::OkStatus();
    const float value = *kInput(cc);
    absl::Time now;
    if (use_packet_timestamp_) {
      // Packet timestamps are microseconds; placed after the epoch, only their differences matter
      // to the tween.
      now = absl::UnixEpoch() +
            absl::Microseconds(kInput(cc).Timestamp().Microseconds());
    } else if (!kClock(cc).IsEmpty() && *kClock(cc) != nullptr) {
      // Reached only when the CLOCK side packet is present and holds a non-null clock; otherwise
      // the real clock is read.
      now = (*kClock(cc))->TimeNow();
    } else {
      now = absl::Now();
    }
    const float out = ProcessInput(value, now);
    kOutput(cc).Send(out);
    last_input_ = value;
    last_output_ = out;
    return absl::OkStatus();
  }

 private:
  struct Tween {
    float start_value;
    absl::Time start_time;
    float target;
  };

  float ProcessInput(float value, absl::Time now) {
    // An input already at the output passes through unchanged, and the tween state is left as it
    // is.
    if (MathUtil::AlmostEquals<float>(value, last_output_)) return value;
    if (!tween_.has_value()) {
      // A tween that has already ended at `value`.
      tween_ = Tween{value, now - animation_time_, value};
      return value;
    }
    // A repeated input continues the running tween; only a new value restarts it, from the last
    // output. For example, target 0 at 1.75 s from output 0.5 gives 0.25 at t = 0.5.
    if (!MathUtil::AlmostEquals<float>(value, last_input_)) {
      tween_ = Tween{last_output_, now, value};
    }
    // A zero animation time gives an infinite quotient: the target at once.
    float t = static_cast<float>(
        absl::FDivDuration(now - tween_->start_time, animation_time_));
    t = std::clamp(t, 0.0f, 1.0f);
    // Smoothstep 3t² − 2t³: t = 0.25 gives 0.0625 × 2.5 = 0.15625, and t = 0.75 gives 0.84375.
    const float s = (t * t) * std::fma(-2.0f, t, 3.0f);
    return std::fma(s, tween_->target - tween_->start_value,
                    tween_->start_value);
  }

  absl::Duration animation_time_ = absl::Milliseconds(500);
  std::optional<Tween> tween_;
  float last_input_ = std::numeric_limits<float>::infinity();
  float last_output_ = std::numeric_limits<float>::infinity();
  bool use_packet_timestamp_ = false;
};

ORV_REGISTER_NODE(TweenCalculatorImpl);

}  // namespace lumora
