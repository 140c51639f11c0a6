// Packets of the effect framework's value messages can be made and read by
// type name.

#include "effect/color.pb.h"
#include "effect/event_list.pb.h"
#include "effect/runtime_options.pb.h"
#include "framework/message_holder_registry.h"

namespace ombrix::effect {
namespace {

using orvanta::packet_internal::InternalMessageRegistrator;

[[maybe_unused]] const bool kRuntimeOptionsRegistered =
    InternalMessageRegistrator<RuntimeOptionsProto>::Make();
[[maybe_unused]] const bool kColorRegistered =
    InternalMessageRegistrator<ColorProto>::Make();
[[maybe_unused]] const bool kEventListRegistered =
    InternalMessageRegistrator<EventListProto>::Make();

}  // namespace
}  // namespace ombrix::effect
