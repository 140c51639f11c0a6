/*
 * Formats the failure reports and expression texts of the custom kernels' checks. Each function
 * picks toolkit or framework wording from the family; the report functions pass the source path,
 * line, texts and values to the context's ReportError. The header's ensure macros call these
 * report functions and then return kTfLiteError from the kernel.
 */
#include "operations/cpu/kernel_checks.h"

#include "absl/strings/str_cat.h"

namespace orvanta::tflite_operations {

void ReportEqualityFailure(TfLiteContext* context, const KernelSource& source,
                           int line, const std::string& a, const std::string& b,
                           int value_a, int value_b) {
  // Toolkit: "path:12: a != b (2 != 1)"; framework drops the colon after the line: "path:12 a != b
  // (2 != 1)".
  const char* format = source.family == KernelFamily::kToolkit
                           ? "%s:%d: %s != %s (%d != %d)"
                           : "%s:%d %s != %s (%d != %d)";
  context->ReportError(context, format, source.path, line, a.c_str(),
                       b.c_str(), value_a, value_b);
}

void ReportTruthFailure(TfLiteContext* context, const KernelSource& source,
                        int line, const std::string& expression) {
  const char* format = source.family == KernelFamily::kToolkit
                           ? "%s:%d: %s was not true."
                           : "%s:%d %s was not true.";
  context->ReportError(context, format, source.path, line, expression.c_str());
}

// These functions only build strings. The toolkit texts name its opaque accessors, the framework
// texts the ::tflite helpers, for use as a_text and b_text in checks.
std::string NumInputsText(KernelFamily family) {
  return family == KernelFamily::kToolkit
             ? "TfLiteOpaqueNodeNumberOfInputs(node)"
             : "::tflite::NumInputs(node)";
}

std::string NumOutputsText(KernelFamily family) {
  return family == KernelFamily::kToolkit
             ? "TfLiteOpaqueNodeNumberOfOutputs(node)"
             : "::tflite::NumOutputs(node)";
}

std::string NumDimsText(KernelFamily family, const char* tensor) {
  return family == KernelFamily::kToolkit
             ? absl::StrCat("TfLiteOpaqueTensorNumDims(", tensor, ")")
             : absl::StrCat("::tflite::NumDimensions(", tensor, ")");
}

std::string TypeText(KernelFamily family, const char* tensor) {
  return family == KernelFamily::kToolkit
             ? absl::StrCat("TfLiteOpaqueTensorType(", tensor, ")")
             : absl::StrCat(tensor, "->type");
}

std::string DimText(KernelFamily family, const char* tensor, int dim) {
  return family == KernelFamily::kToolkit
             ? absl::StrCat("TfLiteOpaqueTensorDim(", tensor, ", ", dim, ")")
             : absl::StrCat("::tflite::SizeOfDimension(", tensor, ", ", dim,
                            ")");
}

bool CheckHasOptions(TfLiteContext* context, const KernelSource& source,
                     const TfLiteNode* node, int line) {
  if (node->custom_initial_data != nullptr) return true;
  // Reported as a failed status equality, with kTfLiteOk and kTfLiteError printed as numbers. The
  // false return tells the caller that the check failed.
  ReportEqualityFailure(
      context, source, line, "kTfLiteOk",
      "TfLiteOpaqueNodeGetCustomInitialData(node, &node_custom_init_data, "
      "&node_custom_init_data_size)",
      kTfLiteOk, kTfLiteError);
  return false;
}

}  // namespace orvanta::tflite_operations
