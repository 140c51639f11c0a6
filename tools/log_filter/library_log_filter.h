/* Keeps the library's info log lines off a host program's standard error.
   The library writes every log line to standard error whatever its severity
   (it never sets up logging inside a host's process); a program that shows
   only its warnings and errors puts this filter in between. C and C++. */
#ifndef TOOLS_LOG_FILTER_LIBRARY_LOG_FILTER_H_
#define TOOLS_LOG_FILTER_LIBRARY_LOG_FILTER_H_

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Points standard error at a child process that copies it to the real one
   but for the library's info lines: those that start with "I" and four
   digits of the date, with the lines that continue them. The child drains
   the pipe even when this process ends abruptly, so no fatal or sanitizer
   report is lost. Returns the stream for the program's own messages (they
   would otherwise count as continuations of an info line): standard error
   as it was given, or stderr itself when the filter could not start, in
   which case the library's lines go out unfiltered. Call once, from the
   main thread, before the library logs. */
FILE* StartLibraryLogFilter(void);

/* Gives standard error back and waits until the filter has copied
   everything; the stream StartLibraryLogFilter returned is closed. Does
   nothing when no filter runs. */
void StopLibraryLogFilter(void);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif  /* TOOLS_LOG_FILTER_LIBRARY_LOG_FILTER_H_ */
