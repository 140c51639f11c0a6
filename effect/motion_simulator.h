#ifndef EFFECT_MOTION_SIMULATOR_H_
#define EFFECT_MOTION_SIMULATOR_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "util/registration/static_map.h"

namespace ombrix::effect {

// A source of simulated motion samples, registered by another component in
// MotionSimulatorRegistry under kEnabledSimulatorKey. The motion manager
// treats the device as having motion sensors exactly when one is registered.
class MotionSimulator {
 public:
  struct SimulatedEvent {
    // 3 by 3, row by row.
    std::optional<std::vector<float>> orientation_matrix;
  };
  using EventCallback = std::function<void(const SimulatedEvent&)>;

  virtual ~MotionSimulator() = default;

  // Replaces the callback the simulator calls, on a thread of its choosing,
  // for every sample; an empty callback stops delivery.
  virtual void SetEventCallback(EventCallback callback) = 0;
};

struct MotionSimulatorRegistryMap {};

// Non-owning simulator pointers by key.
class MotionSimulatorRegistry
    : public util_registration::StaticMap<MotionSimulatorRegistryMap, int32_t,
                                          MotionSimulator*> {
 public:
  static constexpr int32_t kEnabledSimulatorKey = 0;
};

}  // namespace ombrix::effect

#endif  // EFFECT_MOTION_SIMULATOR_H_
