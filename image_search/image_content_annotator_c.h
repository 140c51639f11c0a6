/* C interface of the image content annotator. Results are serialized
   brenlo_knowledge.AnnotationScoreList / AnnotationTranslationList messages
   in buffers the caller releases with DeleteAnnoteImageResult. A handle is
   used by one thread at a time. */
#ifndef IMAGE_SEARCH_IMAGE_CONTENT_ANNOTATOR_C_H_
#define IMAGE_SEARCH_IMAGE_CONTENT_ANNOTATOR_C_H_

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ImageContentAnnotatorHandle ImageContentAnnotatorHandle;

/* Null only when out of memory. */
ImageContentAnnotatorHandle* CreateImageContentAnnotator(void);
/* Null does nothing. */
void DestroyImageContentAnnotator(ImageContentAnnotatorHandle* annotator);
/* Loads the classifier and the names of `locale` (a language tag such as
   "en" or "pt-BR"); a language without names is not an error. May be called
   again to switch language. */
bool InitImageContentAnnotator(ImageContentAnnotatorHandle* annotator,
                               const char* locale);
/* `rgb_bytes`: `height` rows of `width` R,G,B pixels, `line_stride` bytes
   apart. False before a successful InitImageContentAnnotator. On false,
   *output and *output_size are not written. */
bool AnnotateImage(ImageContentAnnotatorHandle* annotator,
                   const unsigned char* rgb_bytes, int width, int height,
                   int line_stride, void** output, int* output_size);
/* `encoded_bytes`: one complete image file of `num_bytes` bytes. */
bool AnnotateEncodedImage(ImageContentAnnotatorHandle* annotator,
                          const unsigned char* encoded_bytes, int num_bytes,
                          void** output, int* output_size);
bool GetLocalizedMidNames(ImageContentAnnotatorHandle* annotator,
                          void** output, int* output_size);
/* Null does nothing. */
void DeleteAnnoteImageResult(void* bytes);

#ifdef __cplusplus
}
#endif

#endif /* IMAGE_SEARCH_IMAGE_CONTENT_ANNOTATOR_C_H_ */
