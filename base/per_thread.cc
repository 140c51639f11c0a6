/*
 * Gives each thread a thread_local array of 64 pointer slots. Slot 0 points to the array once it
 * is attached to the single system key, so Slot's fast path is one null test. Keys are handed out
 * under key_lock from 1 upward as byte offsets, each with its destructor recorded. At thread exit
 * the system key's destructor, KeyDest, runs the slot destructors. StaticThreadLocalRegister keeps
 * one such key per process for a per-thread list of lazily created objects.
 */
#include "base/per_thread.h"

#include <pthread.h>

#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"

thread_local void* PerThread::per_thread_data[PerThread::kPerThreadSlots];

namespace {

ABSL_CONST_INIT absl::base_internal::SpinLock key_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
PerThread::Destructor destructors[PerThread::kPerThreadSlots]
    ABSL_GUARDED_BY(key_lock) = {};
// Starts at 1 because slot 0 marks the thread's array as attached.
int next_free_key ABSL_GUARDED_BY(key_lock) = 1;

// 0 until created; a created key of value 0 is never used.
std::atomic<pthread_key_t> system_key{0};
ABSL_CONST_INIT absl::base_internal::SpinLock system_key_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);

// Checks twice, before and after taking the lock. Because 0 means "not created", a key of 0 from
// pthread_key_create is left unused and another is created.
void EnsureSystemKey() {
  if (system_key.load(std::memory_order_acquire) != 0) return;
  absl::base_internal::SpinLockHolder lock(&system_key_lock);
  if (system_key.load(std::memory_order_relaxed) != 0) return;
  pthread_key_t key = 0;
  do {
    ABSL_RAW_CHECK(pthread_key_create(&key, PerThread::KeyDest) == 0,
                   "pthread_key_create(&key, PerThread::KeyDest) failed");
  } while (key == 0);
  system_key.store(key, std::memory_order_release);
}

// Runs during static initialisation, so the system key exists before any thread needs it.
const bool module_initialized = [] {
  PerThread::ModuleInit();
  return true;
}();

}  // namespace

void PerThread::ModuleInit() { EnsureSystemKey(); }

void PerThread::AllocateInternal(std::atomic<std::int32_t>* key,
                                 Destructor destructor) {
  absl::base_internal::SpinLockHolder lock(&key_lock);
  if (key->load(std::memory_order_relaxed) != 0) return;
  ABSL_RAW_CHECK(next_free_key < kPerThreadSlots,
                 "too many PerThread keys in use");
  destructors[next_free_key] = destructor;
  // For example, the third key (slot 3) with 8-byte pointers stores 24, and Slot divides it back
  // to 3.
  key->store(next_free_key * static_cast<std::int32_t>(sizeof(void*)),
             std::memory_order_release);
  ++next_free_key;
}

void PerThread::DataSlowPathTLS() {
  // Filling slot 0 first makes Slot's fast path succeed from now on.
  per_thread_data[0] = per_thread_data;
  EnsureSystemKey();
  pthread_setspecific(system_key.load(std::memory_order_acquire),
                      per_thread_data);
}

void PerThread::KeyDest(void* array) {
  void** slots = static_cast<void**>(array);
  // Copied under the lock so the destructors run without holding key_lock, which Allocate would
  // take again.
  Destructor table[kPerThreadSlots];
  {
    absl::base_internal::SpinLockHolder lock(&key_lock);
    for (int i = 0; i < kPerThreadSlots; ++i) table[i] = destructors[i];
  }
  const pthread_key_t key = system_key.load(std::memory_order_acquire);
  // Destructors may use thread-locals that look the array up again.
  pthread_setspecific(key, array);
  for (int pass = 0; pass < 4; ++pass) {
    bool ran = false;
    for (int i = 1; i < kPerThreadSlots; ++i) {
      if (table[i] == nullptr || slots[i] == nullptr) continue;
      void* value = slots[i];
      // Cleared before its destructor runs, so a value stored again counts as new work for the
      // next pass.
      slots[i] = nullptr;
      table[i](value);
      ran = true;
    }
    if (!ran) break;
  }
  pthread_setspecific(key, nullptr);
  // Marks the array detached, so a later Slot call on this thread attaches it again.
  slots[0] = nullptr;
}

namespace base {
namespace internal {

std::atomic<std::int32_t> g_per_thread_key{0};

void StaticThreadLocalRegister(StaticThreadLocalList* node,
                               void (*destructor)(void*)) {
  // One key serves every static thread-local; its slot holds the list head, and new nodes go in
  // front so they are destroyed first.
  PerThread::Allocate(&g_per_thread_key, StaticThreadLocalDestructor);
  void*& head = PerThread::Slot(g_per_thread_key.load(std::memory_order_acquire));
  node->next = static_cast<StaticThreadLocalList*>(head);
  node->destructor = destructor;
  head = node;
}

void StaticThreadLocalDestructor(void* head) {
  for (auto* node = static_cast<StaticThreadLocalList*>(head); node != nullptr;) {
    StaticThreadLocalList* next = node->next;
    void* object = node->object;
    // Cleared before destruction, so the node no longer refers to the object while it is being
    // destroyed.
    node->object = nullptr;
    node->destructor(object);
    node = next;
  }
}

}  // namespace internal
}  // namespace base
