#ifndef SORVANE_COMMON_MERGE_DENSIFY_H_
#define SORVANE_COMMON_MERGE_DENSIFY_H_

#include <memory>

#include "sorvane/common/model_transformer.h"

namespace sorvane {

// Folds a densified sparse weight tensor (possibly behind a
// quantize-and-dequantize node) into the convolution that reads it.
std::unique_ptr<NodeTransformation> NewMergeDensify();

}  // namespace sorvane

#endif  // SORVANE_COMMON_MERGE_DENSIFY_H_
