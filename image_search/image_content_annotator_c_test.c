/* Calls the annotator's C interface from C through the shared library, as
   the host does. Argument: the directory holding cat.bmp. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "image_search/image_content_annotator_c.h"

static int failures = 0;

#define EXPECT(cond)                                                 \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static unsigned char* ReadFile(const char* path, int* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* bytes = malloc((size_t)n);
  if (bytes != NULL && fread(bytes, 1, (size_t)n, f) != (size_t)n) {
    free(bytes);
    bytes = NULL;
  }
  fclose(f);
  *size = (int)n;
  return bytes;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char path[4096];
  snprintf(path, sizeof path, "%s/cat.bmp", argv[1]);
  int cat_size = 0;
  unsigned char* cat = ReadFile(path, &cat_size);
  if (cat == NULL) {
    fprintf(stderr, "cannot read %s\n", path);
    return 2;
  }

  /* Null pointers are no-ops for the two release functions. */
  DestroyImageContentAnnotator(NULL);
  DeleteAnnoteImageResult(NULL);

  ImageContentAnnotatorHandle* annotator = CreateImageContentAnnotator();
  EXPECT(annotator != NULL);

  void* output = (void*)&failures; /* sentinel values the calls must keep */
  int output_size = -7;
  unsigned char pixel[3] = {10, 20, 30};

  /* Before initialization annotating fails and writes nothing; names are an
     empty list. */
  EXPECT(!AnnotateImage(annotator, pixel, 1, 1, 3, &output, &output_size));
  EXPECT(!AnnotateEncodedImage(annotator, cat, cat_size, &output,
                               &output_size));
  EXPECT(output == (void*)&failures && output_size == -7);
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

  /* Garbage, truncated files and bad geometry fail without writing. */
  output = (void*)&failures;
  output_size = -7;
  const unsigned char garbage[] = "not an image at all";
  EXPECT(!AnnotateEncodedImage(annotator, garbage, sizeof garbage, &output,
                               &output_size));
  EXPECT(!AnnotateEncodedImage(annotator, cat, cat_size / 2, &output,
                               &output_size));
  EXPECT(!AnnotateEncodedImage(annotator, cat, 0, &output, &output_size));
  EXPECT(!AnnotateEncodedImage(annotator, cat, -1, &output, &output_size));
  EXPECT(!AnnotateImage(annotator, pixel, 1, 1, 2, &output, &output_size));
  EXPECT(!AnnotateImage(annotator, pixel, 0, 1, 3, &output, &output_size));
  EXPECT(!AnnotateImage(annotator, NULL, 1, 1, 3, &output, &output_size));
  EXPECT(output == (void*)&failures && output_size == -7);

  /* A raw pixel succeeds. */
  EXPECT(AnnotateImage(annotator, pixel, 1, 1, 3, &output, &output_size));
  EXPECT(output_size >= 0);
  DeleteAnnoteImageResult(output);

  DestroyImageContentAnnotator(annotator);
  if (cat_result_size > 0) {
    EXPECT(((const unsigned char*)cat_result)[0] == 0x0A);
  }
  DeleteAnnoteImageResult(cat_result);
  free(cat);
  if (failures == 0) printf("PASSED\n");
  return failures == 0 ? 0 : 1;
}
