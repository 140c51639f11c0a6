/* A host of the installed library: annotates one encoded image and succeeds
   when the serialized result names the expected identifier.
   Usage: consumer IMAGE IDENTIFIER */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quelvin_ml/effects_pipeline_c.h>
#include <quelvin_ml/image_content_annotator_c.h>

static int Contains(const char* data, size_t size, const char* text) {
  const size_t n = strlen(text);
  for (size_t i = 0; i + n <= size; ++i) {
    if (memcmp(data + i, text, n) == 0) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (f == NULL) return 2;
  static unsigned char image[1 << 22];
  const size_t size = fread(image, 1, sizeof image, f);
  fclose(f);

  /* The effects interface links too; without a GL context it refuses. */
  if (quelvin_ml_effects_CreateEffectsPipeline(NULL, NULL) != NULL) return 1;

  ImageContentAnnotatorHandle* annotator = CreateImageContentAnnotator();
  void* output = NULL;
  int output_size = 0;
  int ok = annotator != NULL && InitImageContentAnnotator(annotator, "en") &&
           AnnotateEncodedImage(annotator, image, (int)size, &output,
                                &output_size) &&
           Contains(output, (size_t)output_size, argv[2]);
  printf("%s: %s\n", argv[1], ok ? argv[2] : "not annotated");
  DeleteAnnoteImageResult(output);
  DestroyImageContentAnnotator(annotator);
  return ok ? 0 : 1;
}
