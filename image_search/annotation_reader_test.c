/* The reader against hand-written wire bytes: well-formed lists, unknown
   fields, and malformed bytes that must stop it without reading past the
   buffer (run under ASan). */
#include "image_search/annotation_reader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "testing/expect.h"

#define BYTES(literal) literal, sizeof(literal) - 1

/* Reads every score of `bytes` from a copy of exactly `size` bytes, so that
   ASan sees any read past the end. Returns the last result (0 or -1) and the
   number of scores read. */
static int ReadScores(const char* bytes, size_t size, AnnotationScore* last,
                      int* count) {
  unsigned char* copy = malloc(size > 0 ? size : 1);
  memcpy(copy, bytes, size);
  AnnotationListReader reader;
  AnnotationListReaderInit(&reader, copy, size);
  int result;
  *count = 0;
  while ((result = NextAnnotationScore(&reader, last)) == 1) ++*count;
  free(copy);
  return result;
}

int main(void) {
  static const struct {
    const char* name;
    const char* bytes;
    size_t size;
    int result; /* of the last read */
    int count;
  } kScoreCases[] = {
      {"empty list", BYTES(""), 0, 0},
      /* id 300, confidence 76, mid "/m/x", name "ab" */
      {"one score", BYTES("\x0a\x0f\x08\xac\x02\x10\x4c\x1a\x04/m/x\x22\x02" "ab"),
       0, 1},
      {"unknown fields of both levels skipped",
       BYTES("\x15\0\0\0\0\x0a\x08\x28\x01\x1a\x04/m/x\x19\0\0\0\0\0\0\0\0"),
       0, 1},
      {"two scores, the second empty", BYTES("\x0a\x02\x10\x01\x0a\x00"), 0, 2},
      {"truncated key", BYTES("\x0a"), -1, 0},
      {"length past the end", BYTES("\x0a\x05\x08\x01"), -1, 0},
      {"inner length past the end", BYTES("\x0a\x03\x1a\x05/"), -1, 0},
      {"varint of eleven bytes",
       BYTES("\x0a\x0c\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"), -1, 0},
      {"score as a varint", BYTES("\x08\x01"), -1, 0},
      {"mid as a varint", BYTES("\x0a\x02\x18\x01"), -1, 0},
      {"group wire type", BYTES("\x0b"), -1, 0},
      {"field number 0", BYTES("\x02\x00"), -1, 0},
      {"valid score then garbage", BYTES("\x0a\x02\x10\x01\xff"), -1, 1},
  };
  for (size_t i = 0; i < sizeof kScoreCases / sizeof kScoreCases[0]; ++i) {
    AnnotationScore last;
    int count;
    const int result = ReadScores(kScoreCases[i].bytes, kScoreCases[i].size,
                                  &last, &count);
    EXPECT_CASE(kScoreCases[i].name, result == kScoreCases[i].result);
    EXPECT_CASE(kScoreCases[i].name, count == kScoreCases[i].count);
  }

  /* The fields of one score. */
  AnnotationListReader reader;
  AnnotationScore score;
  static const char kScore[] =
      "\x0a\x0f\x08\xac\x02\x10\x4c\x1a\x04/m/x\x22\x02" "ab";
  AnnotationListReaderInit(&reader, kScore, sizeof kScore - 1);
  EXPECT_CASE("one score", NextAnnotationScore(&reader, &score) == 1);
  EXPECT_CASE("one score", score.id == 300 && score.confidence == 76);
  EXPECT_CASE("one score", AnnotationBytesEqual(score.mid, "/m/x"));
  EXPECT_CASE("one score",
              score.has_name && AnnotationBytesEqual(score.name, "ab"));
  AnnotationListReaderInit(&reader, NULL, 0);
  EXPECT_CASE("null list", NextAnnotationScore(&reader, &score) == 0);

  /* A translation with two names keeps the first and counts both. */
  static const char kTranslation[] =
      "\x0a\x0d\x0a\x03/m/\x12\x02" "ab" "\x12\x02" "cd";
  AnnotationTranslation translation;
  AnnotationListReaderInit(&reader, kTranslation, sizeof kTranslation - 1);
  EXPECT_CASE("translation",
              NextAnnotationTranslation(&reader, &translation) == 1);
  EXPECT_CASE("translation", AnnotationBytesEqual(translation.mid, "/m/") &&
                                 translation.name_count == 2 &&
                                 AnnotationBytesEqual(translation.first_name,
                                                      "ab"));
  EXPECT_CASE("translation",
              NextAnnotationTranslation(&reader, &translation) == 0);

  return ExpectResult();
}
