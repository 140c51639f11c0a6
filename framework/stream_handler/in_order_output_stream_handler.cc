/*
 * Sends a node's completed invocations and timestamp bounds downstream in input-timestamp order,
 * as a state machine on propagation_state_ held under handler_mutex_. PropagationLoop starts from
 * kIdle. If the front active context matches the earliest completed timestamp, it sends packets;
 * with no active contexts, it sends the bound. It loops between PropagatePackets and
 * PropagationBound until the state is back at kIdle. Both steps release handler_mutex_ while
 * sending and relock afterwards, so completions and bound updates from other threads can land in
 * between.
 */
#include "framework/stream_handler/in_order_output_stream_handler.h"

#include "compat/log/check.h"

namespace orvanta {

void InOrderOutputStreamHandler::PropagationLoop() {
  // Entered only when idle; the loop below runs until the state is kIdle again.
  CHECK_EQ(propagation_state_, kIdle);
  Timestamp context_timestamp = Timestamp::Unset();
  CalculatorContext* calculator_context = nullptr;
  // Packets can leave only from the front, earliest context; with no active contexts only the task
  // bound is left to send.
  if (calculator_context_manager_->HasActiveContexts()) {
    calculator_context = calculator_context_manager_->GetFrontCalculatorContext(
        &context_timestamp);
    // If nothing has completed, the state stays kIdle and the loop does nothing.
    if (!completed_input_timestamps_.empty()) {
      const Timestamp completed_timestamp =
          *completed_input_timestamps_.begin();
      // The earliest invocation is still running; its completion restarts
      // the loop.
      if (context_timestamp < completed_timestamp) return;
      CHECK_EQ(context_timestamp, completed_timestamp);
      propagation_state_ = kPropagatingPackets;
    }
  } else {
    propagation_state_ = kPropagatingBound;
  }
  while (propagation_state_ != kIdle) {
    if (propagation_state_ == kPropagatingPackets) {
      PropagatePackets(&calculator_context, &context_timestamp);
    } else {
      CHECK_EQ(kPropagatingBound, propagation_state_);
      PropagationBound(&calculator_context, &context_timestamp);
    }
  }
}

void InOrderOutputStreamHandler::PropagatePackets(
    CalculatorContext** calculator_context, Timestamp* context_timestamp) {
  const Timestamp propagated_timestamp = *context_timestamp;
  // The timestamp is copied first because *context_timestamp is overwritten below, and the copy
  // decides the bound step at the end.
  handler_mutex_.Unlock();
  PropagateOutputPackets(propagated_timestamp,
                         &(*calculator_context)->Outputs());
  calculator_context_manager_->RecycleCalculatorContext();
  handler_mutex_.Lock();
  // The earliest completion is the one just sent, since only a front context equal to it leads
  // here.
  completed_input_timestamps_.erase(completed_input_timestamps_.begin());
  if (calculator_context_manager_->HasActiveContexts()) {
    *calculator_context =
        calculator_context_manager_->GetFrontCalculatorContext(
            context_timestamp);
    if (!completed_input_timestamps_.empty() &&
        *completed_input_timestamps_.begin() == *context_timestamp) {
      return;  // the next one has completed too
    }
    propagation_state_ = kIdle;
    return;
  }
  CHECK(completed_input_timestamps_.empty());
  // The bound is sent only if it goes beyond the packet run just propagated, e.g. with the bound
  // raised to 9 during a run at 5, 9 still goes out.
  propagation_state_ =
      propagated_timestamp.NextAllowedInStream() < task_timestamp_bound_
          ? kPropagatingBound
          : kIdle;
}

void InOrderOutputStreamHandler::PropagationBound(
    CalculatorContext** calculator_context, Timestamp* context_timestamp) {
  // Copied under the lock, so the CHECK below can confirm the bound grew while unlocked.
  const Timestamp bound_to_propagate = task_timestamp_bound_;
  handler_mutex_.Unlock();
  TryPropagateTimestampBound(bound_to_propagate);
  handler_mutex_.Lock();
  // Nothing changed while unlocked.
  if (propagation_state_ == kPropagatingBound) {
    propagation_state_ = kIdle;
    return;
  }
  // A completion or a new bound arrived meanwhile.
  CHECK_EQ(propagation_state_, kPropagationPending);
  if (calculator_context_manager_->HasActiveContexts()) {
    *calculator_context =
        calculator_context_manager_->GetFrontCalculatorContext(
            context_timestamp);
    propagation_state_ =
        !completed_input_timestamps_.empty() &&
                *completed_input_timestamps_.begin() == *context_timestamp
            ? kPropagatingPackets
            : kIdle;
    return;
  }
  // With no active contexts, the only change possible is a raised bound, which the next loop turn
  // sends.
  CHECK_LT(bound_to_propagate, task_timestamp_bound_);
  propagation_state_ = kPropagatingBound;
}

REGISTER_OUTPUT_STREAM_HANDLER(InOrderOutputStreamHandler);

}  // namespace orvanta
