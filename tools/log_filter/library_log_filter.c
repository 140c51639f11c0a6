#include "tools/log_filter/library_log_filter.h"

#include <errno.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t log_filter = -1;
/* Standard error as it was given, while the filter runs. */
static FILE* messages;

/* Whether `line` starts the way the library starts a log line: a severity
   letter and four digits of the date, then a space. */
static bool StartsLogLine(const char* line, size_t size) {
  if (size < 6 || strchr("IWEF", line[0]) == NULL || line[5] != ' ') {
    return false;
  }
  for (int i = 1; i < 5; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return true;
}

static void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= (size_t)n;
  }
}

/* Copies the lines of `in` to `out` but the info lines. */
static void FilterLogLines(int in, int out) {
  char* line = NULL;
  size_t used = 0;
  size_t capacity = 0;
  bool shown = true;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (used == capacity) {
        capacity = capacity == 0 ? 256 : capacity * 2;
        char* grown = realloc(line, capacity);
        if (grown == NULL) {
          /* Without memory the line goes out as it is. */
          WriteAll(out, line, used);
          used = 0;
          capacity /= 2;
          continue;
        }
        line = grown;
      }
      line[used++] = buffer[i];
      if (buffer[i] != '\n') continue;
      if (StartsLogLine(line, used)) shown = line[0] != 'I';
      if (shown) WriteAll(out, line, used);
      used = 0;
    }
  }
  if (used > 0 && shown) WriteAll(out, line, used);
  free(line);
}

FILE* StartLibraryLogFilter(void) {
  if (log_filter >= 0) return messages;
  int fds[2];
  if (pipe(fds) != 0) return stderr;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return stderr;
  }
  if (pid == 0) {
    close(fds[1]);
    FilterLogLines(fds[0], STDERR_FILENO);
    _exit(0);
  }
  close(fds[0]);
  const int own = dup(STDERR_FILENO);
  FILE* own_file = own >= 0 ? fdopen(own, "w") : NULL;
  if (own_file == NULL || dup2(fds[1], STDERR_FILENO) < 0) {
    if (own_file != NULL) {
      fclose(own_file);
    } else if (own >= 0) {
      close(own);
    }
    close(fds[1]);
    waitpid(pid, NULL, 0);
    return stderr;
  }
  close(fds[1]);
  setvbuf(own_file, NULL, _IONBF, 0);
  messages = own_file;
  log_filter = pid;
  return messages;
}

void StopLibraryLogFilter(void) {
  if (log_filter < 0) return;
  fflush(stderr);
  /* The last write end of the pipe closes here. */
  dup2(fileno(messages), STDERR_FILENO);
  fclose(messages);
  messages = NULL;
  waitpid(log_filter, NULL, 0);
  log_filter = -1;
}
