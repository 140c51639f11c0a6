#ifndef FRAMEWORK_STREAM_HANDLER_IN_ORDER_OUTPUT_STREAM_HANDLER_H_
#define FRAMEWORK_STREAM_HANDLER_IN_ORDER_OUTPUT_STREAM_HANDLER_H_

#include "absl/base/thread_annotations.h"
#include "framework/calculator_context.h"
#include "framework/output_stream_handler.h"
#include "framework/timestamp.h"

namespace orvanta {

// Sends a node's outputs downstream strictly in input-timestamp order, also
// when invocations run and complete in parallel: a completed invocation
// waits until every earlier one has been propagated.
class InOrderOutputStreamHandler : public OutputStreamHandler {
 public:
  using OutputStreamHandler::OutputStreamHandler;

 private:
  void PropagationLoop() ABSL_EXCLUSIVE_LOCKS_REQUIRED(handler_mutex_) override;
  void PropagatePackets(CalculatorContext** calculator_context,
                        Timestamp* context_timestamp)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(handler_mutex_);
  void PropagationBound(CalculatorContext** calculator_context,
                        Timestamp* context_timestamp)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(handler_mutex_);
};

}  // namespace orvanta

#endif  // FRAMEWORK_STREAM_HANDLER_IN_ORDER_OUTPUT_STREAM_HANDLER_H_
