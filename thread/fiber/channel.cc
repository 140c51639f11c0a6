/*
 * Implements the channel helpers that do not depend on the element type: locking a reader's and a
 * writer's selects together, completing a waiting case, finding a usable waiter on a ring, and
 * waking readers at close. Rd::Handle and Wr::Handle call the GetMatching and GetWaiting finders
 * under the channel mutex. A found pair keeps its selector mutexes held until
 * UnlockAndReleaseReader and UnlockAndReleaseWriter notify and release it. The explicit
 * instantiations at the end match the extern declarations in channel.h.
 */
#include "thread/fiber/channel.h"

namespace thread {
namespace internal {

bool StartTransfer(CaseState* reader, CaseState* writer)
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Selector* a = reader->sel;
  Selector* b = writer->sel;
  if (a == b) return false;
  // Two threads may try to match the same pair from opposite sides; a single address order stops
  // each from holding one mutex while waiting for the other.
  if (b < a) std::swap(a, b);
  a->mu.Lock();
  b->mu.Lock();
  // Both picked values are read under both mutexes, so neither select can complete between this
  // check and the transfer.
  if (reader->sel->picked == -1 && writer->sel->picked == -1) return true;
  b->mu.Unlock();
  a->mu.Unlock();
  return false;
}

void Notify(CaseState** head, CaseState* c) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  THREAD_FIBER_CHECK(c->sel->picked == -1, "c->sel->picked == -1",
                     "Double-notifying selector");
  Unlink(head, c);
  // picked is set before the signal and under the selector mutex, so the woken select sees which
  // case won.
  c->sel->picked = c->index;
  c->sel->cv.Signal();
}

namespace {

// The first state on the ring at `head`, walked once, for which `match`
// holds.
template <typename Match>
CaseState* FindOnRing(CaseState* head, Match match) {
  // An empty ring has no head; otherwise the walk stops on returning to the head, so each state is
  // tried once.
  if (head == nullptr) return nullptr;
  CaseState* cs = head;
  do {
    if (match(cs)) return cs;
    cs = cs->next;
  } while (cs != head);
  return nullptr;
}

}  // namespace

CaseState* ChannelWaiterState::GetMatchingReader(CaseState* writer) {
  return FindOnRing(waiting_readers_, [writer](CaseState* reader) {
    return StartTransfer(reader, writer);
  });
}

CaseState* ChannelWaiterState::GetMatchingWriter(CaseState* reader) {
  return FindOnRing(waiting_writers_, [reader](CaseState* writer) {
    return StartTransfer(reader, writer);
  });
}

CaseState* ChannelWaiterState::GetWaitingWriter() {
  return FindOnRing(
      waiting_writers_, [](CaseState* writer) ABSL_NO_THREAD_SAFETY_ANALYSIS {
        writer->sel->mu.Lock();
        // Returning true leaves this writer's selector mutex held for the caller, which must
        // release it through UnlockAndReleaseWriter.
        if (writer->sel->picked == -1) return true;
        writer->sel->mu.Unlock();
        return false;
      });
}

void ChannelWaiterState::UnlockAndReleaseReader(CaseState* cs)
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Notify(&waiting_readers_, cs);
  cs->sel->mu.Unlock();
}

void ChannelWaiterState::UnlockAndReleaseWriter(CaseState* cs)
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Notify(&waiting_writers_, cs);
  cs->sel->mu.Unlock();
}

void ChannelWaiterState::CloseAndReleaseReaders() {
  if (waiting_readers_ == nullptr) return;
  // Each reader on the ring now, once: a notified one leaves the ring, one
  // whose select has completed otherwise stays until that select unlinks it.
  size_t n = 1;
  for (CaseState* r = waiting_readers_->next; r != waiting_readers_;
       r = r->next) {
    ++n;
  }
  CaseState* reader = waiting_readers_;
  for (size_t i = 0; i < n; ++i) {
    // next is read before Notify can unlink reader, since after unlinking reader->next may no
    // longer lead through the rest of the ring.
    CaseState* next = reader->next;
    absl::MutexLock lock(&reader->sel->mu);
    if (reader->sel->picked == -1) {
      *static_cast<bool*>(reader->c->second) = false;
      Notify(&waiting_readers_, reader);
    }
    reader = next;
  }
}

// These instantiations pair with the extern template declarations in channel.h, so other files do
// not instantiate these types again.
template class ChannelState<int>;
template class ChannelState<bool>;
template class ChannelState<std::function<void()>>;

}  // namespace internal

template class Channel<int>;
template class Channel<bool>;
template class Channel<std::function<void()>>;
template class Reader<int>;
template class Reader<bool>;
template class Reader<std::function<void()>>;
template class Writer<int>;
template class Writer<bool>;
template class Writer<std::function<void()>>;

}  // namespace thread
