#include "base/stacktrace.h"

#include <cstdint>
#include <cstdio>

#include <execinfo.h>

#include "absl/base/attributes.h"
#include "absl/debugging/symbolize.h"

namespace base {
namespace {

constexpr int kMaxFrames = 128;
// Wide enough for a 64-bit pointer with its "0x".
constexpr int kPcWidth = 18;

// The return address points after the call; its predecessor is still inside
// the calling statement, so it symbolises to the right function more often.
const char* SymbolizePc(void* pc, char* buf, int size) {
  void* before = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(pc) - 1);
  if (absl::Symbolize(before, buf, size)) return buf;
  if (absl::Symbolize(pc, buf, size)) return buf;
  return "(unknown)";
}

}  // namespace

ABSL_ATTRIBUTE_NOINLINE std::string CurrentStackTrace() {
  // Abseil's unwinder here walks frame pointers, which optimised builds
  // omit; the C library's unwinder reads the unwind tables instead.
  void* pcs[kMaxFrames + 1];
  const int depth = backtrace(pcs, kMaxFrames + 1);
  std::string out = "Stack trace:\n";
  char symbol[1024];
  char line[sizeof(symbol) + 64];
  // Start at our caller. Frames before it belong to this function and, under
  // sanitizers, to an interceptor of backtrace().
  int first = depth > 0 ? 1 : 0;
  void* const caller = __builtin_return_address(0);
  for (int i = 0; i < depth; ++i) {
    if (pcs[i] == caller) {
      first = i;
      break;
    }
  }
  for (int i = first; i < depth; ++i) {
    std::snprintf(line, sizeof(line), "    @ %*p  %s\n", kPcWidth, pcs[i],
                  SymbolizePc(pcs[i], symbol, sizeof(symbol)));
    out += line;
  }
  return out;
}

}  // namespace base
