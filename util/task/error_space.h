#ifndef UTIL_TASK_ERROR_SPACE_H_
#define UTIL_TASK_ERROR_SPACE_H_

// Error spaces: code families of their own (POSIX error numbers, a library's
// codes) that a status carries next to its canonical code, as a payload.

#include <cstdint>
#include "absl/types/optional.h"
#include <string>
#include <variant>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"

namespace util {

class ErrorSpace {
 public:
  using Factory = const ErrorSpace* (*)();

  ErrorSpace(const ErrorSpace&) = delete;
  ErrorSpace& operator=(const ErrorSpace&) = delete;

  absl::string_view SpaceName() const { return ops_->space_name(this); }
  std::string String(int code) const { return ops_->code_to_string(this, code); }
  absl::StatusCode CanonicalCode(int code) const {
    return ops_->canonical_code(this, code);
  }

  // Adds the space `factory` returns to the registry; returns true so that
  // registrations can initialise a static. Before the first Find() the
  // factory is kept and called at that lookup; afterwards it is called now.
  // A later space of the same name replaces an earlier one; spaces named
  // "generic" are dropped.
  static bool Register(Factory factory);
  // The space registered under `name`, or null.
  static const ErrorSpace* Find(absl::string_view name);

  // The single instance of space class T; never freed.
  template <typename T>
  static const ErrorSpace* GetBase() {
    static const T* const space = new T();
    return space;
  }

 protected:
  struct Ops {
    absl::string_view (*space_name)(const ErrorSpace*);
    std::string (*code_to_string)(const ErrorSpace*, int);
    absl::StatusCode (*canonical_code)(const ErrorSpace*, int);
  };
  explicit constexpr ErrorSpace(const Ops* ops) : ops_(ops) {}
  ~ErrorSpace() = default;

 private:
  const Ops* ops_;
};

// Fills the operation table of space class T from its static space_name(),
// code_to_string(int) and canonical_code(int).
template <typename T>
class ErrorSpaceImpl : public ErrorSpace {
 protected:
  constexpr ErrorSpaceImpl() : ErrorSpace(&kOps) {}

 private:
  static constexpr Ops kOps = {
      [](const ErrorSpace*) -> absl::string_view { return T::space_name(); },
      [](const ErrorSpace*, int code) -> std::string {
        return T::code_to_string(code);
      },
      [](const ErrorSpace*, int code) -> absl::StatusCode {
        return T::canonical_code(code);
      },
  };
};

// The space of the canonical codes.
class GenericErrorSpace : public ErrorSpaceImpl<GenericErrorSpace> {
 public:
  static absl::string_view space_name() { return "generic"; }
  static std::string code_to_string(int code);
  static absl::StatusCode canonical_code(int code);
};

// POSIX error numbers.
class PosixErrorSpaceImpl : public ErrorSpaceImpl<PosixErrorSpaceImpl> {
 public:
  static absl::string_view space_name() { return "util::PosixErrorSpace"; }
  static std::string code_to_string(int code);
  static absl::StatusCode canonical_code(int code);
};

const ErrorSpace* CanonicalErrorSpace();
const ErrorSpace* PosixErrorSpace();

absl::StatusCode ErrnoToCanonicalCode(int error_number);

namespace status_internal {

// Stands for a space named in a payload that no registration provides.
class UnknownErrorSpace : public ErrorSpaceImpl<UnknownErrorSpace> {
 public:
  static absl::string_view space_name() { return "UnknownErrorSpace"; }
  static std::string code_to_string(int code);
  static absl::StatusCode canonical_code(int code);
};

// The message library's standard type-URL prefix, then the payload's type.
inline constexpr absl::string_view kErrorSpaceUrl =
    "type.googleapis.com/util.ErrorSpacePayload";
inline constexpr absl::string_view kMessageSetUrl =
    "type.googleapis.com/util.MessageSetPayload";

// A space, by pointer or by name as read from a payload, and a code in it.
class ErrorSpaceAndCode {
 public:
  ErrorSpaceAndCode(const ErrorSpace* space, int code)
      : space_(space), code_(code) {}
  ErrorSpaceAndCode(std::string space_name, int code)
      : space_(std::move(space_name)), code_(code) {}

  // Never null: a name no space is registered under gives UnknownErrorSpace.
  const ErrorSpace* GetErrorSpace() const;
  bool MatchErrorSpace(const ErrorSpace* space) const;
  // The held name, or the held space's name.
  std::string SpaceName() const;
  int code() const { return code_; }

 private:
  std::variant<std::string, const ErrorSpace*> space_;
  std::int32_t code_;
};

class ErrorSpacePayload {
 public:
  // The status' space and code: from its payload when one parses, otherwise
  // the generic space and the status' raw code.
  static ErrorSpaceAndCode Retrieve(const absl::Status& status);
  // Attaches the payload for (space, code), replacing an earlier one. Does
  // nothing for the generic space or an OK status.
  static void Set(const ErrorSpace* space, int code, absl::Status* status);

  // The payload's wire form: 08 <varint code> 12 <varint length> <name>.
  static std::string Encode(absl::string_view space_name, int code);
  // Nullopt for a value that is malformed or lacks either field.
  static absl::optional<ErrorSpaceAndCode> Parse(const absl::Cord& value);
};

}  // namespace status_internal
}  // namespace util

#endif  // UTIL_TASK_ERROR_SPACE_H_
