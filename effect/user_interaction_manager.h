#ifndef EFFECT_USER_INTERACTION_MANAGER_H_
#define EFFECT_USER_INTERACTION_MANAGER_H_

#include <cstdint>
#include <memory>
#include <variant>

#include "effect/event_demuxer_base.h"
#include "effect/user_input.pb.h"

namespace ombrix::effect {

enum class UserInteractionDataType : int32_t {
  kTouches = 0,
  kGestures = 1,
};

// One reported touch or gesture; valid only during the callback.
struct UserInteractionUpdate {
  std::variant<const input::GestureInputProto_Gesture*,
               const input::TouchInputProto_Touch*>
      data;
  UserInteractionDataType data_type;
};

// The processor's entry point for touches and gestures. Every registered
// input receives every report; SendEvent may be called from any thread and
// returns after every input has filed the report.
class UserInteractionManager
    : public EventDemuxerBase<UserInteractionUpdate> {
 public:
  static std::unique_ptr<UserInteractionManager> Make();

  virtual void SendEvent(const input::GestureInputProto_Gesture& gesture) = 0;
  virtual void SendEvent(const input::TouchInputProto_Touch& touch) = 0;
};

}  // namespace ombrix::effect

#endif  // EFFECT_USER_INTERACTION_MANAGER_H_
