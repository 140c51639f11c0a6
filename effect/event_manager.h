#ifndef EFFECT_EVENT_MANAGER_H_
#define EFFECT_EVENT_MANAGER_H_

#include <memory>

#include "effect/event_demuxer_base.h"
#include "google/protobuf/any.pb.h"

namespace ombrix::effect {

class EffectBase;

// One event for the registered event inputs; valid only during the callback.
struct EventUpdate {
  const google::protobuf::Any* event = nullptr;
  // Null: meant for every effect; otherwise only for that effect's inputs.
  const EffectBase* effect = nullptr;
};

// The processor's entry point for events. SendEvent may be called from any
// thread and returns after every registered input has filed the event.
class EventManager : public EventDemuxerBase<EventUpdate> {
 public:
  static std::unique_ptr<EventManager> Make();

  virtual void SendEvent(const google::protobuf::Any& event) = 0;
  virtual void SendEvent(const google::protobuf::Any& event,
                         const EffectBase& effect) = 0;
};

}  // namespace ombrix::effect

#endif  // EFFECT_EVENT_MANAGER_H_
