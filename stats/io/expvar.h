#ifndef STATS_IO_EXPVAR_H_
#define STATS_IO_EXPVAR_H_

// Exported variables: named values a process publishes for monitoring. An
// exporter prints them as lines of a name and a value. Variables register
// in one process-wide registry (stats/io/internal/expvar_global.h) under a
// canonical name, in which a label block "{...}" stands last.

#include <functional>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "iobuffer/iobuffer.h"

// Marks a docstring as made for an exported variable; any other docstring
// is dropped with an error line.
#define EV_DOC(text) ("\001" text)

// Base of every exported variable. Built unregistered; Initialize()
// registers it and Destroy(), which the derived destructor calls, removes
// it, waiting while a reader prints it.
class ExportedVariableList {
 public:
  // `value_mutex`, when given, guards the value while it is printed;
  // `docstring` must come from EV_DOC. Both are borrowed.
  ExportedVariableList(absl::string_view name, absl::Mutex* value_mutex,
                       const char* docstring);
  ExportedVariableList(const ExportedVariableList&) = delete;
  ExportedVariableList& operator=(const ExportedVariableList&) = delete;
  virtual ~ExportedVariableList() = default;

  // Appends the value to `buffer`, for the line-oriented format.
  virtual void PrintMe(IOBuffer* buffer) = 0;

  void Initialize();
  // Fatal when the variable is not registered (a second call).
  void Destroy();

  // The name with a label block followed by more text moved to the end:
  // "a{x}b" becomes "ab{x}". Anything else stays as it is.
  static std::string CanonicalizeName(absl::string_view name);

  // Appends `value` so that it fits one line: nothing for an empty value,
  // double quotes around one holding white space, double quotes dropped and
  // each run of dropped characters holding a line feed replaced by one space
  // (line feeds are kept, and quoted, while
  // `expvar_retain_newlines_in_varz_output` is set).
  static void PrintQuotedString(absl::string_view value, IOBuffer* buffer);
  // The same up to the first zero byte; null prints "(null)".
  static void PrintQuotedString(const char* value, IOBuffer* buffer);

  const std::string& canonical_name() const { return canonical_name_; }
  // The canonical name before its first "{".
  const std::string& base_name() const { return base_name_; }
  // The docstring without its marker, or null.
  const char* docstring() const { return docstring_; }
  // Names that begin with "hidden".
  bool hidden() const { return hidden_; }
  // The registry slot, -1 while not registered.
  int id() const { return id_; }

 protected:
  absl::Mutex* value_mutex() const { return value_mutex_; }

 private:
  absl::Mutex* value_mutex_;
  const char* docstring_;
  std::string canonical_name_;
  std::string base_name_;
  int id_ = -1;
  bool hidden_;
};

// A published value of type T (std::string here), read through a pointer
// the caller keeps alive or through a getter. Registered while it lives.
template <typename T>
class ExportedVariable : public ExportedVariableList {
 public:
  ExportedVariable(absl::string_view name, const T* value,
                   absl::Mutex* value_mutex = nullptr,
                   const char* docstring = nullptr)
      : ExportedVariableList(name, value_mutex, docstring), value_(value) {
    Initialize();
  }
  ExportedVariable(absl::string_view name, std::function<T()> getter,
                   absl::Mutex* value_mutex = nullptr,
                   const char* docstring = nullptr)
      : ExportedVariableList(name, value_mutex, docstring),
        getter_(std::move(getter)) {
    Initialize();
  }
  ~ExportedVariable() override { Destroy(); }

  // Prints a copy of the value, up to a zero byte it may hold.
  void PrintMe(IOBuffer* buffer) override {
    absl::Mutex* mu = value_mutex();
    if (mu != nullptr) mu->Lock();
    const T value = value_ != nullptr ? *value_ : getter_();
    PrintQuotedString(value.c_str(), buffer);
    if (mu != nullptr) mu->Unlock();
  }

 private:
  const T* const value_ = nullptr;
  const std::function<T()> getter_;
};

extern template class ExportedVariable<std::string>;

namespace expvar {

// Prints the newest variable registered under the canonical form of `name`
// (every one of them while `output_all_variables_with_same_name` is set) as
// a line: the canonical name, a space, the value. Returns how many it
// printed. Variables are printed outside the registry lock; their removal
// waits meanwhile.
int PrintVariablesNamed(absl::string_view name, IOBuffer* buffer);

}  // namespace expvar

#endif  // STATS_IO_EXPVAR_H_
