#ifndef THREAD_CLOSURE_H_
#define THREAD_CLOSURE_H_

#include <utility>

#include "absl/functional/any_invocable.h"
#include "base/context.h"

// A callback handed from one thread to another. It records the request
// context of the thread that created it and runs under that context.
//
// Ownership: whoever holds a non-repeatable closure owns it until it calls
// Run(), which destroys it. A repeatable closure survives Run() and is deleted
// by its owner.
class Closure {
 public:
  Closure() : context_(base::kThreadInit) {}
  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;
  virtual ~Closure() = default;

  virtual bool IsRepeatable() const { return false; }
  // Ends the process when a non-repeatable closure is used where a repeatable
  // one is required.
  virtual void CheckIsRepeatable() const {}
  virtual void Run() = 0;

  const base::Context& context() const { return context_; }

 protected:
  // Repeatable closures run under the runner's own context.
  explicit Closure(base::DefaultInitType) : context_(base::kDefaultInit) {}
  base::Context* mutable_context() { return &context_; }

 private:
  base::Context context_;
};

// A callback that takes one argument; the same ownership rules as Closure.
template <typename Arg>
class Callback1 {
 public:
  Callback1() = default;
  Callback1(const Callback1&) = delete;
  Callback1& operator=(const Callback1&) = delete;
  virtual ~Callback1() = default;

  virtual bool IsRepeatable() const { return false; }
  virtual void CheckIsRepeatable() const {}
  virtual void Run(Arg arg) = 0;
};

// A callback that takes two arguments; the same ownership rules as Closure.
template <typename Arg1, typename Arg2>
class Callback2 {
 public:
  Callback2() = default;
  Callback2(const Callback2&) = delete;
  Callback2& operator=(const Callback2&) = delete;
  virtual ~Callback2() = default;

  virtual bool IsRepeatable() const { return false; }
  virtual void CheckIsRepeatable() const {}
  virtual void Run(Arg1 arg1, Arg2 arg2) = 0;
};

namespace util {
namespace functional {
namespace internal {

// A run-once closure over a callable; runs it under the creator's context and
// deletes itself.
class FunctorClosure final : public Closure {
 public:
  explicit FunctorClosure(absl::AnyInvocable<void() &&> fn)
      : fn_(std::move(fn)) {}
  void CheckIsRepeatable() const override;
  void Run() override;

 private:
  absl::AnyInvocable<void() &&> fn_;
};

// A repeatable closure; the owner deletes it.
class PermanentClosure final : public Closure {
 public:
  explicit PermanentClosure(absl::AnyInvocable<void()> fn)
      : Closure(base::kDefaultInit), fn_(std::move(fn)) {}
  bool IsRepeatable() const override { return true; }
  void Run() override { fn_(); }

 private:
  absl::AnyInvocable<void()> fn_;
};

template <typename Arg>
class PermanentCallback1 final : public Callback1<Arg> {
 public:
  explicit PermanentCallback1(absl::AnyInvocable<void(Arg)> fn)
      : fn_(std::move(fn)) {}
  bool IsRepeatable() const override { return true; }
  void Run(Arg arg) override { fn_(std::forward<Arg>(arg)); }

 private:
  absl::AnyInvocable<void(Arg)> fn_;
};

template <typename Arg1, typename Arg2>
class PermanentCallback2 final : public Callback2<Arg1, Arg2> {
 public:
  explicit PermanentCallback2(absl::AnyInvocable<void(Arg1, Arg2)> fn)
      : fn_(std::move(fn)) {}
  bool IsRepeatable() const override { return true; }
  void Run(Arg1 arg1, Arg2 arg2) override {
    fn_(std::forward<Arg1>(arg1), std::forward<Arg2>(arg2));
  }

 private:
  absl::AnyInvocable<void(Arg1, Arg2)> fn_;
};

}  // namespace internal

// Converts a callable into a heap closure once:
//   Closure* closure = ToCallback(std::move(fn));
// An empty callable converts to null.
class ToCallback {
 public:
  explicit ToCallback(absl::AnyInvocable<void() &&> fn) : fn_(std::move(fn)) {}
  operator Closure*();

 private:
  absl::AnyInvocable<void() &&> fn_;
  bool converted_ = false;
};

// Repeatable callbacks; the caller owns the result.
inline Closure* NewPermanentClosure(absl::AnyInvocable<void()> fn) {
  return new internal::PermanentClosure(std::move(fn));
}
template <typename Arg>
Callback1<Arg>* NewPermanentCallback(absl::AnyInvocable<void(Arg)> fn) {
  return new internal::PermanentCallback1<Arg>(std::move(fn));
}
template <typename Arg1, typename Arg2>
Callback2<Arg1, Arg2>* NewPermanentCallback(
    absl::AnyInvocable<void(Arg1, Arg2)> fn) {
  return new internal::PermanentCallback2<Arg1, Arg2>(std::move(fn));
}

}  // namespace functional
}  // namespace util

#endif  // THREAD_CLOSURE_H_
