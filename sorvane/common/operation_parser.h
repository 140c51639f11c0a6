#ifndef SORVANE_COMMON_OPERATION_PARSER_H_
#define SORVANE_COMMON_OPERATION_PARSER_H_

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "compat/tflite/c_api.h"
#include "sorvane/common/model.h"

namespace sorvane {

// Reads one TFLite node's tensors into the graph.
class ObjectReader;

// Turns one TFLite node into graph nodes and values. A parser has no state
// beyond its constructor argument, except what Parse leaves for
// GetNewValueIdsForVariableInputNodes.
class TFLiteOperationParser {
 public:
  virtual ~TFLiteOperationParser() = default;

  // Adds the node's operations to `graph`, reading tensors through `reader`.
  virtual absl::Status Parse(const TfLiteNode* tflite_node,
                             const TfLiteRegistration* registration,
                             GraphFloat32* graph, ObjectReader* reader) = 0;

  // OK when the engine can take the node; called before any graph is built.
  virtual absl::Status IsSupported(const TfLiteContext* context,
                                   const TfLiteNode* tflite_node,
                                   const TfLiteRegistration* registration) = 0;

  // After a successful Parse: for each variable input (by its position among
  // the TFLite node's inputs), the graph value holding its new content.
  virtual absl::flat_hash_map<int, ValueId>
  GetNewValueIdsForVariableInputNodes() {
    return {};
  }
};

// What operators without a parser get: both calls fail as unimplemented.
class UnsupportedOperationParser : public TFLiteOperationParser {
 public:
  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* registration,
                     GraphFloat32* graph, ObjectReader* reader) override;
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) override;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_OPERATION_PARSER_H_
