#ifndef THREAD_TIMED_CALL_EXECUTOR_H_
#define THREAD_TIMED_CALL_EXECUTOR_H_

#include "thread/executor.h"

namespace thread {

// An executor that runs callables on the timer thread itself, one at a time;
// a long callable delays every other timed call of the process. Never
// destroyed.
Executor* SingletonTimedCallExecutor();

}  // namespace thread

#endif  // THREAD_TIMED_CALL_EXECUTOR_H_
