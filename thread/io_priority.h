#ifndef THREAD_IO_PRIORITY_H_
#define THREAD_IO_PRIORITY_H_

namespace util {

// I/O scheduling classes of the kernel; valid values are 0 to 3.
enum IOPriorityClass : int {
  kIOPriorityClassNone = 0,
  kIOPriorityClassRealTime = 1,
  kIOPriorityClassBestEffort = 2,
  kIOPriorityClassIdle = 3,
};

// Sets the I/O priority of one process or thread `id`. Level 0-7, class 0-3,
// hint 0-1023; out-of-range values are logged and make no system call.
// Returns whether the kernel accepted it.
bool SetIOPriority(int id, int io_class, int level, int hint);

}  // namespace util

#endif  // THREAD_IO_PRIORITY_H_
