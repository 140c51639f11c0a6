#ifndef THREAD_FIBER_CHANNEL_H_
#define THREAD_FIBER_CHANNEL_H_

// Channels carry values of one type from writers to readers, through a
// bounded first-in first-out buffer or, with capacity 0, straight from a
// writer to a reader. A read or a write can be one case of a select among
// several. Any thread may read, write or close.
//
//   thread::Channel<int> channel(16);
//   channel.writer()->Write(7);
//   int value;
//   if (channel.reader()->Read(&value)) ...  // false once closed and empty

#include <cstddef>
#include <functional>
#include <utility>

#include "thread/fiber/channel-internal.h"
#include "thread/fiber/select.h"

namespace thread {

template <typename T>
class Reader {
 public:
  explicit Reader(internal::ChannelState<T>* state) : state_(state) {}

  // Waits for a value and moves it into `*value` (a live T): true. False,
  // leaving `*value` alone, once the channel is closed and empty.
  bool Read(T* value) { return state_->Get(value); }

  // A case that reads into `*value` and stores the ok flag in `*ok` when the
  // select chooses it.
  Case OnRead(T* value, bool* ok) { return state_->ReadCase(value, ok); }

 private:
  internal::ChannelState<T>* const state_;
};

template <typename T>
class Writer {
 public:
  explicit Writer(internal::ChannelState<T>* state) : state_(state) {}

  // Waits until a reader took the value or the buffer did. Writing to a
  // closed channel is fatal.
  void Write(const T& value) {
    state_->Put(&value, &internal::ChannelState<T>::ObjectOps::CopyTransfer);
  }
  void Write(T&& value) {
    state_->Put(&value, &internal::ChannelState<T>::ObjectOps::MoveTransfer);
  }

  // A case that moves `*value` into the channel when the select chooses it;
  // otherwise `*value` is left as it was.
  Case OnWrite(T* value) {
    return state_->WriteCase(
        value, &internal::ChannelState<T>::ObjectOps::MoveTransfer);
  }

  // Readers get what is buffered, then ok false. Fatal when already closed
  // or while a writer waits.
  void Close() { state_->Close(); }

  // Moves `value` in unless the current fiber is or gets cancelled, or the
  // current context's deadline passes first (then false, the channel and
  // `value` unchanged). Defined in thread/fiber/fiber.h, which callers
  // include; a template so that channels need no fibers.
  template <typename ClockType = util::Clock>
  bool WriteUnlessCancelledOrExpired(T&& value, ClockType* clock = nullptr);

 private:
  internal::ChannelState<T>* const state_;
};

// Owns the channel state and its two ends. Destroy it after its last reader
// and writer are gone; buffered values are destroyed with it.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity)
      : state_(capacity), reader_(&state_), writer_(&state_) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Reader<T>* reader() { return &reader_; }
  Writer<T>* writer() { return &writer_; }

 private:
  friend class ChannelPeer;  // tests

  internal::ChannelState<T> state_;
  Reader<T> reader_;
  Writer<T> writer_;
};

namespace internal {
extern template class ChannelState<int>;
extern template class ChannelState<bool>;
extern template class ChannelState<std::function<void()>>;
}  // namespace internal

extern template class Channel<int>;
extern template class Channel<bool>;
extern template class Channel<std::function<void()>>;
extern template class Reader<int>;
extern template class Reader<bool>;
extern template class Reader<std::function<void()>>;
extern template class Writer<int>;
extern template class Writer<bool>;
extern template class Writer<std::function<void()>>;

}  // namespace thread

#endif  // THREAD_FIBER_CHANNEL_H_
