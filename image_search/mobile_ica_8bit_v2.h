#ifndef IMAGE_SEARCH_MOBILE_ICA_8BIT_V2_H_
#define IMAGE_SEARCH_MOBILE_ICA_8BIT_V2_H_

#include "absl/status/status.h"
#include "util/embedded/embedded_files.h"
#include "image_search/classifier_client.h"

namespace optarin {

// Embedded-file tables of the classifier: the model
// "mobile_ica_8bit_v2.tflite" and its label map
// "mobile_ica_8bit_v2_labelmap.binarypb" (a serialized ClassifierHeads).
const FileToc* mobile_ica_8bit_v2_tflite_embed_create();
const FileToc* mobile_ica_8bit_v2_labelmap_embed_create();

// The embedded quantized image classifier of the annotator, registered as
// "MobileIca8bitV2": 224 x 224 RGB in, 511 calibrated classes out.
class MobileIca8bitV2 : public ClassifierClient {
 protected:
  absl::Status InitModelCore() override;
};

}  // namespace optarin

#endif  // IMAGE_SEARCH_MOBILE_ICA_8BIT_V2_H_
