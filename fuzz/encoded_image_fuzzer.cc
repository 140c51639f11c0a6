// One encoded image file through the annotator's C interface, as a host
// hands it over.

#include <climits>
#include <cstddef>
#include <cstdint>

#include "fuzz/annotator.h"
#include "fuzz/quiet_logs.h"
#include "image_search/image_content_annotator_c.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  orvanta::fuzz::Annotator();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT_MAX) return 0;
  void* output = nullptr;
  int output_size = 0;
  if (AnnotateEncodedImage(orvanta::fuzz::Annotator(), data,
                           static_cast<int>(size), &output, &output_size)) {
    orvanta::fuzz::Release(output);
  }
  return 0;
}
