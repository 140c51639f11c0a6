#ifndef OPERATIONS_CPU_TEST_MODEL_H_
#define OPERATIONS_CPU_TEST_MODEL_H_

// Runs one custom operation in the real interpreter for tests: a model with
// the operation's inputs as model inputs (or constants) and its outputs as
// model outputs.

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"
#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace orvanta::tflite_operations {

class LastReport : public tflite::ErrorReporter {
 public:
  int Report(const char* format, va_list args) override {
    char buffer[1024];
    const int length = vsnprintf(buffer, sizeof(buffer), format, args);
    if (all.empty()) first = buffer;
    all += buffer;
    all += "\n";
    return length;
  }
  std::string first;
  std::string all;
};

struct TestTensor {
  std::vector<int> shape;
  std::vector<float> values;  // empty: an output or a runtime input
};

// Outcome of building, preparing and running a single-operation model.
struct OpRun {
  TfLiteStatus prepare = kTfLiteError;
  TfLiteStatus invoke = kTfLiteError;
  std::vector<std::vector<float>> outputs;
  std::vector<std::vector<int>> output_shapes;
  std::string report;  // first report of the runtime
};

// The operation `name` with the given inputs (all runtime inputs, filled with
// their values) and outputs (declared shapes), resolved by `resolver`.
inline OpRun RunOp(const tflite::OpResolver& resolver, const std::string& name,
                   int version, const std::vector<uint8_t>& options,
                   const std::vector<TestTensor>& inputs,
                   const std::vector<std::vector<int>>& output_shapes) {
  model_tools::ModelEditor m;
  std::vector<int> in_ids, out_ids;
  for (size_t i = 0; i < inputs.size(); ++i) {
    in_ids.push_back(m.AddTensor("in" + std::to_string(i),
                                 tflite::TensorType_FLOAT32, inputs[i].shape));
  }
  for (size_t i = 0; i < output_shapes.size(); ++i) {
    out_ids.push_back(m.AddTensor("out" + std::to_string(i),
                                  tflite::TensorType_FLOAT32,
                                  output_shapes[i]));
  }
  m.AddCustomOperator(name, in_ids, out_ids, options, version);
  m.SetInputs(in_ids);
  m.SetOutputs(out_ids);
  const std::string bytes = m.Serialize();
  OpRun run;
  LastReport reporter;
  auto model = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(),
                                                        bytes.size(), &reporter);
  std::unique_ptr<tflite::Interpreter> interpreter;
  if (model == nullptr ||
      tflite::InterpreterBuilder(*model, resolver)(&interpreter) != kTfLiteOk) {
    run.report = reporter.first;
    return run;
  }
  run.prepare = interpreter->AllocateTensors();
  if (run.prepare == kTfLiteOk) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      float* data = interpreter->typed_input_tensor<float>(i);
      for (size_t k = 0; k < inputs[i].values.size(); ++k) {
        data[k] = inputs[i].values[k];
      }
    }
    run.invoke = interpreter->Invoke();
    for (size_t i = 0; i < output_shapes.size(); ++i) {
      const TfLiteTensor* t = interpreter->output_tensor(i);
      const float* data = interpreter->typed_output_tensor<float>(i);
      run.outputs.emplace_back(data, data + t->bytes / sizeof(float));
      run.output_shapes.emplace_back(t->dims->data,
                                     t->dims->data + t->dims->size);
    }
  }
  run.report = reporter.first;
  return run;
}

}  // namespace orvanta::tflite_operations

#endif  // OPERATIONS_CPU_TEST_MODEL_H_
