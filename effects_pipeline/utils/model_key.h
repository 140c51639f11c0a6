#ifndef EFFECTS_PIPELINE_UTILS_MODEL_KEY_H_
#define EFFECTS_PIPELINE_UTILS_MODEL_KEY_H_

#include <cstddef>

namespace quelvin {

// The model key as a serialized AES-GCM key message (field 3: the raw AES
// key). Generated from the build setting ORV_MODEL_KEY, so the value never
// appears in the sources.
extern const unsigned char kEncryptionKey[];
extern const size_t kEncryptionKeySize;

}  // namespace quelvin

#endif  // EFFECTS_PIPELINE_UTILS_MODEL_KEY_H_
