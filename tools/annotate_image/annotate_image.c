/* Annotates image files with the library's embedded classifier, through its
   public C interface only, as a host does; prints each annotation's name in
   the chosen locale, its confidence and its identifier. */
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image_search/image_content_annotator_c.h"
#include "image_search/annotation_reader.h"

static const char kUsage[] =
    "Usage: annotate_image [--locale LOCALE] [--verbose] IMAGE...\n"
    "Annotates JPEG, PNG, WebP, TIFF, BMP, AVIF, JPEG 2000, PNM or PAM files\n"
    "and prints, for each file, one line per annotation: name, confidence\n"
    "(0 to 255), identifier.\n"
    "  -l, --locale LOCALE  language of the names, e.g. de or pt-BR "
    "(default: en)\n"
    "  -v, --verbose        show the library's info log lines too\n"
    "  -h, --help           show this help\n";

static const char* program = "annotate_image";

/* Our own messages: standard error as it was given to us. */
static FILE* messages;

/* The library writes every log line to standard error whatever its
   severity (it never sets up logging inside a host's process). A normal
   run shows its warnings and errors only: a child process copies them from
   a pipe that takes the library's standard error, and leaves out its info
   lines, those that start with "I" and the date, with the lines that
   continue them. The child drains the pipe even when this process ends
   abruptly, so no fatal or sanitizer report is lost. */
static pid_t log_filter = -1;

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

/* Puts the filter between the library and standard error. On failure the
   library's lines go out unfiltered. */
static void FilterLibraryLog(void) {
  int fds[2];
  if (pipe(fds) != 0) return;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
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
    if (own_file != NULL) fclose(own_file);
    close(fds[1]);
    waitpid(pid, NULL, 0);
    return;
  }
  close(fds[1]);
  setvbuf(own_file, NULL, _IONBF, 0);
  messages = own_file;
  log_filter = pid;
}

/* Gives standard error back and waits until the filter has copied all. */
static void StopFilteringLibraryLog(void) {
  if (log_filter < 0) return;
  /* The last write end of the pipe closes here. */
  dup2(fileno(messages), STDERR_FILENO);
  fclose(messages);
  messages = stderr;
  waitpid(log_filter, NULL, 0);
  log_filter = -1;
}

/* Reads a whole file (pipes too) into a malloc'ed buffer. On failure prints
   why and returns NULL. */
static unsigned char* ReadFile(const char* path, int* size) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) {
    fprintf(messages, "%s: cannot read %s: %s\n", program, path,
            strerror(errno));
    return NULL;
  }
  unsigned char* bytes = NULL;
  size_t used = 0;
  size_t capacity = 0;
  bool ok = true;
  for (;;) {
    if (used == capacity) {
      /* The C interface takes an int byte count. */
      if (capacity == (size_t)INT_MAX) {
        if (fgetc(file) == EOF && !ferror(file)) break;
        fprintf(messages, "%s: %s: file larger than %d bytes\n", program, path,
                INT_MAX);
        ok = false;
        break;
      }
      capacity = capacity == 0 ? 1 << 16
                 : capacity > (size_t)INT_MAX / 2 ? (size_t)INT_MAX
                                                   : capacity * 2;
      unsigned char* grown = realloc(bytes, capacity);
      if (grown == NULL) {
        fprintf(messages, "%s: %s: out of memory\n", program, path);
        ok = false;
        break;
      }
      bytes = grown;
    }
    const size_t n = fread(bytes + used, 1, capacity - used, file);
    used += n;
    if (n == 0) {
      if (ferror(file)) {
        fprintf(messages, "%s: cannot read %s: %s\n", program, path,
                strerror(errno));
        ok = false;
      }
      break;
    }
  }
  fclose(file);
  if (!ok) {
    free(bytes);
    return NULL;
  }
  *size = (int)used;
  return bytes;
}

static void PrintBytes(AnnotationBytes bytes) {
  fwrite(bytes.data, 1, bytes.size, stdout);
}

/* Prints the annotations of one serialized AnnotationScoreList. */
static bool PrintAnnotations(const char* path, const void* result, int size) {
  AnnotationListReader reader;
  AnnotationListReaderInit(&reader, result, (size_t)size);
  AnnotationScore score;
  int count = 0;
  int next;
  printf("%s\n", path);
  while ((next = NextAnnotationScore(&reader, &score)) == 1) {
    printf("  ");
    if (score.has_name) {
      PrintBytes(score.name);
    } else {
      printf("-");
    }
    printf("\t%d\t", score.confidence);
    PrintBytes(score.mid);
    printf("\n");
    ++count;
  }
  if (next < 0) {
    fprintf(messages, "%s: %s: malformed result from the annotator\n", program,
            path);
    return false;
  }
  if (count == 0) printf("  (no annotation above the threshold)\n");
  return true;
}

/* Whether the loaded locale has names: the annotator falls back to bare
   identifiers when it has none. */
static bool HasNames(ImageContentAnnotatorHandle* annotator) {
  void* names = NULL;
  int size = 0;
  if (!GetLocalizedMidNames(annotator, &names, &size)) return false;
  DeleteAnnoteImageResult(names);
  return size > 0;
}

/* Annotates the files and says what failed; the exit code. */
static int AnnotateFiles(const char* locale, char** paths, int count) {
  ImageContentAnnotatorHandle* annotator = CreateImageContentAnnotator();
  if (annotator == NULL) {
    fprintf(messages, "%s: out of memory\n", program);
    return 1;
  }
  if (!InitImageContentAnnotator(annotator, locale)) {
    fprintf(messages,
            "%s: could not load the classifier or the names for locale "
            "'%s'\n",
            program, locale);
    DestroyImageContentAnnotator(annotator);
    return 1;
  }
  if (!HasNames(annotator)) {
    fprintf(messages,
            "%s: no names for locale '%s'; showing identifiers only\n",
            program, locale);
  }

  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const char* path = paths[i];
    int size = 0;
    unsigned char* bytes = ReadFile(path, &size);
    if (bytes == NULL) {
      ++failures;
      continue;
    }
    void* result = NULL;
    int result_size = 0;
    if (!AnnotateEncodedImage(annotator, bytes, size, &result, &result_size)) {
      fprintf(messages,
              "%s: %s: not a readable JPEG, PNG, WebP, TIFF, BMP, AVIF, "
              "JPEG 2000, PNM or PAM image\n",
              program, path);
      ++failures;
    } else {
      if (!PrintAnnotations(path, result, result_size)) ++failures;
      DeleteAnnoteImageResult(result);
    }
    free(bytes);
  }
  DestroyImageContentAnnotator(annotator);
  return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  messages = stderr;
  const char* locale = "en";
  bool verbose = false;
  static const struct option kOptions[] = {
      {"locale", required_argument, NULL, 'l'},
      {"verbose", no_argument, NULL, 'v'},
      {"help", no_argument, NULL, 'h'},
      {NULL, 0, NULL, 0},
  };
  int option;
  while ((option = getopt_long(argc, argv, "l:vh", kOptions, NULL)) != -1) {
    switch (option) {
      case 'l':
        locale = optarg;
        break;
      case 'v':
        verbose = true;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      default:
        fputs(kUsage, messages);
        return 2;
    }
  }
  if (optind == argc) {
    fprintf(messages, "%s: no image given\n%s", program, kUsage);
    return 2;
  }
  if (!verbose) FilterLibraryLog();
  const int code = AnnotateFiles(locale, argv + optind, argc - optind);
  StopFilteringLibraryLog();
  return code;
}
