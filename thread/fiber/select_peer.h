/*
 * Gives tests a friend's view of a PermanentEvent's waiter ring, read under the event's spin lock.
 */
#ifndef THREAD_FIBER_SELECT_PEER_H_
#define THREAD_FIBER_SELECT_PEER_H_

// Test peer: counts the states waiting on selectables.

#include "thread/fiber/select.h"

namespace thread {

class SelectPeer {
 public:
  static int Waiters(PermanentEvent* event) {
    absl::base_internal::SpinLockHolder lock(&event->lock_);
    return RingSize(event->waiters_);
  }
  static int RingSize(const internal::CaseState* head) {
    if (head == nullptr) return 0;
    int n = 1;
    // Walks the circular ring from head's successor back to head; a ring of one, whose next is
    // itself, gives 1.
    for (const internal::CaseState* cs = head->next; cs != head;
         cs = cs->next) {
      ++n;
    }
    return n;
  }
};

}  // namespace thread

#endif  // THREAD_FIBER_SELECT_PEER_H_
