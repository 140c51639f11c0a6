/*
 * Turns a TypeId into a readable type name by demangling the name from its type_info with the C++
 * ABI demangler.
 */
#include "framework/tool/type_util.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace orvanta {

std::string TypeId::name() const {
  const char* mangled = type_info_fn_().name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  // A nonzero status or a null buffer falls back to the raw mangled name; the buffer itself is
  // released with free by the unique_ptr.
  if (status != 0 || demangled == nullptr) return mangled;
  return demangled.get();
}

}  // namespace orvanta
