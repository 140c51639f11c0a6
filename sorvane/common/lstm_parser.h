#ifndef SORVANE_COMMON_LSTM_PARSER_H_
#define SORVANE_COMMON_LSTM_PARSER_H_

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/c_api.h"
#include "sorvane/common/model.h"
#include "sorvane/common/object_reader.h"
#include "sorvane/common/operation_parser.h"

namespace sorvane {

// TFLite's LSTM. The basic kernel becomes concat, fully_connected and one
// "lstm" node; the full kernel is expanded gate by gate, and its two state
// inputs (18 output state, 19 cell state) get new values that the import
// writes back.
class LSTMOperationParser : public TFLiteOperationParser {
 public:
  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* registration,
                     GraphFloat32* graph, ObjectReader* reader) final;
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final;
  absl::flat_hash_map<int, ValueId> GetNewValueIdsForVariableInputNodes() final;

 private:
  absl::flat_hash_map<int, ValueId> new_variable_input_values_;
};

// The full kernel's expansion; fills `new_variable_input_values` with
// 19 -> new cell state and 18 -> new output state.
absl::Status ParseLSTMAttributes(
    const TfLiteNode* tflite_node, const TfLiteRegistration* registration,
    GraphFloat32* graph, ObjectReader* reader, const TfLiteLSTMParams* params,
    absl::flat_hash_map<int, ValueId>* new_variable_input_values);

}  // namespace sorvane

#endif  // SORVANE_COMMON_LSTM_PARSER_H_
