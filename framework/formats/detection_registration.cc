// Makes detection packets creatable by the message name "kavemi.Detection".

#include "framework/formats/detection.pb.h"
#include "framework/message_holder_registry.h"

namespace orvanta {

KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::Detection);

}  // namespace orvanta
