#ifndef FRAMEWORK_DEPS_REGISTRATION_TOKEN_H_
#define FRAMEWORK_DEPS_REGISTRATION_TOKEN_H_

#include <functional>
#include <utility>

namespace orvanta {

// Holds the action that undoes one registration. Destroying the token does
// not run it: registrations made at load live as long as the process.
class RegistrationToken {
 public:
  RegistrationToken() = default;
  explicit RegistrationToken(std::function<void()> unregisterer)
      : unregister_function_(std::move(unregisterer)) {}

  RegistrationToken(RegistrationToken&& other) noexcept
      : unregister_function_(std::exchange(other.unregister_function_, {})) {}
  RegistrationToken& operator=(RegistrationToken&& other) noexcept {
    if (this != &other) {
      unregister_function_ = std::exchange(other.unregister_function_, {});
    }
    return *this;
  }
  RegistrationToken(const RegistrationToken&) = delete;
  RegistrationToken& operator=(const RegistrationToken&) = delete;

  // Runs the action once; later calls do nothing.
  void Unregister() {
    if (unregister_function_) std::exchange(unregister_function_, {})();
  }

 private:
  std::function<void()> unregister_function_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_DEPS_REGISTRATION_TOKEN_H_
