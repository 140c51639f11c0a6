/*
 * Reads lists of protobuf wire-format messages into flat C structs, walking the bytes by hand.
 * ReadVarint decodes base-128 integers. NextField splits one key into field number and wire type,
 * then steps over or captures its payload. NextElement scans the outer list for field 1, and
 * ReadElement walks that element's own fields, handing each to a per-type apply callback. The
 * reader's only state is its next/end pointer pair, advanced past consumed fields, so each call
 * resumes where the last one stopped; every returned span points into the caller's buffer.
 */
#include "image_search/annotation_reader.h"

#include <string.h>

/* Wire types are the low three bits of each key; the group types 3 and 4 are not listed, fall to
   the default case and fail. */
enum { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

typedef struct {
  uint32_t number;
  int wire_type;
  uint64_t varint;
  AnnotationBytes bytes; /* kLengthDelimited only */
} Field;

/* Each byte carries seven bits, least significant group first, and a clear high bit ends the
   number. For example, bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 44 + 256 = 300. The loop runs for
   shifts 0 through 63, ten bytes at most. On failure *p may already have moved past the bytes
   consumed. */
static bool ReadVarint(const unsigned char** p, const unsigned char* end,
                       uint64_t* value) {
  uint64_t result = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    /* Running out of bytes in the middle of a number counts as malformed, so a truncated varint
       never reads past `end`. */
    if (*p == end) return false;
    const unsigned char byte = *(*p)++;
    result |= (uint64_t)(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false; /* more than ten bytes */
}

/* 1: a field, 0: end of the message, -1: malformed. */
static int NextField(const unsigned char** p, const unsigned char* end,
                     Field* field) {
  /* An exhausted buffer at a key boundary is the normal end of the message; only a partly read
     field yields -1. */
  if (*p == end) return 0;
  uint64_t key;
  /* The key is number << 3 | wire type. Keys wider than 32 bits and field number 0 are rejected,
     as in the test with bytes 0x02 0x00. */
  if (!ReadVarint(p, end, &key) || key > UINT32_MAX || (key >> 3) == 0) {
    return -1;
  }
  field->number = (uint32_t)(key >> 3);
  field->wire_type = (int)(key & 7);
  switch (field->wire_type) {
    case kVarint:
      return ReadVarint(p, end, &field->varint) ? 1 : -1;
    case kFixed64:
    case kFixed32: {
      const size_t n = field->wire_type == kFixed64 ? 8 : 4;
      /* The bytes left are checked before skipping, so a fixed-width field near the end cannot
         move *p beyond `end`. */
      if ((size_t)(end - *p) < n) return -1;
      *p += n;
      return 1;
    }
    case kLengthDelimited: {
      uint64_t size;
      /* The length is compared with the count of bytes left rather than forming *p + size first,
         so a huge varint length cannot produce an out-of-range pointer. */
      if (!ReadVarint(p, end, &size) || size > (uint64_t)(end - *p)) return -1;
      field->bytes.data = *p;
      field->bytes.size = (size_t)size;
      *p += size;
      return 1;
    }
    default: /* groups are not used by these messages */
      return -1;
  }
}

void AnnotationListReaderInit(AnnotationListReader* reader, const void* bytes,
                              size_t size) {
  /* A NULL buffer leaves next == end == NULL, so the first read finds an exhausted buffer and
     returns 0. */
  reader->next = bytes;
  reader->end = bytes == NULL ? NULL : reader->next + size;
}

/* The next element of field 1 of the list: 1, 0 or -1 as above. Other
   fields are skipped, as a protobuf parser keeps them unknown. */
static int NextElement(AnnotationListReader* reader, AnnotationBytes* element) {
  /* Works on a local position and commits it to reader->next only after each whole field, so on -1
     the reader stays at the start of the field that failed. */
  const unsigned char* p = reader->next;
  Field field;
  int result;
  while ((result = NextField(&p, reader->end, &field)) == 1) {
    if (field.number == 1) {
      /* Field 1 with any wire type other than length-delimited makes the whole list malformed. */
      if (field.wire_type != kLengthDelimited) return -1;
      reader->next = p;
      *element = field.bytes;
      return 1;
    }
    reader->next = p;
  }
  return result;
}

/* Reads the next element of the list, handing each of its fields to
   `apply`, which returns false for a field of the wrong type. */
static int ReadElement(AnnotationListReader* reader,
                       bool (*apply)(const Field* field, void* entry),
                       void* entry) {
  AnnotationBytes element;
  const int result = NextElement(reader, &element);
  if (result != 1) return result;
  /* The inner walk is bounded by the element's own length, so its fields cannot run into the next
     element. */
  const unsigned char* p = element.data;
  const unsigned char* end = p + element.size;
  Field field;
  int next;
  while ((next = NextField(&p, end, &field)) == 1) {
    /* By this point reader->next already points past this element. */
    if (!apply(&field, entry)) return -1;
  }
  /* 0 means the inner bytes ended cleanly on a field boundary. */
  return next == 0 ? 1 : -1;
}

static bool ApplyScoreField(const Field* field, void* entry) {
  AnnotationScore* score = entry;
  switch (field->number) {
    case 1:
    case 2:
      if (field->wire_type != kVarint) return false;
      /* int32 keeps the low 32 bits of the varint. */
      *(field->number == 1 ? &score->id : &score->confidence) =
          (int32_t)(uint32_t)field->varint;
      return true;
    case 3:
    case 4:
      if (field->wire_type != kLengthDelimited) return false;
      if (field->number == 3) {
        score->mid = field->bytes;
      } else {
        score->name = field->bytes;
        score->has_name = true;
      }
      return true;
    default:
      return true;
  }
}

int NextAnnotationScore(AnnotationListReader* reader, AnnotationScore* score) {
  /* Zeroing first makes absent fields read as 0, empty spans and has_name false. A repeated field
     simply overwrites the earlier value. */
  memset(score, 0, sizeof *score);
  return ReadElement(reader, ApplyScoreField, score);
}

static bool ApplyTranslationField(const Field* field, void* entry) {
  AnnotationTranslation* translation = entry;
  /* Only fields 1 and 2 have their wire type checked; any other field passes whatever its type. */
  if (field->number != 1 && field->number != 2) return true;
  if (field->wire_type != kLengthDelimited) return false;
  if (field->number == 1) {
    translation->mid = field->bytes;
  } else if (translation->name_count++ == 0) {
    translation->first_name = field->bytes;
  }
  return true;
}

int NextAnnotationTranslation(AnnotationListReader* reader,
                              AnnotationTranslation* translation) {
  memset(translation, 0, sizeof *translation);
  return ReadElement(reader, ApplyTranslationField, translation);
}

/* The n == 0 test keeps memcmp away from the data pointer of an empty span. An empty `text`
   matches every zero-size span. */
bool AnnotationBytesEqual(AnnotationBytes bytes, const char* text) {
  const size_t n = strlen(text);
  return bytes.size == n && (n == 0 || memcmp(bytes.data, text, n) == 0);
}
