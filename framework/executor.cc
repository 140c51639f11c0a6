/*
 * Defines the virtual destructors of TaskQueue and Executor out of line.
 */
#include "framework/executor.h"

namespace orvanta {

TaskQueue::~TaskQueue() = default;
Executor::~Executor() = default;

}  // namespace orvanta
