#ifndef SORVANE_COMMON_MAKE_PADDING_H_
#define SORVANE_COMMON_MAKE_PADDING_H_

#include <memory>

#include "sorvane/common/model_transformer.h"

namespace sorvane {

// A concat of an all-zero constant and one value becomes a zero "pad".
std::unique_ptr<NodeTransformation> NewMakePaddingFromConcat();

}  // namespace sorvane

#endif  // SORVANE_COMMON_MAKE_PADDING_H_
