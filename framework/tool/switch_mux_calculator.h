#ifndef FRAMEWORK_TOOL_SWITCH_MUX_CALCULATOR_H_
#define FRAMEWORK_TOOL_SWITCH_MUX_CALCULATOR_H_

#include "framework/calculator_context.h"
#include "framework/timestamp.h"

namespace orvanta {

// The newest timestamp up to which a switch node's selection has settled:
// that of the current "ENABLE" value, else of "SELECT", else Done() when the
// node has neither input stream.
Timestamp ChannelSettledTimestamp(CalculatorContext* cc);

}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_SWITCH_MUX_CALCULATOR_H_
