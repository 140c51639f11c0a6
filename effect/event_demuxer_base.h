#ifndef EFFECT_EVENT_DEMUXER_BASE_H_
#define EFFECT_EVENT_DEMUXER_BASE_H_

#include <cstdint>
#include <functional>
#include <map>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace ombrix::effect {

// Hands every update to the registered callbacks, in ascending id order.
// Thread-safe. Callbacks run on the sender's thread while the callbacks
// mutex is held shared, so they may run concurrently with each other and must
// not register or unregister with this demuxer.
template <typename T>
class EventDemuxerBase {
 public:
  using Callback = std::function<void(const T&)>;

  virtual ~EventDemuxerBase() = default;

  // Ids start at 1 and are never reused.
  int32_t RegisterForUpdates(const Callback& callback) {
    absl::MutexLock registration_lock(&registration_mutex_);
    absl::WriterMutexLock callbacks_lock(&callbacks_mutex_);
    const int32_t id = ++last_id_;
    callbacks_.emplace(id, callback);
    return id;
  }

  // Once this returns, the callback is not running and never runs again. An
  // unknown id is ignored.
  void UnregisterForUpdates(int32_t id) {
    absl::MutexLock registration_lock(&registration_mutex_);
    absl::WriterMutexLock callbacks_lock(&callbacks_mutex_);
    callbacks_.erase(id);
  }

 protected:
  void InvokeCallbacksWithUpdate(const T& update) {
    absl::ReaderMutexLock callbacks_lock(&callbacks_mutex_);
    for (const auto& [id, callback] : callbacks_) callback(update);
  }

 private:
  absl::Mutex registration_mutex_;
  absl::Mutex callbacks_mutex_ ABSL_ACQUIRED_AFTER(registration_mutex_);
  int32_t last_id_ ABSL_GUARDED_BY(callbacks_mutex_) = 0;
  std::map<int32_t, Callback> callbacks_ ABSL_GUARDED_BY(callbacks_mutex_);
};

}  // namespace ombrix::effect

#endif  // EFFECT_EVENT_DEMUXER_BASE_H_
