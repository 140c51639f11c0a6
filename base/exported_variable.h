#ifndef BASE_EXPORTED_VARIABLE_H_
#define BASE_EXPORTED_VARIABLE_H_

#include <optional>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"

namespace base {

// A named statistics value the process publishes; visible once initialised.
class ExportedVariableList {
 public:
  ExportedVariableList(std::string name, std::string value)
      : name_(std::move(name)), value_(std::move(value)) {}

  // Publishes the value under the name, replacing one published before.
  void Initialize();

  // The published value of `name`, if any.
  static std::optional<std::string> Get(absl::string_view name);

 private:
  const std::string name_;
  const std::string value_;
};

}  // namespace base

#endif  // BASE_EXPORTED_VARIABLE_H_
