#ifndef RELIGHTING_TWEEN_CALCULATOR_H_
#define RELIGHTING_TWEEN_CALCULATOR_H_

#include <memory>

#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/deps/clock.h"

namespace lumora {

// Glides from the previous output to each new INPUT target along a
// smoothstep curve over the animation time; one OUTPUT value per INPUT
// packet. Time comes from the packet timestamps (use_packet_timestamp),
// else the CLOCK side packet, else the real clock.
class TweenCalculator : public orvanta::api2::NodeIntf {
 public:
  static constexpr orvanta::api2::Input<float> kInput{"INPUT"};
  static constexpr orvanta::api2::SideInput<
      std::shared_ptr<orvanta::Clock>>::Optional kClock{"CLOCK"};
  static constexpr orvanta::api2::Output<float> kOutput{"OUTPUT"};
  ORV_NODE_INTERFACE(TweenCalculator, kInput, kClock, kOutput);
};

}  // namespace lumora

#endif  // RELIGHTING_TWEEN_CALCULATOR_H_
