#ifndef FRAMEWORK_API2_LOOPBACK_H_
#define FRAMEWORK_API2_LOOPBACK_H_

#include <functional>
#include <utility>

#include "framework/api2/builder.h"

namespace orvanta {
namespace api2 {
namespace builder {

// Adds a "PreviousLoopbackCalculator" ticking on `main`. Returns its
// "PREV_LOOP" output (the looped value of the previous tick) and the
// function that connects the value to loop back to its "LOOP" input. The
// loop input must be marked as a back edge in the configuration, which the
// builder cannot express.
template <typename TLoop, typename TMain>
std::pair<Source<TLoop>, std::function<void(Source<TLoop>)>> GetLoopbackData(
    Source<TMain> main, Graph& graph) {
  NodeBase& node = graph.AddNode("PreviousLoopbackCalculator");
  main.ConnectTo(node.In("MAIN"));
  const Destination<TLoop> loop = node.In("LOOP").template Cast<TLoop>();
  return {node.Out("PREV_LOOP").template Cast<TLoop>(),
          [loop](Source<TLoop> value) { value.ConnectTo(loop); }};
}

}  // namespace builder
}  // namespace api2
}  // namespace orvanta

#endif  // FRAMEWORK_API2_LOOPBACK_H_
