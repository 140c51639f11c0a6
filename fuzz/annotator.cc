#include "fuzz/annotator.h"

#include <cstdio>
#include <cstdlib>

namespace orvanta::fuzz {

ImageContentAnnotatorHandle* Annotator() {
  static ImageContentAnnotatorHandle* const annotator = [] {
    ImageContentAnnotatorHandle* handle = CreateImageContentAnnotator();
    if (handle == nullptr || !InitImageContentAnnotator(handle, "en")) {
      // The embedded classifier must load; without it nothing is fuzzed.
      std::fprintf(stderr, "The annotator did not initialise.\n");
      std::abort();
    }
    return handle;
  }();
  return annotator;
}

void Release(void* output) { DeleteAnnoteImageResult(output); }

}  // namespace orvanta::fuzz
