/*
 * Bridges old-style flags, which are pairs of plain globals for the current and default value,
 * into Abseil's flag registry. FlagRegisterer strips the type name and picks a per-type table of
 * value operations, or a one-byte placeholder for unknown types. It then creates a
 * CommandLineV1Flag that is never freed, registers it with Abseil and files it in a hashed index
 * keyed by the current value's address. Parsing always goes through a scratch copy, so a failed
 * parse or validation leaves the stored value untouched. V1FlagState saves and restores a per-flag
 * counter and the modified and on-command-line bits. Validators are attached later through the
 * address index and are called through a cast back to their typed signature.
 */
#include "base/commandlineflags.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/internal/fast_type_id.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/marshalling.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/str_cat.h"
#include "compat/log/log.h"

namespace base {
namespace {

// Puts T behind the V1FlagOps function table. Every pointer passed in must point at a live T,
// except CopyConstruct's target, which must be raw storage with room and alignment for a T.
template <typename T>
struct TypedOps {
  static void* Alloc() { return new T(); }
  static void Destroy(void* v) { delete static_cast<T*>(v); }
  static void Copy(const void* from, void* to) {
    *static_cast<T*>(to) = *static_cast<const T*>(from);
  }
  static void CopyConstruct(const void* from, void* to) {
    new (to) T(*static_cast<const T*>(from));
  }
  static bool Parse(absl::string_view text, void* to, std::string* error) {
    return absl::ParseFlag(text, static_cast<T*>(to), error);
  }
  static std::string Unparse(const void* v) {
    return absl::UnparseFlag(*static_cast<const T*>(v));
  }
  static bool Equal(const void* a, const void* b) {
    return *static_cast<const T*>(a) == *static_cast<const T*>(b);
  }
  static absl::flags_internal::FlagFastTypeId TypeId() {
    return absl::base_internal::FastTypeId<T>();
  }
  // There is one table per instantiated T, so its address stays fixed for the life of the program
  // and can be kept in ops_.
  static constexpr V1FlagOps kOps = {Alloc, Destroy, Copy, CopyConstruct,
                                     Parse, Unparse, Equal, TypeId};
};

// Flags of an unknown type hold one byte and never parse.
struct UnknownOps {
  static void* Alloc() { return new char(); }
  static void Destroy(void* v) { delete static_cast<char*>(v); }
  static void Copy(const void* from, void* to) {
    *static_cast<char*>(to) = *static_cast<const char*>(from);
  }
  static void CopyConstruct(const void* from, void* to) {
    new (to) char(*static_cast<const char*>(from));
  }
  // Parsing always fails, so ParseFrom reports an illegal value and never writes the flag's real
  // variable.
  static bool Parse(absl::string_view, void*, std::string*) { return false; }
  // Unparse yields the empty string, which is why CurrentValue and DefaultValue of such a flag
  // read as empty.
  static std::string Unparse(const void*) { return ""; }
  // Equality always holds, so ParseFrom never marks such a flag modified on its own, and Restore
  // returns early whenever the counter matches.
  static bool Equal(const void*, const void*) { return true; }
  static absl::flags_internal::FlagFastTypeId TypeId() {
    // The id is keyed on UnknownOps itself, so it matches the FastTypeId of no flag value type.
    return absl::base_internal::FastTypeId<UnknownOps>();
  }
  static constexpr V1FlagOps kOps = {Alloc, Destroy, Copy, CopyConstruct,
                                     Parse, Unparse, Equal, TypeId};
};

// Maps the short type names of old-style flags to their tables. Any other name gives null,
// including a qualified name that was not stripped. Example: "int32" gives TypedOps<int32_t>::kOps
// and "float" gives null. The constructor also uses this to blank type_.
const V1FlagOps* OpsForType(absl::string_view type) {
  if (type == "bool") return &TypedOps<bool>::kOps;
  if (type == "int32") return &TypedOps<std::int32_t>::kOps;
  if (type == "int64") return &TypedOps<std::int64_t>::kOps;
  if (type == "uint64") return &TypedOps<std::uint64_t>::kOps;
  if (type == "double") return &TypedOps<double>::kOps;
  if (type == "string") return &TypedOps<std::string>::kOps;
  return nullptr;
}

// Flags by the address of their current value.
constexpr std::size_t kIndexBuckets = 163;
// Each bucket is a vector, so flags whose addresses hash alike can share it. Entries are only
// appended, never removed, which matches adapters that live forever.
struct FlagIndex {
  absl::Mutex mu;
  std::vector<CommandLineV1Flag*> buckets[kIndexBuckets] ABSL_GUARDED_BY(mu);
};
// Allocated on first call and never destroyed, so FlagRegisterer can use it during static
// initialization and it stays valid during static destruction.
FlagIndex& Index() {
  static auto* index = new FlagIndex;
  return *index;
}
// Example: address 4096 falls in bucket 4096 % 163 = 21.
std::size_t BucketOf(const void* storage) {
  return reinterpret_cast<std::uintptr_t>(storage) % kIndexBuckets;
}

}  // namespace

// type_ is cleared when the type name has no ops table, so Typename and the parse error text show
// no type for unknown flags. A null help becomes empty.
CommandLineV1Flag::CommandLineV1Flag(const char* name, const char* filename,
                                     const char* type, const V1FlagOps* ops,
                                     const char* help, void* current_value,
                                     void* default_value)
    : name_(name),
      filename_(filename),
      ops_(ops),
      help_(help == nullptr ? "" : help),
      type_(OpsForType(type) == nullptr ? "" : type),
      default_value_(default_value),
      current_value_(current_value) {}

// Passes the raw path through the usage config's normalizer, the same way Abseil reports the files
// of its own flags.
std::string CommandLineV1Flag::Filename() const {
  return absl::flags_internal::GetUsageConfig().normalize_filename(filename_);
}

// Takes a reader lock because SET_FLAGS_DEFAULT rewrites the default under mu_.
std::string CommandLineV1Flag::DefaultValue() const {
  absl::ReaderMutexLock lock(&mu_);
  return ops_->unparse(default_value_);
}

// Owners may assign the variable without taking mu_. This lock orders the read only against writes
// made through the adapter.
std::string CommandLineV1Flag::CurrentValue() const {
  absl::ReaderMutexLock lock(&mu_);
  return ops_->unparse(current_value_);
}

// Comes from the ops table, so for a known type it equals FastTypeId of the C++ type. That is why
// TryGet<int32_t> succeeds on an int32 flag while TryGet<int64_t> fails.
absl::flags_internal::FlagFastTypeId CommandLineV1Flag::TypeId() const {
  return ops_->type_id();
}

// dst is raw storage: copy_construct builds a new T there from the current value.
void CommandLineV1Flag::Read(void* dst) const {
  absl::ReaderMutexLock lock(&mu_);
  ops_->copy_construct(current_value_, dst);
}

bool CommandLineV1Flag::IsSpecifiedOnCommandLine() const {
  absl::MutexLock lock(&mu_);
  return on_command_line_;
}

// modified_ is set by writes through the adapter, or later inside ParseFrom once a direct
// assignment has made the current value differ from the default. A direct assignment on its own is
// not seen until then.
bool CommandLineV1Flag::IsModified() const {
  absl::MutexLock lock(&mu_);
  return modified_;
}

// Chooses the validator's real signature from the stripped type name and calls through a cast back
// to it. With no validator, every value passes. Every caller in this file holds mu_, which keeps
// validator_ steady.
bool CommandLineV1Flag::RunValidator(const void* value) const
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  V1Validator validator = validator_;
  if (validator == nullptr) return true;
  if (type_ == "bool") {
    return reinterpret_cast<bool (*)(const char*, bool)>(validator)(
        name_, *static_cast<const bool*>(value));
  }
  if (type_ == "int32") {
    return reinterpret_cast<bool (*)(const char*, std::int32_t)>(validator)(
        name_, *static_cast<const std::int32_t*>(value));
  }
  if (type_ == "int64") {
    return reinterpret_cast<bool (*)(const char*, std::int64_t)>(validator)(
        name_, *static_cast<const std::int64_t*>(value));
  }
  // The uint64 value is converted to int64 before the call, matching the int64 parameter of the
  // uint64 RegisterFlagValidator overload.
  if (type_ == "uint64") {
    return reinterpret_cast<bool (*)(const char*, std::int64_t)>(validator)(
        name_, static_cast<std::int64_t>(*static_cast<const std::uint64_t*>(value)));
  }
  if (type_ == "double") {
    return reinterpret_cast<bool (*)(const char*, double)>(validator)(
        name_, *static_cast<const double*>(value));
  }
  if (type_ == "string") {
    return reinterpret_cast<bool (*)(const char*, const std::string&)>(
        validator)(name_, *static_cast<const std::string*>(value));
  }
  // Reached only when a validator is set on a flag whose type_ is empty. The log is fatal, so the
  // return after it is never reached.
  ABSL_INTERNAL_LOG(FATAL, absl::StrCat("Flag '", name_,
                                        "' of encapsulated type should not "
                                        "have a validator"));
  return false;
}

// A modified flag passes without being checked; otherwise the default must satisfy the validator.
// Example: a default of 5 with a non-negative validator gives true.
bool CommandLineV1Flag::ValidateDefaultValue() const {
  absl::MutexLock lock(&mu_);
  return modified_ || RunValidator(default_value_);
}

// Parses into a scratch copy seeded from the default, so the flag itself never changes. Text that
// does not parse gives false, and so does a value the validator rejects.
bool CommandLineV1Flag::ValidateInputValue(absl::string_view value) const {
  absl::MutexLock lock(&mu_);
  void* tmp = ops_->alloc();
  ops_->copy(default_value_, tmp);
  std::string error;
  bool ok = ops_->parse(value, tmp, &error) && RunValidator(tmp);
  ops_->destroy(tmp);
  return ok;
}

// Seeds scratch storage from the default, then parses and validates it. Only after both succeed is
// the result copied into target, so target keeps its old value on any failure. Each success bumps
// counter_, which Restore compares against the saved counter.
bool CommandLineV1Flag::ParseInto(absl::string_view text, void* target,
                                  std::string* error) {
  void* tmp = ops_->alloc();
  ops_->copy(default_value_, tmp);
  std::string parse_error;
  bool ok = false;
  if (ops_->parse(text, tmp, &parse_error)) {
    if (RunValidator(tmp)) {
      ++counter_;
      ops_->copy(tmp, target);
      ok = true;
    } else {
      *error = absl::StrCat("Failed validation of new value '",
                            ops_->unparse(tmp), "' for flag '", name_, "'");
    }
  } else {
    *error = absl::StrCat("Illegal value '", text, "' specified for",
                          type_.empty() ? "" : " ", type_, " flag '", name_,
                          "'");
    // The type and its leading space drop out of the message when type_ is empty. The parser's own
    // message is appended after "; " only when the parser produced one.
    if (!parse_error.empty()) absl::StrAppend(error, "; ", parse_error);
  }
  ops_->destroy(tmp);
  return ok;
}

// Sets the flag under mu_ according to the mode. SET_FLAGS_VALUE always writes the current value
// and marks it modified. SET_FLAG_IF_DEFAULT writes only a flag that is still unmodified.
// SET_FLAGS_DEFAULT writes the default and carries it into the current value if the flag is
// unmodified. On any failure the result is false, the value is untouched and error is filled.
bool CommandLineV1Flag::ParseFrom(absl::string_view value,
                                  absl::flags_internal::FlagSettingMode set_mode,
                                  absl::flags_internal::ValueSource source,
                                  std::string& error) {
  absl::MutexLock lock(&mu_);
  // The owner may have assigned the variable directly.
  if (!modified_ && !ops_->equal(current_value_, default_value_)) {
    modified_ = true;
  }
  switch (set_mode) {
    case absl::flags_internal::SET_FLAGS_VALUE:
      if (!ParseInto(value, current_value_, &error)) return false;
      modified_ = true;
      // Only a set whose source is the command line raises this bit; programmatic sets leave it as
      // it was.
      if (source == absl::flags_internal::kCommandLine) on_command_line_ = true;
      break;
    case absl::flags_internal::SET_FLAG_IF_DEFAULT:
      if (!modified_) {
        if (!ParseInto(value, current_value_, &error)) return false;
        modified_ = true;
      }
      break;
    case absl::flags_internal::SET_FLAGS_DEFAULT:
      if (!ParseInto(value, default_value_, &error)) return false;
      // Example: default 1 and a directly assigned value of 9, then a new default of 6. The flag
      // already counts as modified, so the variable stays 9 while DefaultValue reads 6.
      if (!modified_) ops_->copy(default_value_, current_value_);
      break;
  }
  return true;
}

// Captures a heap copy of the current value together with counter_, the validator and both bits.
// The returned V1FlagState owns the copy and frees it through the same ops.
std::unique_ptr<absl::flags_internal::FlagStateInterface>
CommandLineV1Flag::SaveState() {
  absl::MutexLock lock(&mu_);
  void* copy = ops_->alloc();
  ops_->copy(current_value_, copy);
  return std::unique_ptr<absl::flags_internal::FlagStateInterface>(
      new V1FlagState(this, copy, counter_, validator_, modified_,
                      on_command_line_));
}

// Example: with none set, giving NonNegative stores it, bumps counter_ and returns true. Giving
// NonNegative again returns true with no change. Giving Anything after that returns false with a
// warning and keeps NonNegative. Clearing with null always succeeds.
bool CommandLineV1Flag::SetValidatorLocked(V1Validator validator) {
  if (validator == validator_) return true;
  if (validator != nullptr && validator_ != nullptr) {
    ABSL_INTERNAL_LOG(WARNING,
                      absl::StrCat("Ignoring SetValidator() for flag '", name_,
                                   "': validate-fn already registered"));
    return false;
  }
  validator_ = validator;
  ++counter_;
  return true;
}

bool CommandLineV1Flag::SetValidator(V1Validator validator) {
  absl::MutexLock lock(&mu_);
  return SetValidatorLocked(validator);
}

// Puts the saved bits back first. If the counter shows no set through the adapter and the value
// still matches, it returns there. Otherwise it copies the value back, bumps counter_ and
// reinstalls the saved validator. SetValidatorLocked refuses that step if a different validator is
// installed now.
void CommandLineV1Flag::Restore(const V1FlagState& state) {
  {
    absl::MutexLock lock(&mu_);
    modified_ = state.modified_;
    on_command_line_ = state.on_command_line_;
    if (counter_ == state.counter_ &&
        ops_->equal(current_value_, state.value_)) {
      return;
    }
    ops_->copy(state.value_, current_value_);
    ++counter_;
    SetValidatorLocked(state.validator_);
  }
  // The lock is released first because CurrentValue and ValidateInputValue each take mu_
  // themselves. A restored value that the validator rejects is only reported as a warning; the
  // restore stands.
  const std::string value = CurrentValue();
  if (!ValidateInputValue(value)) {
    LOG(WARNING) << "Saved value " << value
                 << " did not pass validation for flag " << name_;
  }
  LOG(INFO) << "Restore saved value of " << name_ << " to: " << value;
}

// Frees the snapshot with the flag's own ops, so the adapter must outlive the state. Nothing here
// deletes adapters.
V1FlagState::~V1FlagState() { flag_->ops_->destroy(value_); }

void V1FlagState::Restore() const { flag_->Restore(*this); }

// Scans only the bucket the address hashes to and compares exact addresses. An address that was
// never registered gives null, and so does an address inside a flag's value.
CommandLineV1Flag* FindV1FlagByStorage(const void* storage) {
  FlagIndex& index = Index();
  absl::MutexLock lock(&index.mu);
  for (CommandLineV1Flag* flag : index.buckets[BucketOf(storage)]) {
    if (flag->current_value_address() == storage) return flag;
  }
  return nullptr;
}

}  // namespace base

// Example: type "std::string" is cut after its last ':' to "string". An unknown type is logged as
// an error but still registered with UnknownOps, so the name exists yet never parses. The adapter
// is allocated here and never freed.
FlagRegisterer::FlagRegisterer(const char* name, const char* type,
                               const char* help, const char* filename,
                               void* current_storage, void* defvalue_storage) {
  if (const char* colon = std::strrchr(type, ':')) type = colon + 1;
  const base::V1FlagOps* ops = base::OpsForType(type);
  if (ops == nullptr) {
    LOG(ERROR) << "Unknown flag type '" << type << "'";
    ops = &base::UnknownOps::kOps;
  }
  auto* flag = new base::CommandLineV1Flag(name, filename, type, ops, help,
                                           current_storage, defvalue_storage);
  // The flag is registered before its index entry is added, so for a moment it can be found by
  // name but not yet by FindV1FlagByStorage.
  absl::flags_internal::RegisterCommandLineFlag(*flag, nullptr);
  base::FlagIndex& index = base::Index();
  absl::MutexLock lock(&index.mu);
  index.buckets[base::BucketOf(current_storage)].push_back(flag);
}

namespace {

// Returns false in two cases: no flag owns the address, or SetValidator refuses to replace an
// existing validator.
bool SetValidatorFor(const void* storage, base::V1Validator validator) {
  base::CommandLineV1Flag* flag = base::FindV1FlagByStorage(storage);
  return flag != nullptr && flag->SetValidator(validator);
}

}  // namespace

// Each overload stores its typed function as a V1Validator. RunValidator later casts it back
// according to the flag's type name, so the overload used must match the flag's registered type.
bool RegisterFlagValidator(const bool* flag, bool (*fn)(const char*, bool)) {
  return SetValidatorFor(flag, reinterpret_cast<base::V1Validator>(fn));
}
bool RegisterFlagValidator(const std::int32_t* flag,
                           bool (*fn)(const char*, std::int32_t)) {
  return SetValidatorFor(flag, reinterpret_cast<base::V1Validator>(fn));
}
bool RegisterFlagValidator(const std::int64_t* flag,
                           bool (*fn)(const char*, std::int64_t)) {
  return SetValidatorFor(flag, reinterpret_cast<base::V1Validator>(fn));
}
// Takes an int64 validator; RunValidator converts the uint64 value to int64 before calling it.
bool RegisterFlagValidator(const std::uint64_t* flag,
                           bool (*fn)(const char*, std::int64_t)) {
  return SetValidatorFor(flag, reinterpret_cast<base::V1Validator>(fn));
}
bool RegisterFlagValidator(const double* flag,
                           bool (*fn)(const char*, double)) {
  return SetValidatorFor(flag, reinterpret_cast<base::V1Validator>(fn));
}
bool RegisterFlagValidator(const std::string* flag,
                           bool (*fn)(const char*, const std::string&)) {
  return SetValidatorFor(flag, reinterpret_cast<base::V1Validator>(fn));
}

// Example: an unset variable gives defval and "12" gives 12. "twelve" logs an error naming the
// variable and its value, then returns defval.
std::int32_t Int32FromEnv(const char* varname, std::int32_t defval) {
  const char* value = std::getenv(varname);
  if (value == nullptr) return defval;
  std::int32_t result;
  std::string error;
  if (absl::ParseFlag(value, &result, &error)) return result;
  // The message is built in a fixed 255-byte buffer, so snprintf cuts off a very long name or
  // value.
  char message[255];
  std::snprintf(message, sizeof(message),
                "error parsing env variable '%s' with value '%s'%s%s", varname,
                value, error.empty() ? "" : "; ", error.c_str());
  LOG(ERROR) << message;
  return defval;
}
