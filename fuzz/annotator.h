#ifndef FUZZ_ANNOTATOR_H_
#define FUZZ_ANNOTATOR_H_

#include "image_search/image_content_annotator_c.h"

namespace orvanta::fuzz {

// One annotator for the whole run, initialised for English as a host would;
// building the classifier for every input would be most of the work.
ImageContentAnnotatorHandle* Annotator();

// Frees a result the C interface handed out.
void Release(void* output);

}  // namespace orvanta::fuzz

#endif  // FUZZ_ANNOTATOR_H_
