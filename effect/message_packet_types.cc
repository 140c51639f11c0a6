// Packets of the effect framework's value messages can be made and read by
// type name.

#include "effect/color.pb.h"
#include "effect/event_list.pb.h"
#include "effect/runtime_options.pb.h"
#include "effect/user_input.pb.h"
#include "framework/message_holder_registry.h"

namespace ombrix::effect {
namespace {

KAVEMI_REGISTER_MESSAGE_HOLDER(RuntimeOptionsProto);
KAVEMI_REGISTER_MESSAGE_HOLDER(ColorProto);
KAVEMI_REGISTER_MESSAGE_HOLDER(EventListProto);
KAVEMI_REGISTER_MESSAGE_HOLDER(input::TouchInputProto);
KAVEMI_REGISTER_MESSAGE_HOLDER(input::GestureInputProto);

}  // namespace
}  // namespace ombrix::effect
