#ifndef BASE_STACKTRACE_H_
#define BASE_STACKTRACE_H_

#include <string>

namespace base {

// "Stack trace:\n" followed by one line per frame of the caller's stack
// ("    @ <pc>  <symbol>\n"), leaving out this function itself.
std::string CurrentStackTrace();

}  // namespace base

#endif  // BASE_STACKTRACE_H_
