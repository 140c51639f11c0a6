#ifndef FRAMEWORK_TOOL_NAME_UTIL_H_
#define FRAMEWORK_TOOL_NAME_UTIL_H_

#include <string>

#include "framework/calculator.pb.h"

namespace orvanta {
namespace tool {

// The unique display name of node `node_id`: its name, else its calculator,
// with "_1", "_2"... appended in configuration order when other nodes share
// that name.
std::string CanonicalNodeName(const kavemi::CalculatorGraphConfig& graph_config,
                              int node_id);

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_NAME_UTIL_H_
