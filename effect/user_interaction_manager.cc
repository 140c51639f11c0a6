/*
 * Wraps each touch or gesture in an update that points at the caller's proto and is tagged with
 * its type. The base class's callback fan-out then receives it, so the pointer lives only as long
 * as the call.
 */
#include "effect/user_interaction_manager.h"

#include <memory>

namespace ombrix::effect {
namespace {

class UserInteractionManagerImpl : public UserInteractionManager {
 public:
  void SendEvent(const input::GestureInputProto_Gesture& gesture) override {
    InvokeCallbacksWithUpdate(UserInteractionUpdate{
        &gesture, UserInteractionDataType::kGestures});
  }
  void SendEvent(const input::TouchInputProto_Touch& touch) override {
    InvokeCallbacksWithUpdate(
        UserInteractionUpdate{&touch, UserInteractionDataType::kTouches});
  }
};

}  // namespace

std::unique_ptr<UserInteractionManager> UserInteractionManager::Make() {
  return std::make_unique<UserInteractionManagerImpl>();
}

}  // namespace ombrix::effect
