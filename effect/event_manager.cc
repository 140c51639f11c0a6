/*
 * Implements EventManager by wrapping each event, with or without a target effect, in an
 * EventUpdate that points at the caller's objects, and handing it to every registered callback.
 */
#include "effect/event_manager.h"

#include <memory>

namespace ombrix::effect {
namespace {

class EventManagerImpl : public EventManager {
 public:
  void SendEvent(const google::protobuf::Any& event) override {
    InvokeCallbacksWithUpdate(EventUpdate{&event, nullptr});
  }
  void SendEvent(const google::protobuf::Any& event,
                 const EffectBase& effect) override {
    InvokeCallbacksWithUpdate(EventUpdate{&event, &effect});
  }
};

}  // namespace

std::unique_ptr<EventManager> EventManager::Make() {
  return std::make_unique<EventManagerImpl>();
}

}  // namespace ombrix::effect
