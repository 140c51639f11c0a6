/*
 * Keeps one shaderc compiler for the process in a function-local static, which is initialized once
 * and released at exit.
 */
#include "sorvane/pelkar/shaderc_compiler.h"

#include "absl/status/status.h"

namespace sorvane {
namespace pelkar {
namespace {

class OwnedCompiler {
 public:
  OwnedCompiler() : compiler_(shaderc_compiler_initialize()) {}
  ~OwnedCompiler() {
    if (compiler_ != nullptr) shaderc_compiler_release(compiler_);
  }
  shaderc_compiler_t get() const { return compiler_; }

 private:
  const shaderc_compiler_t compiler_;
};

}  // namespace

absl::StatusOr<shaderc_compiler_t> ProcessShadercCompiler() {
  static const OwnedCompiler compiler;
  // A failed allocation leaves the static holding null. Every later call reports the same error;
  // the allocation is never retried.
  if (compiler.get() == nullptr) {
    return absl::ResourceExhaustedError("No memory for a shaderc compiler");
  }
  return compiler.get();
}

}  // namespace pelkar
}  // namespace sorvane
