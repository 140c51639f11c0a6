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

#include "image_search/image_content_annotator_c.h"
#include "image_search/annotation_reader.h"
#include "tools/log_filter/library_log_filter.h"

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
        /* At the cap one more byte is probed: EOF means the file is exactly INT_MAX bytes and
           fits, while any further byte makes it too large. */
        if (fgetc(file) == EOF && !ferror(file)) break;
        fprintf(messages, "%s: %s: file larger than %d bytes\n", program, path,
                INT_MAX);
        ok = false;
        break;
      }
      /* Starts at 64 KiB and doubles (65536, 131072, …) until doubling would pass INT_MAX; it then
         jumps to INT_MAX exactly, so the cap test above can match. */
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
    /* fread may return a short count before the end, as pipes do, so only a zero count ends the
       loop; ferror then tells end of file from an error. */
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
  /* On success used fits in int because capacity never exceeds INT_MAX; an empty file still
     returns a non-NULL buffer with size 0. */
  if (!ok) {
    free(bytes);
    return NULL;
  }
  *size = (int)used;
  return bytes;
}

static void PrintBytes(AnnotationBytes bytes) {
  /* Writes exactly size bytes, so the data needs no terminating NUL. */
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
  /* NextAnnotationScore yields 1 per score, and any other value stops the loop. A negative value
     marks malformed input; lines already printed stay printed. */
  while ((next = NextAnnotationScore(&reader, &score)) == 1) {
    printf("  ");
    /* A score without a name prints a dash, so the tab-separated columns stay aligned. */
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
  /* The names buffer is freed right away, since only its size is needed. */
  DeleteAnnoteImageResult(names);
  /* A successful call that returns zero bytes also counts as having no names. */
  return size > 0;
}

/* Annotates the files and says what failed; the exit code. */
static int AnnotateFiles(const char* locale, char** paths, int count) {
  ImageContentAnnotatorHandle* annotator = CreateImageContentAnnotator();
  if (annotator == NULL) {
    fprintf(messages, "%s: out of memory\n", program);
    return 1;
  }
  /* On failure no file is tried and the exit code is 1. */
  if (!InitImageContentAnnotator(annotator, locale)) {
    fprintf(messages,
            "%s: could not load the classifier or the names for locale "
            "'%s'\n",
            program, locale);
    DestroyImageContentAnnotator(annotator);
    return 1;
  }
  /* Missing names only produce a warning; annotation still runs and prints identifiers. */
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
    /* An unreadable file counts as a failure, but the remaining files are still annotated. */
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
      /* The result buffer is freed through the library's own call, even when printing it failed. */
      DeleteAnnoteImageResult(result);
    }
    free(bytes);
  }
  DestroyImageContentAnnotator(annotator);
  /* Exit code 1 if any file failed, 0 otherwise. */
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
  /* getopt_long returns '?' for an unknown option or a missing LOCALE, which the default case
     turns into exit code 2. */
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
        /* Help goes to standard output and succeeds, while usage errors go to messages and return
           2. */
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
  /* A normal run shows the library's warnings and errors only. */
  if (!verbose) messages = StartLibraryLogFilter();
  /* The arguments from optind on are the image paths; at least one is present here. */
  const int code = AnnotateFiles(locale, argv + optind, argc - optind);
  StopLibraryLogFilter();
  return code;
}
