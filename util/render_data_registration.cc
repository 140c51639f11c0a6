// Lets packets of render data be made by message name.

#include "framework/message_holder_registry.h"
#include "util/render_data.pb.h"

namespace orvanta {

KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::RenderData);

}  // namespace orvanta
