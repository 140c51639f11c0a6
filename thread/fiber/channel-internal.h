#ifndef THREAD_FIBER_CHANNEL_INTERNAL_H_
#define THREAD_FIBER_CHANNEL_INTERNAL_H_

// The state behind a channel: the waiter rings, the matching of readers with
// writers, and for each element type the buffer and the two selectable ends.
// Misuse is fatal, reported as "Check <condition> failed: <message>".

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/optimization.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "thread/fiber/select.h"

// A fatal check that names its condition as `text`.
#define THREAD_FIBER_CHECK(condition, text, message)                   \
  do {                                                                 \
    if (ABSL_PREDICT_FALSE(!(condition))) {                            \
      ABSL_RAW_LOG(FATAL, "Check %s failed: %s", text, message);       \
    }                                                                  \
  } while (0)

namespace thread {

class ChannelPeer;

namespace internal {

// Locks the selector mutexes of `reader` and `writer`, the one at the lower
// address first, and keeps both when neither select has completed. False,
// holding nothing, when either has, or when both states belong to one select,
// which must never be matched with itself.
bool StartTransfer(CaseState* reader, CaseState* writer);

// Completes `c`: unlinks it from the ring at `*head` if it is linked, sets
// its select's `picked` and signals. The caller holds c's selector mutex; a
// select that has already completed is fatal.
void Notify(CaseState** head, CaseState* c);

// Everything of a channel but its element type. All fields are guarded by
// the channel mutex; the matching operations run with it held.
class ChannelWaiterState {
 public:
  ChannelWaiterState(const ChannelWaiterState&) = delete;
  ChannelWaiterState& operator=(const ChannelWaiterState&) = delete;

 protected:
  explicit ChannelWaiterState(size_t capacity) : capacity_(capacity) {}
  ~ChannelWaiterState() = default;

  // The first waiting reader (writer) that can be matched with `writer`
  // (`reader`), walking the ring once from its head; both selector mutexes
  // are then held.
  CaseState* GetMatchingReader(CaseState* writer)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  CaseState* GetMatchingWriter(CaseState* reader)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The first waiting writer whose select has not completed, with its
  // selector mutex held.
  CaseState* GetWaitingWriter() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Notify `cs` on its ring, then release its selector mutex.
  void UnlockAndReleaseReader(CaseState* cs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void UnlockAndReleaseWriter(CaseState* cs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Completes, with ok false, each waiting reader whose select has not
  // completed yet.
  void CloseAndReleaseReaders() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  CaseState* waiting_readers_ ABSL_GUARDED_BY(mu_) = nullptr;
  CaseState* waiting_writers_ ABSL_GUARDED_BY(mu_) = nullptr;
  // Values the buffer holds; 0: each value goes straight from a writer to a
  // reader.
  const size_t capacity_;
  absl::Mutex mu_;
  size_t head_ ABSL_GUARDED_BY(mu_) = 0;   // storage index of the oldest
  size_t count_ ABSL_GUARDED_BY(mu_) = 0;  // 0 to capacity_
  bool closed_ ABSL_GUARDED_BY(mu_) = false;

 private:
  friend class ::thread::ChannelPeer;  // tests
};

// A channel of T. Readers wait only while the buffer is empty, writers only
// while it is full, and values leave in the order their writes completed.
template <typename T>
class ChannelState : public ChannelWaiterState {
 public:
  // How a transfer function places the value: built in raw buffer storage,
  // or assigned over a reader's live destination.
  enum TransferMode { kConstruct = 0, kAssign = 1 };
  using TransferFunction = void (*)(void* source, void* destination,
                                    TransferMode mode);

  struct ObjectOps {
    static void MoveTransfer(void* source, void* destination,
                             TransferMode mode) {
      T* from = static_cast<T*>(source);
      if (mode == kConstruct) {
        new (destination) T(std::move(*from));
      } else {
        *static_cast<T*>(destination) = std::move(*from);
      }
    }
    static void CopyTransfer(void* source, void* destination,
                             TransferMode mode) {
      const T* from = static_cast<const T*>(source);
      if (mode == kConstruct) {
        new (destination) T(*from);
      } else {
        *static_cast<T*>(destination) = *from;
      }
    }
  };

  // The read end. Its cases carry the destination T* and a bool* for the ok
  // flag.
  class Rd : public Selectable {
   public:
    explicit Rd(ChannelState* ch) : ch_(ch) {}
    bool Handle(CaseState* cs, bool can_block) override;
    void Unregister(CaseState* cs) override {
      absl::MutexLock lock(&ch_->mu_);
      Unlink(&ch_->waiting_readers_, cs);
    }

   private:
    ChannelState* const ch_;
  };

  // The write end. Its cases carry the source T* and a TransferFunction.
  class Wr : public Selectable {
   public:
    explicit Wr(ChannelState* ch) : ch_(ch) {}
    bool Handle(CaseState* cs, bool can_block) override;
    void Unregister(CaseState* cs) override {
      absl::MutexLock lock(&ch_->mu_);
      Unlink(&ch_->waiting_writers_, cs);
    }

   private:
    ChannelState* const ch_;
  };

  explicit ChannelState(size_t capacity);
  // Destroys the buffered values, oldest first. No select may still wait on
  // the channel.
  ~ChannelState();

  Case ReadCase(T* destination, bool* ok) {
    return Case{&rd_, destination, ok};
  }
  Case WriteCase(const T* source, TransferFunction transfer) {
    return Case{&wr_, const_cast<T*>(source),
                reinterpret_cast<void*>(transfer)};
  }

  // Waits for a value; false, leaving `*destination` alone, once the channel
  // is closed and empty.
  bool Get(T* destination) {
    bool ok = false;
    SelectUntil(nullptr, absl::InfiniteFuture(),
                CaseVector{ReadCase(destination, &ok)});
    return ok;
  }

  // Waits until a reader took the value or it was buffered.
  void Put(const T* source, TransferFunction transfer) {
    SelectUntil(nullptr, absl::InfiniteFuture(),
                CaseVector{WriteCase(source, transfer)});
  }

  // Readers get what is buffered, then ok false. Writing afterwards, closing
  // twice and closing with writers waiting are fatal.
  void Close();

 private:
  // The storage slot `p` places after the oldest.
  T* Slot(size_t p) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return storage_ + (head_ + p) % capacity_;
  }

  Rd rd_{this};
  Wr wr_{this};
  // Room for capacity_ + 1 values; the last is never addressed.
  T* const storage_;
};

template <typename T>
T* AllocateChannelStorage(size_t capacity) {
  size_t bytes = 0;
  const bool fits =
      capacity < std::numeric_limits<size_t>::max() &&
      !__builtin_mul_overflow(capacity + 1, sizeof(T), &bytes);
  THREAD_FIBER_CHECK(fits, "capacity_ < std::numeric_limits<size_t>::max()",
                     "channel capacity too large");
  void* storage =
      ::operator new(bytes, std::align_val_t(alignof(T)), std::nothrow);
  THREAD_FIBER_CHECK(storage != nullptr, "storage_ != nullptr",
                     "channel storage allocation failed");
  return static_cast<T*>(storage);
}

template <typename T>
ChannelState<T>::ChannelState(size_t capacity)
    : ChannelWaiterState(capacity),
      storage_(AllocateChannelStorage<T>(capacity)) {}

template <typename T>
ChannelState<T>::~ChannelState() {
  absl::MutexLock lock(&mu_);
  THREAD_FIBER_CHECK(
      waiting_readers_ == nullptr && waiting_writers_ == nullptr,
      "waiting_readers_ == nullptr && waiting_writers_ == nullptr",
      "Destroying a channel on which a select is waiting");
  for (; count_ > 0; --count_) {
    Slot(0)->~T();
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
  }
  ::operator delete(storage_, std::align_val_t(alignof(T)));
}

template <typename T>
bool ChannelState<T>::Rd::Handle(CaseState* cs, bool can_block) {
  ChannelState* const ch = ch_;
  T* const destination = static_cast<T*>(cs->c->first);
  bool* const ok = static_cast<bool*>(cs->c->second);
  absl::MutexLock lock(&ch->mu_);
  if (ch->count_ > 0) {
    cs->sel->mu.Lock();
    if (cs->sel->picked != -1) {
      cs->sel->mu.Unlock();
      return true;
    }
    T* oldest = ch->Slot(0);
    *destination = std::move(*oldest);
    oldest->~T();
    *ok = true;
    --ch->count_;
    ch->head_ = ch->head_ + 1 == ch->capacity_ ? 0 : ch->head_ + 1;
    ch->UnlockAndReleaseReader(cs);
    // A writer waiting for room takes the place just freed, behind the rest.
    if (CaseState* w = ch->GetWaitingWriter()) {
      reinterpret_cast<TransferFunction>(w->c->second)(
          w->c->first, ch->Slot(ch->count_), kConstruct);
      ++ch->count_;
      ch->UnlockAndReleaseWriter(w);
    }
    return true;
  }
  if (CaseState* w = ch->GetMatchingWriter(cs)) {
    reinterpret_cast<TransferFunction>(w->c->second)(w->c->first, destination,
                                                     kAssign);
    *ok = true;
    ch->UnlockAndReleaseReader(cs);
    ch->UnlockAndReleaseWriter(w);
  }
  cs->sel->mu.Lock();
  if (cs->sel->picked != -1) {
    cs->sel->mu.Unlock();
    return true;
  }
  if (ch->closed_) {
    *ok = false;
    ch->UnlockAndReleaseReader(cs);
    return true;
  }
  if (can_block) LinkTail(&ch->waiting_readers_, cs);
  cs->sel->mu.Unlock();
  return false;
}

template <typename T>
bool ChannelState<T>::Wr::Handle(CaseState* cs, bool can_block) {
  ChannelState* const ch = ch_;
  void* const source = cs->c->first;
  const TransferFunction transfer =
      reinterpret_cast<TransferFunction>(cs->c->second);
  absl::MutexLock lock(&ch->mu_);
  THREAD_FIBER_CHECK(!ch->closed_, "!ch->closed_",
                     "Calling Write() on closed channel");
  if (CaseState* r = ch->GetMatchingReader(cs)) {
    transfer(source, r->c->first, kAssign);
    *static_cast<bool*>(r->c->second) = true;
    ch->UnlockAndReleaseReader(r);
    ch->UnlockAndReleaseWriter(cs);
    return true;
  }
  cs->sel->mu.Lock();
  if (cs->sel->picked != -1) {
    cs->sel->mu.Unlock();
    return true;
  }
  if (ch->count_ >= ch->capacity_) {
    if (can_block) LinkTail(&ch->waiting_writers_, cs);
    cs->sel->mu.Unlock();
    return false;
  }
  transfer(source, ch->Slot(ch->count_), kConstruct);
  ++ch->count_;
  ch->UnlockAndReleaseWriter(cs);
  return true;
}

template <typename T>
void ChannelState<T>::Close() {
  absl::MutexLock lock(&mu_);
  THREAD_FIBER_CHECK(!closed_, "!closed_", "Calling Close() on closed channel");
  THREAD_FIBER_CHECK(waiting_writers_ == nullptr, "waiting_writers_ == nullptr",
                     "Calling Close() on channel with blocked writers");
  closed_ = true;
  CloseAndReleaseReaders();
}

}  // namespace internal
}  // namespace thread

#endif  // THREAD_FIBER_CHANNEL_INTERNAL_H_
