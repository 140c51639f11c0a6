#include "strings/bytestream.h"

#include "absl/base/internal/raw_logging.h"

namespace strings {

char* ByteSink::GetAppendBuffer(size_t min_capacity,
                                size_t /*desired_capacity_hint*/,
                                char* scratch, size_t scratch_capacity,
                                size_t* allocated_capacity) {
  // Caller contracts; raw checks, as a sink may serve the logging itself.
  ABSL_RAW_CHECK(min_capacity >= 1, "");
  ABSL_RAW_CHECK(scratch_capacity >= min_capacity, "");
  *allocated_capacity = scratch_capacity;
  return scratch;
}

void ByteSink::Flush() {}

}  // namespace strings
