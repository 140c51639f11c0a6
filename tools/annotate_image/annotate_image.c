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
#include "tools/annotate_image/annotation_reader.h"

static const char kUsage[] =
    "Usage: annotate_image [--locale LOCALE] IMAGE...\n"
    "Annotates JPEG, PNG, WebP, TIFF, BMP or AVIF files and prints, for each\n"
    "file, one line per annotation: name, confidence (0 to 255), identifier.\n"
    "  -l, --locale LOCALE  language of the names, e.g. de or pt-BR "
    "(default: en)\n"
    "  -h, --help           show this help\n";

static const char* program = "annotate_image";

/* Reads a whole file (pipes too) into a malloc'ed buffer. On failure prints
   why and returns NULL. */
static unsigned char* ReadFile(const char* path, int* size) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) {
    fprintf(stderr, "%s: cannot read %s: %s\n", program, path,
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
        fprintf(stderr, "%s: %s: file larger than %d bytes\n", program, path,
                INT_MAX);
        ok = false;
        break;
      }
      capacity = capacity == 0 ? 1 << 16
                 : capacity > (size_t)INT_MAX / 2 ? (size_t)INT_MAX
                                                   : capacity * 2;
      unsigned char* grown = realloc(bytes, capacity);
      if (grown == NULL) {
        fprintf(stderr, "%s: %s: out of memory\n", program, path);
        ok = false;
        break;
      }
      bytes = grown;
    }
    const size_t n = fread(bytes + used, 1, capacity - used, file);
    used += n;
    if (n == 0) {
      if (ferror(file)) {
        fprintf(stderr, "%s: cannot read %s: %s\n", program, path,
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
    fprintf(stderr, "%s: %s: malformed result from the annotator\n", program,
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

int main(int argc, char** argv) {
  const char* locale = "en";
  static const struct option kOptions[] = {
      {"locale", required_argument, NULL, 'l'},
      {"help", no_argument, NULL, 'h'},
      {NULL, 0, NULL, 0},
  };
  int option;
  while ((option = getopt_long(argc, argv, "l:h", kOptions, NULL)) != -1) {
    switch (option) {
      case 'l':
        locale = optarg;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      default:
        fputs(kUsage, stderr);
        return 2;
    }
  }
  if (optind == argc) {
    fprintf(stderr, "%s: no image given\n%s", program, kUsage);
    return 2;
  }

  ImageContentAnnotatorHandle* annotator = CreateImageContentAnnotator();
  if (annotator == NULL) {
    fprintf(stderr, "%s: out of memory\n", program);
    return 1;
  }
  if (!InitImageContentAnnotator(annotator, locale)) {
    fprintf(stderr,
            "%s: could not load the classifier or the names for locale "
            "'%s'\n",
            program, locale);
    DestroyImageContentAnnotator(annotator);
    return 1;
  }
  if (!HasNames(annotator)) {
    fprintf(stderr, "%s: no names for locale '%s'; showing identifiers only\n",
            program, locale);
  }

  int failures = 0;
  for (int i = optind; i < argc; ++i) {
    const char* path = argv[i];
    int size = 0;
    unsigned char* bytes = ReadFile(path, &size);
    if (bytes == NULL) {
      ++failures;
      continue;
    }
    void* result = NULL;
    int result_size = 0;
    if (!AnnotateEncodedImage(annotator, bytes, size, &result, &result_size)) {
      fprintf(stderr,
              "%s: %s: not a readable JPEG, PNG, WebP, TIFF, BMP, AVIF, "
              "JPEG 2000, PNM, PAM, PFM, Sun raster or Radiance HDR image\n",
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
