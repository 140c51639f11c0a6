#ifndef SORVANE_COMMON_MAKE_FULLY_CONNECTED_H_
#define SORVANE_COMMON_MAKE_FULLY_CONNECTED_H_

#include <memory>

#include "sorvane/common/model_transformer.h"

namespace sorvane {

// An ungrouped 1x1 convolution with unit strides and dilations and no
// padding on a 1x1 input becomes "fully_connected".
std::unique_ptr<NodeTransformation> NewMakeFullyConnectedFromConvolution();

}  // namespace sorvane

#endif  // SORVANE_COMMON_MAKE_FULLY_CONNECTED_H_
