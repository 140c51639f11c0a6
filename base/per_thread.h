#ifndef BASE_PER_THREAD_H_
#define BASE_PER_THREAD_H_

// Per-thread pointer slots with destructors that run at thread exit, on one
// system thread-specific key for the whole library. A key is the slot's byte
// offset in the thread's slot array, so access needs no lock and no system
// call.
//
//   static std::atomic<int32_t> key;
//   PerThread::Allocate(&key, [](void* p) { delete static_cast<Foo*>(p); });
//   void*& slot = PerThread::Slot(key);

#include <atomic>
#include <cstdint>

class PerThread {
 public:
  static constexpr int kPerThreadSlots = 64;
  using Destructor = void (*)(void*);

  // Gives `*key` a slot unless it has one. More than 63 keys per process is
  // fatal: keys are a fixed, static resource.
  static void Allocate(std::atomic<std::int32_t>* key, Destructor destructor) {
    if (key->load(std::memory_order_acquire) == 0) {
      AllocateInternal(key, destructor);
    }
  }

  // The calling thread's slot for an allocated key.
  static void*& Slot(std::int32_t key) {
    if (per_thread_data[0] == nullptr) DataSlowPathTLS();
    return per_thread_data[key / sizeof(void*)];
  }

  static void AllocateInternal(std::atomic<std::int32_t>* key,
                               Destructor destructor);
  // Attaches the calling thread's slot array to the system key.
  static void DataSlowPathTLS();
  // Creates the system key; runs at load.
  static void ModuleInit();
  // The system key's destructor: runs slot destructors in up to four
  // passes, since a destructor may fill other slots again.
  static void KeyDest(void* array);

 private:
  static thread_local void* per_thread_data[kPerThreadSlots];
};

namespace base {
namespace internal {

// Node of a thread's list of lazily created thread-local objects.
struct StaticThreadLocalList {
  StaticThreadLocalList* next = nullptr;
  void (*destructor)(void*) = nullptr;
  void* object = nullptr;
};

// Registers the calling thread's `node` (object set) to be destroyed with
// `destructor` at thread exit, after objects registered later.
void StaticThreadLocalRegister(StaticThreadLocalList* node,
                               void (*destructor)(void*));
// Destroys the objects of a thread's list, head first.
void StaticThreadLocalDestructor(void* head);

extern std::atomic<std::int32_t> g_per_thread_key;

}  // namespace internal
}  // namespace base

#endif  // BASE_PER_THREAD_H_
