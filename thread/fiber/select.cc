#include "thread/fiber/select.h"

#include "absl/base/call_once.h"
#include "absl/container/fixed_array.h"
#include "absl/random/distributions.h"
#include "absl/random/random.h"

namespace thread {
namespace {

// The arming order's random source: a 32-bit Galois LFSR, seeded once.
// Concurrent selects may draw the same value, which only makes their arming
// orders alike; the atomic keeps that race-free.
std::atomic<uint32_t> lfsr_state{0};
absl::once_flag lfsr_seeded;

uint32_t Draw() {
  absl::call_once(lfsr_seeded, [] {
    absl::BitGen gen;
    const uint32_t seed = absl::Uniform<uint32_t>(gen);
    // Zero would never leave zero.
    lfsr_state.store(seed == 0 ? 1 : seed, std::memory_order_relaxed);
  });
  const uint32_t x = lfsr_state.load(std::memory_order_relaxed);
  const uint32_t next = (x << 1) ^ ((x & 0x80000000u) != 0 ? 0x400007u : 0);
  lfsr_state.store(next, std::memory_order_relaxed);
  return next;
}

bool Picked(internal::Selector* sel) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sel->mu) {
  return sel->picked != -1;
}

// Blocks until a case completes or the deadline passes; then `picked` holds
// the case's index or `n`.
void ClockBlock(util::Clock* clock, absl::Time deadline,
                internal::Selector* sel, int n) {
  absl::MutexLock lock(&sel->mu);
  if (clock != nullptr && deadline != absl::InfiniteFuture() &&
      clock != util::Clock::RealClock()) {
    const bool done = clock->AwaitWithDeadline(
        &sel->mu, absl::Condition(&Picked, sel), deadline);
    if (!done && sel->picked == -1) sel->picked = n;
    return;
  }
  while (sel->picked == -1) {
    if (sel->cv.WaitWithDeadline(&sel->mu, deadline) && sel->picked == -1) {
      sel->picked = n;
    }
  }
}

}  // namespace

int SelectUntil(util::Clock* clock, absl::Time deadline,
                const CaseVector& cases) {
  const int n = static_cast<int>(cases.size());
  if (n == 0 && deadline == absl::InfiniteFuture()) return -1;
  internal::Selector sel;
  absl::FixedArray<internal::CaseState, 4> states(n);

  // A random permutation of the indexes, built inside out, so that a select
  // whose cases are all ready does not always take the first.
  if (n > 0) states[0].index = 0;
  for (int i = 1; i < n; ++i) {
    const uint32_t j = Draw() % static_cast<uint32_t>(i + 1);
    states[i].index = states[j].index;
    states[j].index = i;
  }
  for (internal::CaseState& state : states) {
    state.c = &cases[state.index];
    state.sel = &sel;
  }

  const bool can_block = deadline != absl::InfinitePast();
  int armed = n;
  for (int i = 0; i < n; ++i) {
    if (states[i].c->selectable->Handle(&states[i], can_block)) {
      armed = i;
      break;
    }
  }
  if (armed == n && can_block) ClockBlock(clock, deadline, &sel, n);

  int picked;
  {
    absl::MutexLock lock(&sel.mu);
    picked = sel.picked;
  }
  // Nothing links a state on a poll. The completed state was unlinked by
  // whoever completed it.
  if (can_block) {
    for (int i = 0; i < armed; ++i) {
      if (states[i].index != picked) {
        states[i].c->selectable->Unregister(&states[i]);
      }
    }
  }
  return picked >= 0 && picked < n ? picked : -1;
}

namespace internal {

void LinkTail(CaseState** head, CaseState* cs) {
  if (*head == nullptr) {
    cs->prev = cs->next = cs;
    *head = cs;
    return;
  }
  CaseState* tail = (*head)->prev;
  cs->prev = tail;
  cs->next = *head;
  tail->next = cs;
  (*head)->prev = cs;
}

void Unlink(CaseState** head, CaseState* cs) {
  if (cs->prev == nullptr) return;
  if (cs->next == cs) {
    *head = nullptr;
  } else {
    cs->prev->next = cs->next;
    cs->next->prev = cs->prev;
    if (*head == cs) *head = cs->next;
  }
  cs->prev = cs->next = nullptr;
}

}  // namespace internal

PermanentEvent::~PermanentEvent() {
  // Waits for a Notify, Handle or Unregister still inside; releasing the
  // lock again keeps a held lock from being destroyed.
  lock_.Lock();
  lock_.Unlock();
}

void PermanentEvent::Notify() {
  absl::base_internal::SpinLockHolder lock(&lock_);
  notified_.store(true, std::memory_order_release);
  while (waiters_ != nullptr) {
    internal::CaseState* cs = waiters_;
    absl::MutexLock selector_lock(&cs->sel->mu);
    if (cs->sel->picked == -1) {
      cs->sel->picked = cs->index;
      cs->sel->cv.Signal();
    }
    internal::Unlink(&waiters_, cs);
  }
}

bool PermanentEvent::Handle(internal::CaseState* cs, bool can_block) {
  absl::base_internal::SpinLockHolder lock(&lock_);
  if (notified_.load(std::memory_order_relaxed)) {
    absl::MutexLock selector_lock(&cs->sel->mu);
    if (cs->sel->picked != -1) return false;
    cs->sel->picked = cs->index;
    cs->sel->cv.Signal();
    return true;
  }
  if (can_block) internal::LinkTail(&waiters_, cs);
  return false;
}

void PermanentEvent::Unregister(internal::CaseState* cs) {
  absl::base_internal::SpinLockHolder lock(&lock_);
  if (!notified_.load(std::memory_order_relaxed)) {
    internal::Unlink(&waiters_, cs);
  }
}

}  // namespace thread
