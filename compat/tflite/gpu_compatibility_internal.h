#ifndef COMPAT_TFLITE_GPU_COMPATIBILITY_INTERNAL_H_
#define COMPAT_TFLITE_GPU_COMPATIBILITY_INTERNAL_H_

// What the compatibility rows share; the rows live in two files.

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/gpu_compatibility.h"

namespace tflite::gpu_compatibility_internal {

#define RETURN_IF_ERROR_(expr)         \
  do {                                 \
    absl::Status status_ = (expr);     \
    if (!status_.ok()) return status_; \
  } while (0)

// Every refusal is InvalidArgument with `message`.
absl::Status Refuse(const std::string& message);
int Rank(const OpSignatureTensorSpec& spec);
absl::Status CheckCounts(const OpSignature& op, int min_inputs, int max_inputs,
                         int outputs);
// Inputs [0, count) must be present.
absl::Status CheckPresent(const OpSignature& op, int count);
absl::Status CheckRank(const OpSignatureTensorSpec& spec, int rank,
                       const char* what);
absl::Status CheckActivation(TfLiteFusedActivation activation);

template <typename Params>
absl::Status GetParams(const OpSignature& op, const Params** params) {
  *params = static_cast<const Params*>(op.builtin_data);
  if (*params == nullptr) return Refuse("Missing builtin parameters.");
  return absl::OkStatus();
}

// The rows of the reduction, reshaping, activation, resize, transposed
// convolution, slicing, padding, permutation, selection and LSTM
// operators; nullopt for an operator without a row here.
std::optional<absl::Status> CheckLayoutOperators(const OpSignature& op);

}  // namespace tflite::gpu_compatibility_internal

#endif  // COMPAT_TFLITE_GPU_COMPATIBILITY_INTERNAL_H_
