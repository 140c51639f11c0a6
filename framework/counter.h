#ifndef FRAMEWORK_COUNTER_H_
#define FRAMEWORK_COUNTER_H_

#include <cstdint>

namespace orvanta {

// A named event count a calculator keeps; safe for concurrent use.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  virtual ~Counter() = default;

  virtual void Increment() = 0;
  virtual void IncrementBy(int amount) = 0;
  virtual int64_t Get() = 0;
};

}  // namespace orvanta

#endif  // FRAMEWORK_COUNTER_H_
