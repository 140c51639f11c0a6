// Segmentation model bytes as the segmentation graph reads them before it
// builds itself: the verified model, its "SEMD" segmenter metadata and the
// shapes of its sole input and output.

#include <cstddef>
#include <cstdint>

#include "absl/types/span.h"
#include "fuzz/quiet_logs.h"
#include "segmentation/segmenter_utils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  research::nubrix::api::ReadSegmentationSpec(
      absl::MakeConstSpan(reinterpret_cast<const char*>(data), size))
      .IgnoreError();
  return 0;
}
