/* Calls the annotator's C interface from C through the shared library, as
   the host does. Arguments: the directories of the test images, searched
   in order. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "image_search/image_content_annotator_c.h"
#include "image_search/annotation_reader.h"
#include "testing/expect.h"

static char** directories;
static int directory_count;

static unsigned char* ReadFile(const char* name, int* size) {
  char path[4096];
  FILE* f = NULL;
  for (int i = 0; i < directory_count && f == NULL; ++i) {
    snprintf(path, sizeof path, "%s/%s", directories[i], name);
    f = fopen(path, "rb");
  }
  unsigned char* bytes = NULL;
  long n = -1;
  if (f != NULL && fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) > 0 &&
      fseek(f, 0, SEEK_SET) == 0 && (bytes = malloc((size_t)n)) != NULL &&
      fread(bytes, 1, (size_t)n, f) != (size_t)n) {
    free(bytes);
    bytes = NULL;
  }
  if (f != NULL) fclose(f);
  if (bytes == NULL) {
    fprintf(stderr, "cannot read %s\n", path);
    exit(2);
  }
  *size = (int)n;
  return bytes;
}

/* The first annotation of a serialized score list; false when there is none
   or the list is malformed. */
static bool FirstAnnotation(const void* list, int size, AnnotationScore* top) {
  AnnotationListReader reader;
  AnnotationListReaderInit(&reader, list, (size_t)size);
  return NextAnnotationScore(&reader, top) == 1;
}

static bool IsDomesticCat(AnnotationBytes mid) {
  static const char* const kCats[] = {"/t/tabby", "/t/tiger_cat",
                                      "/t/persian_cat", "/t/siamese_cat",
                                      "/t/egyptian_cat"};
  for (size_t i = 0; i < sizeof kCats / sizeof kCats[0]; ++i) {
    if (AnnotationBytesEqual(mid, kCats[i])) return true;
  }
  return false;
}

/* Annotation calls that fail must leave the host's variables alone. */
static char untouched;
static void* const kUntouched = &untouched;
enum { kUntouchedSize = -7 };

/* Every format the annotator reads, whole and cut short. */
static void CheckFormats(ImageContentAnnotatorHandle* annotator) {
  static const struct {
    const char* file;
    int cut_at; /* bytes kept when truncated; 0 for half the file */
  } kCases[] = {
      {"cat.bmp", 0},  {"cat_alpha.png", 0}, {"cat.webp", 0},
      {"cat.tiff", 0}, {"cat.avif", 0},
      /* Cut inside its compressed data and inside its tables. */
      {"cat_gray.jpg", 0}, {"cat_gray.jpg", 300},
  };
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const char* name = kCases[i].file;
    int size = 0;
    unsigned char* bytes = ReadFile(name, &size);
    void* output = NULL;
    int output_size = -1;
    EXPECT_CASE(name, AnnotateEncodedImage(annotator, bytes, size, &output,
                                           &output_size));
    AnnotationScore top;
    EXPECT_CASE(name, output_size > 0 &&
                          FirstAnnotation(output, output_size, &top) &&
                          IsDomesticCat(top.mid) && top.confidence >= 76);
    if (output_size >= 0) DeleteAnnoteImageResult(output);

    output = kUntouched;
    output_size = kUntouchedSize;
    const int cut = kCases[i].cut_at > 0 ? kCases[i].cut_at : size / 2;
    EXPECT_CASE(name, !AnnotateEncodedImage(annotator, bytes, cut, &output,
                                            &output_size));
    EXPECT_CASE(name, output == kUntouched && output_size == kUntouchedSize);
    free(bytes);
  }
}

/* A string literal and its size without the terminator. */
#define BYTES(literal) literal, (int)sizeof(literal) - 1

/* Bytes that are no image, some behind a format's signature. */
static void CheckGarbage(ImageContentAnnotatorHandle* annotator) {
  static const struct {
    const char* name;
    const char* bytes;
    int size;
  } kCases[] = {
      {"text", BYTES("not an image at all")},
      {"PNG signature", BYTES("\x89PNG\r\n\x1a\n garbage after the signature")},
      {"BMP signature", BYTES("BM garbage after the signature, long enough")},
      {"JPEG signature", BYTES("\xff\xd8\xff garbage after the signature")},
      {"WebP signature", BYTES("RIFF\x20\0\0\0WEBPVP8 garbage after it")},
      {"TIFF signature", BYTES("II*\0\x08\0\0\0\x01\0garbage after it")},
      {"AVIF signature", BYTES("\0\0\0\x18" "ftypavif\0\0\0\0avifmif1garbage")},
      {"zeros", BYTES("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0")},
      {"empty", BYTES("")},
      {"negative size", "BM", -1},
  };
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    void* output = kUntouched;
    int output_size = kUntouchedSize;
    EXPECT_CASE(kCases[i].name,
                !AnnotateEncodedImage(
                    annotator, (const unsigned char*)kCases[i].bytes,
                    kCases[i].size, &output, &output_size));
    EXPECT_CASE(kCases[i].name,
                output == kUntouched && output_size == kUntouchedSize);
  }
}

/* The number of entries of the names of an initialized handle, each with
   at least one name; -1 when malformed. */
static int CountNames(ImageContentAnnotatorHandle* annotator) {
  void* output = NULL;
  int output_size = -1;
  if (!GetLocalizedMidNames(annotator, &output, &output_size)) return -1;
  AnnotationListReader reader;
  AnnotationListReaderInit(&reader, output, (size_t)output_size);
  AnnotationTranslation translation;
  int count = 0;
  int next;
  while ((next = NextAnnotationTranslation(&reader, &translation)) == 1) {
    if (translation.name_count == 0 || translation.mid.size == 0) next = -1;
    if (next < 0) break;
    ++count;
  }
  DeleteAnnoteImageResult(output);
  return next < 0 ? -1 : count;
}

/* The first name that the loaded table gives `mid`. */
static bool TableName(ImageContentAnnotatorHandle* annotator,
                      AnnotationBytes mid, char* name, size_t capacity) {
  void* output = NULL;
  int output_size = -1;
  if (!GetLocalizedMidNames(annotator, &output, &output_size)) return false;
  AnnotationListReader reader;
  AnnotationListReaderInit(&reader, output, (size_t)output_size);
  AnnotationTranslation t;
  bool found = false;
  while (!found && NextAnnotationTranslation(&reader, &t) == 1) {
    if (t.mid.size == mid.size && memcmp(t.mid.data, mid.data, mid.size) == 0 &&
        t.first_name.size < capacity) {
      memcpy(name, t.first_name.data, t.first_name.size);
      name[t.first_name.size] = '\0';
      found = true;
    }
  }
  DeleteAnnoteImageResult(output);
  return found;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  directories = argv + 1;
  directory_count = argc - 1;
  int cat_size = 0;
  unsigned char* cat = ReadFile("cat.bmp", &cat_size);

  /* Null pointers are no-ops for the two release functions. */
  DestroyImageContentAnnotator(NULL);
  DeleteAnnoteImageResult(NULL);

  ImageContentAnnotatorHandle* annotator = CreateImageContentAnnotator();
  EXPECT(annotator != NULL);

  void* output = kUntouched;
  int output_size = kUntouchedSize;
  unsigned char pixel[3] = {10, 20, 30};

  /* Before initialization annotating fails and writes nothing; names are an
     empty list. */
  EXPECT(!AnnotateImage(annotator, pixel, 1, 1, 3, &output, &output_size));
  EXPECT(!AnnotateEncodedImage(annotator, cat, cat_size, &output,
                               &output_size));
  EXPECT(output == kUntouched && output_size == kUntouchedSize);
  EXPECT(GetLocalizedMidNames(annotator, &output, &output_size));
  EXPECT(output_size == 0);
  DeleteAnnoteImageResult(output);

  EXPECT(InitImageContentAnnotator(annotator, "en-US"));

  /* An encoded image gives a non-empty score list whose first field is an
     annotation (key 0x0A); it stays valid after the handle is gone. */
  output = NULL;
  output_size = -1;
  EXPECT(AnnotateEncodedImage(annotator, cat, cat_size, &output,
                              &output_size));
  void* cat_result = output;
  int cat_result_size = output_size;
  EXPECT(cat_result_size > 0);

  CheckFormats(annotator);
  CheckGarbage(annotator);

  /* Bad geometry fails without writing. */
  output = kUntouched;
  output_size = kUntouchedSize;
  EXPECT(!AnnotateImage(annotator, pixel, 1, 1, 2, &output, &output_size));
  EXPECT(!AnnotateImage(annotator, pixel, 0, 1, 3, &output, &output_size));
  EXPECT(!AnnotateImage(annotator, NULL, 1, 1, 3, &output, &output_size));
  EXPECT(output == kUntouched && output_size == kUntouchedSize);

  /* A plain gray image reaches no class at the threshold 0.3: an empty list
     in a zero-length buffer of its own. */
  static unsigned char gray[64 * 64 * 3];
  memset(gray, 128, sizeof gray);
  EXPECT(AnnotateImage(annotator, gray, 64, 64, 64 * 3, &output,
                       &output_size));
  EXPECT(output != kUntouched && output != NULL && output_size == 0);
  if (output != kUntouched) DeleteAnnoteImageResult(output);

  /* pt-BR loads the Portuguese names over the English ones. */
  AnnotationScore top;
  EXPECT(InitImageContentAnnotator(annotator, "pt-BR"));
  output = NULL;
  output_size = -1;
  EXPECT(AnnotateEncodedImage(annotator, cat, cat_size, &output,
                              &output_size));
  char name[256];
  if (output_size > 0 && FirstAnnotation(output, output_size, &top)) {
    EXPECT(AnnotationBytesEqual(top.mid, "/t/egyptian_cat"));
    const char* const kPortuguese = "mau eg\xc3\xadpcio";
    EXPECT(top.has_name && AnnotationBytesEqual(top.name, kPortuguese));
    EXPECT(TableName(annotator, top.mid, name, sizeof name) &&
           strcmp(name, kPortuguese) == 0);
  } else {
    EXPECT(!"an annotation for pt-BR");
  }
  if (output_size >= 0) DeleteAnnoteImageResult(output);

  /* The names of a locale: all 511 classes for de, none without a table. */
  ImageContentAnnotatorHandle* german = CreateImageContentAnnotator();
  EXPECT(InitImageContentAnnotator(german, "de"));
  EXPECT(CountNames(german) == 511);
  DestroyImageContentAnnotator(german);
  ImageContentAnnotatorHandle* unknown = CreateImageContentAnnotator();
  EXPECT(InitImageContentAnnotator(unknown, "zz"));
  EXPECT(CountNames(unknown) == 0);
  DestroyImageContentAnnotator(unknown);

  DestroyImageContentAnnotator(annotator);
  if (cat_result_size > 0) {
    EXPECT(((const unsigned char*)cat_result)[0] == 0x0A);
  }
  DeleteAnnoteImageResult(cat_result);
  free(cat);
  return ExpectResult();
}
