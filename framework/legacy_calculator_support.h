#ifndef FRAMEWORK_LEGACY_CALCULATOR_SUPPORT_H_
#define FRAMEWORK_LEGACY_CALCULATOR_SUPPORT_H_

namespace orvanta {

class LegacyCalculatorSupport {
 public:
  // Publishes the object (a CalculatorContract being filled, or a
  // CalculatorContext being run) as the calling thread's current one for the
  // scope's lifetime, so code called without it can reach it; restores the
  // previous one on exit, so scopes nest.
  template <class T>
  class Scoped {
   public:
    explicit Scoped(T* object) : saved_(current_) { current_ = object; }
    ~Scoped() { current_ = saved_; }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

    // Null outside any scope of this thread.
    static T* current() { return current_; }

   private:
    T* const saved_;
    static thread_local T* current_;
  };
};

template <class T>
thread_local T* LegacyCalculatorSupport::Scoped<T>::current_ = nullptr;

}  // namespace orvanta

#endif  // FRAMEWORK_LEGACY_CALCULATOR_SUPPORT_H_
