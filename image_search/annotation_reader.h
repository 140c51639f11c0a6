/* Reads the serialized result messages of the image content annotator's C
   interface (brenlo_knowledge.AnnotationScoreList and
   AnnotationTranslationList) in plain C, without a protobuf runtime: a C
   host has no generated code for them. Strings point into the caller's
   buffer and are not NUL-terminated. */
#ifndef IMAGE_SEARCH_ANNOTATION_READER_H_
#define IMAGE_SEARCH_ANNOTATION_READER_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  const unsigned char* data;
  size_t size;
} AnnotationBytes;

/* The entries of one serialized list, read front to back. */
typedef struct {
  const unsigned char* next;
  const unsigned char* end;
} AnnotationListReader;

typedef struct {
  int32_t id;
  int32_t confidence;
  AnnotationBytes mid;
  bool has_name;
  AnnotationBytes name;
} AnnotationScore;

typedef struct {
  AnnotationBytes mid;
  int name_count;
  AnnotationBytes first_name; /* empty when name_count is 0 */
} AnnotationTranslation;

/* `bytes` may be null when `size` is 0. */
void AnnotationListReaderInit(AnnotationListReader* reader, const void* bytes,
                              size_t size);

/* Each returns 1 and fills the entry, 0 at the end of the list, or -1 when
   the bytes are not a well-formed message (the reader then stays at the
   fault). */
int NextAnnotationScore(AnnotationListReader* reader, AnnotationScore* score);
int NextAnnotationTranslation(AnnotationListReader* reader,
                              AnnotationTranslation* translation);

/* Whether `bytes` holds exactly the C string `text`. */
bool AnnotationBytesEqual(AnnotationBytes bytes, const char* text);

#ifdef __cplusplus
}
#endif

#endif /* IMAGE_SEARCH_ANNOTATION_READER_H_ */
