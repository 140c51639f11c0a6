#ifndef STRINGS_BYTESTREAM_H_
#define STRINGS_BYTESTREAM_H_

#include <cstddef>

namespace strings {

// A destination of bytes. Subclasses implement Append and may offer a
// buffer of their own to append into.
class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  virtual ~ByteSink() = default;

  virtual void Append(const char* bytes, size_t n) = 0;

  // A buffer of at least `min_capacity` bytes that the next Append may
  // take bytes from in place; its capacity goes to `*allocated_capacity`.
  // By default that is `scratch` itself, which must hold `min_capacity`.
  virtual char* GetAppendBuffer(size_t min_capacity,
                                size_t desired_capacity_hint, char* scratch,
                                size_t scratch_capacity,
                                size_t* allocated_capacity);

  // Pushes out anything buffered; by default there is nothing.
  virtual void Flush();
};

}  // namespace strings

#endif  // STRINGS_BYTESTREAM_H_
