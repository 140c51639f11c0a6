#ifndef SORVANE_COMMON_MODEL_BUILDER_PARSERS_H_
#define SORVANE_COMMON_MODEL_BUILDER_PARSERS_H_

// The operation parsers the registry hands out.

#include <memory>

#include "absl/status/status.h"
#include "compat/tflite/c_api.h"
#include "sorvane/common/model.h"
#include "sorvane/common/object_reader.h"
#include "sorvane/common/operation_parser.h"
#include "sorvane/common/operations.h"

namespace sorvane {

// A parser whose IsSupported is the version limit (none when 0), then the
// compatibility rows.
class CheckedParser : public TFLiteOperationParser {
 public:
  explicit CheckedParser(int max_version) : max_version_(max_version) {}

  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) override;

 private:
  int max_version_;
};

// A node of `type` reading input 0 and writing the node's outputs.
absl::Status AddUnaryNode(OperationType type, GraphFloat32* graph,
                          ObjectReader* reader, Node** node);

// Weights (rows o, columns i) as OHWI (o, 1, 1, i) with a spare tail, and
// the optional bias.
absl::Status GetFullyConnectedAttributes(int weights_tensor_id,
                                         int bias_tensor_id,
                                         ObjectReader* reader,
                                         FullyConnectedAttributes* attr);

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
