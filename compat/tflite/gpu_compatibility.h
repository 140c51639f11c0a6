#ifndef COMPAT_TFLITE_GPU_COMPATIBILITY_H_
#define COMPAT_TFLITE_GPU_COMPATIBILITY_H_

// What the GPU engine can take of a node, judged from the node alone:
// operand counts, ranks, constness of what the parsers read, and options
// the engine would otherwise ignore.

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "compat/tflite/c_api.h"

namespace tflite {

struct OpSignatureTensorSpec {
  bool present = false;  // false for an absent optional input
  TfLiteType type = kTfLiteNoType;
  std::vector<int32_t> dims;
  bool is_const = false;
};

// A node as the compatibility rows read it.
struct OpSignature {
  int32_t op = 0;  // builtin code
  std::string custom_name;
  int version = 1;
  std::vector<OpSignatureTensorSpec> inputs;
  std::vector<OpSignatureTensorSpec> outputs;
  const void* builtin_data = nullptr;
  const void* custom_initial_data = nullptr;
  int custom_initial_data_size = 0;
  // Input tensors, for rows that read constant values (null when absent).
  std::vector<const TfLiteTensor*> input_tensors;
};

OpSignature GetOpSignature(const TfLiteContext* context, const TfLiteNode* node,
                           const TfLiteRegistration* registration);

// OK when the engine can import and run the node; otherwise an error saying
// why. Operators without a row are refused.
absl::Status CheckGpuDelegateCompatibility(
    const TfLiteContext* context, const TfLiteNode* node,
    const TfLiteRegistration* registration);
absl::Status CheckGpuDelegateCompatibility(const OpSignature& signature);

}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_COMPATIBILITY_H_
