#ifndef BASE_RACE_DETECTION_H_
#define BASE_RACE_DETECTION_H_

// What ThreadSanitizer cannot see for itself: a library that is not
// instrumented (a GL driver, the TensorFlow Lite runtime) reading or writing
// our memory inside a call we make. Declared on the calling thread, at the
// call, such an access is checked against what our other threads do with that
// memory, as if our code had made it. Each function compiles to nothing in
// other builds.

#include <cstddef>

// GCC knows ThreadSanitizer's entry points as built-ins of its own
// signature; clang's runtime declares them with an unsigned size.
#if defined(__SANITIZE_THREAD__)
#define ORV_THREAD_SANITIZER 1
extern "C" void __tsan_read_range(void* addr, long size);
extern "C" void __tsan_write_range(void* addr, long size);
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORV_THREAD_SANITIZER 1
extern "C" void __tsan_read_range(void* addr, unsigned long size);
extern "C" void __tsan_write_range(void* addr, unsigned long size);
#endif
#endif

namespace base {

// [data, data + size) is read on this thread by code ThreadSanitizer does not
// see.
inline void DeclareRead([[maybe_unused]] const void* data,
                        [[maybe_unused]] size_t size) {
#ifdef ORV_THREAD_SANITIZER
  if (data != nullptr && size > 0) {
    __tsan_read_range(const_cast<void*>(data), size);
  }
#endif
}

// [data, data + size) is written on this thread by code ThreadSanitizer does
// not see.
inline void DeclareWrite([[maybe_unused]] void* data,
                         [[maybe_unused]] size_t size) {
#ifdef ORV_THREAD_SANITIZER
  if (data != nullptr && size > 0) __tsan_write_range(data, size);
#endif
}

}  // namespace base

#endif  // BASE_RACE_DETECTION_H_
