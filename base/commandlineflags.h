#ifndef BASE_COMMANDLINEFLAGS_H_
#define BASE_COMMANDLINEFLAGS_H_

// Old-style flags: a pair of plain globals (current and default value)
// announced to Abseil's flag registry through an adapter, so that they are
// found, read, parsed and saved like any Abseil flag.
//
//   DEFINE_V1_FLAG(int32, int32_t, retries, 3, "How often to retry");
//   ... FLAGS_retries ...

#include <cstdint>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

namespace base {

class V1FlagState;

// Per-type value operations of an old-style flag.
struct V1FlagOps {
  void* (*alloc)();
  void (*destroy)(void* value);
  void (*copy)(const void* from, void* to);
  void (*copy_construct)(const void* from, void* to);
  bool (*parse)(absl::string_view text, void* to, std::string* error);
  std::string (*unparse)(const void* value);
  bool (*equal)(const void* a, const void* b);
  absl::flags_internal::FlagFastTypeId (*type_id)();
};

// An old-style validator: bool(const char* name, T value), stored untyped.
using V1Validator = void (*)();

// Adapter making an old-style flag an Abseil flag. One per flag, created at
// load, never freed.
class CommandLineV1Flag : public absl::CommandLineFlag {
 public:
  // `type` is already stripped to "bool", "int32", ...; `ops` matches it.
  CommandLineV1Flag(const char* name, const char* filename, const char* type,
                    const V1FlagOps* ops, const char* help,
                    void* current_value, void* default_value);

  absl::string_view Name() const override { return name_; }
  std::string Filename() const override;
  std::string Help() const override { return help_; }
  std::string DefaultValue() const override;
  std::string CurrentValue() const override;
  // Public so that callers can set with a mode, as the registry does.
  bool ParseFrom(absl::string_view value,
                 absl::flags_internal::FlagSettingMode set_mode,
                 absl::flags_internal::ValueSource source,
                 std::string& error) override;
  absl::flags_internal::FlagFastTypeId TypeId() const override;
  std::unique_ptr<absl::flags_internal::FlagStateInterface> SaveState() override;
  void Read(void* dst) const override;
  bool IsSpecifiedOnCommandLine() const override;
  bool ValidateInputValue(absl::string_view value) const override;
  void CheckDefaultValueParsingRoundtrip() const override {}

  bool IsAbseilFlag() const { return false; }
  bool IsModified() const;
  bool ValidateDefaultValue() const;
  // "bool", "int32", "int64", "uint64", "double", "string", or empty.
  absl::string_view Typename() const { return type_; }
  const void* current_value_address() const { return current_value_; }

  // Same validator again: true. Setting one where none is, or clearing:
  // stored, true. Replacing one by another: refused with a warning.
  bool SetValidator(V1Validator validator);

 private:
  friend class V1FlagState;

  bool ParseInto(absl::string_view text, void* target, std::string* error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool RunValidator(const void* value) const;
  bool SetValidatorLocked(V1Validator validator)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Restore(const V1FlagState& state);

  const char* const name_;
  const char* const filename_;
  const V1FlagOps* const ops_;
  const char* const help_;
  const std::string type_;
  mutable absl::Mutex mu_;
  bool modified_ ABSL_GUARDED_BY(mu_) = false;
  bool on_command_line_ ABSL_GUARDED_BY(mu_) = false;
  void* const default_value_;  // Written under mu_.
  void* const current_value_;  // Written under mu_ or directly by owners.
  std::int64_t counter_ ABSL_GUARDED_BY(mu_) = 0;
  V1Validator validator_ ABSL_GUARDED_BY(mu_) = nullptr;
};

// The saved state of an old-style flag (Abseil's flag saver holds it).
class V1FlagState : public absl::flags_internal::FlagStateInterface {
 public:
  ~V1FlagState() override;
  void Restore() const override;

 private:
  friend class CommandLineV1Flag;
  V1FlagState(CommandLineV1Flag* flag, void* value, std::int64_t counter,
              V1Validator validator, bool modified, bool on_command_line)
      : flag_(flag),
        value_(value),
        counter_(counter),
        validator_(validator),
        modified_(modified),
        on_command_line_(on_command_line) {}

  CommandLineV1Flag* const flag_;
  void* const value_;  // Owned copy of the current value.
  const std::int64_t counter_;
  const V1Validator validator_;
  const bool modified_;
  const bool on_command_line_;
};

// The adapter of the old-style flag whose current value lives at `storage`.
CommandLineV1Flag* FindV1FlagByStorage(const void* storage);

}  // namespace base

// Announces an old-style flag at load. `type` may be qualified
// ("std::string"); only the part after the last ':' counts.
class FlagRegisterer {
 public:
  FlagRegisterer(const char* name, const char* type, const char* help,
                 const char* filename, void* current_storage,
                 void* defvalue_storage);
};

// Old-style validators, looked up by the flag's current-value variable.
bool RegisterFlagValidator(const bool* flag, bool (*fn)(const char*, bool));
bool RegisterFlagValidator(const std::int32_t* flag,
                           bool (*fn)(const char*, std::int32_t));
bool RegisterFlagValidator(const std::int64_t* flag,
                           bool (*fn)(const char*, std::int64_t));
bool RegisterFlagValidator(const std::uint64_t* flag,
                           bool (*fn)(const char*, std::int64_t));
bool RegisterFlagValidator(const double* flag, bool (*fn)(const char*, double));
bool RegisterFlagValidator(const std::string* flag,
                           bool (*fn)(const char*, const std::string&));

// The environment variable parsed as int32, or `defval` when it is unset.
// A malformed value is reported as an error line and gives `defval`: the
// process that loads us is not ours to end.
std::int32_t Int32FromEnv(const char* varname, std::int32_t defval);

#define DEFINE_V1_FLAG(type, cpp_type, name, value, help)                  \
  cpp_type FLAGS_##name = value;                                          \
  namespace {                                                             \
  cpp_type FLAGS_default_##name = value;                                  \
  FlagRegisterer flag_registerer_##name(#name, #type, help, __FILE__,     \
                                        &FLAGS_##name, &FLAGS_default_##name); \
  }

#endif  // BASE_COMMANDLINEFLAGS_H_
