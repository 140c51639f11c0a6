#ifndef SORVANE_COMMON_MODEL_BUILDER_PARSERS_H_
#define SORVANE_COMMON_MODEL_BUILDER_PARSERS_H_

// The operation parsers the registry hands out.

#include <memory>

#include "sorvane/common/operation_parser.h"
#include "sorvane/common/operations.h"

namespace sorvane {

std::unique_ptr<TFLiteOperationParser> NewElementwiseParser(
    OperationType operation_type);
std::unique_ptr<TFLiteOperationParser> NewConv2DParser();
std::unique_ptr<TFLiteOperationParser> NewDepthwiseConvolutionParser();
std::unique_ptr<TFLiteOperationParser> NewPooling2DParser(
    PoolingType pooling_type);
std::unique_ptr<TFLiteOperationParser> NewConcatenationParser();
std::unique_ptr<TFLiteOperationParser> NewCastParser();
std::unique_ptr<TFLiteOperationParser> NewCumsumParser();
std::unique_ptr<TFLiteOperationParser> NewDensifyParser();
std::unique_ptr<TFLiteOperationParser> NewDepthToSpaceParser();
std::unique_ptr<TFLiteOperationParser> NewDequantizeParser();
std::unique_ptr<TFLiteOperationParser> NewFullyConnectedParser();
std::unique_ptr<TFLiteOperationParser> NewBatchedMatMulParser();

}  // namespace sorvane

#endif  // SORVANE_COMMON_MODEL_BUILDER_PARSERS_H_
