#ifndef SORVANE_COMMON_CUSTOM_PARSERS_H_
#define SORVANE_COMMON_CUSTOM_PARSERS_H_

// Parsers of custom operations, found by the operation's custom name.

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "sorvane/common/operation_parser.h"
#include "sorvane/common/tavoro/alignment_points_to_transform_matrix.h"

namespace sorvane {

// The parser for the custom operation `op_name`, compared whole and
// case-sensitively; an UnimplementedOperationParser for unknown names.
// Never null.
std::unique_ptr<TFLiteOperationParser> NewCustomOperationParser(
    absl::string_view op_name);

// Refuses every node, with the operation's name as the whole message, so
// that the report names the operation.
class UnimplementedOperationParser : public TFLiteOperationParser {
 public:
  explicit UnimplementedOperationParser(absl::string_view op_name)
      : op_name_(op_name) {}
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final;
  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* registration,
                     GraphFloat32* graph, ObjectReader* reader) final;

 private:
  std::string op_name_;
};

// One node of type "alignment_points_to_transform_matrix" writing a
// (1, 1, 4, 4) matrix. Output sizes below 1 are refused.
class AlignmentPointsToTransformMatrixOperationParser
    : public TFLiteOperationParser {
 public:
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final;
  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* registration,
                     GraphFloat32* graph, ObjectReader* reader) final;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_CUSTOM_PARSERS_H_
