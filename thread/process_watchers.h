#ifndef THREAD_PROCESS_WATCHERS_H_
#define THREAD_PROCESS_WATCHERS_H_

namespace thread {
namespace internal {

// Called at every Thread::Start(): starts, at most once each, the exit-timeout
// watcher when flag watch_pthread_manager is true and the liveness watcher
// when flag watch_thread_liveness is true. Both flags are false by default:
// the exit-timeout watcher ends a process whose exit() hangs (SIGTRAP, then
// _exit(2)), which only the process's owner may ask for.
void MaybeStartProcessWatchers();

}  // namespace internal
}  // namespace thread

#endif  // THREAD_PROCESS_WATCHERS_H_
