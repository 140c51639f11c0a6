#ifndef OPERATIONS_CPU_KERNEL_CHECKS_H_
#define OPERATIONS_CPU_KERNEL_CHECKS_H_

// Checks of the custom kernels, reported in the interpreter's check format.
// The two kernel families (the model toolkit's and the graph framework's)
// share each operation's arithmetic and differ in the wording of their
// reports: the toolkit puts a colon after the line, and names the calls of
// its original kernel interface in the expression texts.

#include <cstdint>
#include <cstring>
#include <string>

#include "compat/tflite/c_api.h"

namespace orvanta::tflite_operations {

enum class KernelFamily { kToolkit, kFramework };

// Where a kernel reports from: its source path and its family.
struct KernelSource {
  const char* path;
  KernelFamily family;
};

void ReportEqualityFailure(TfLiteContext* context, const KernelSource& source,
                           int line, const std::string& a, const std::string& b,
                           int value_a, int value_b);
void ReportTruthFailure(TfLiteContext* context, const KernelSource& source,
                        int line, const std::string& expression);

// Expression texts of the family for the usual accessors.
std::string NumInputsText(KernelFamily family);
std::string NumOutputsText(KernelFamily family);
std::string NumDimsText(KernelFamily family, const char* tensor);
std::string TypeText(KernelFamily family, const char* tensor);
std::string DimText(KernelFamily family, const char* tensor, int dim);

// The toolkit's kernels require options on the node; the check keeps the
// wording of the original options fetch.
bool CheckHasOptions(TfLiteContext* context, const KernelSource& source,
                     const TfLiteNode* node, int line);

// A custom operation's registration record: the kernel's callbacks with builtin
// code 32 (custom), its name and version filled in. `name` is a literal.
inline TfLiteRegistration CustomRegistration(TfLiteRegistration r,
                                              const char* name, int version) {
  r.builtin_code = 32;
  r.custom_name = name;
  r.version = version;
  return r;
}

// The same from a kernel's prepare and eval callbacks.
inline TfLiteRegistration CustomRegistration(
    TfLiteStatus (*prepare)(TfLiteContext*, TfLiteNode*),
    TfLiteStatus (*eval)(TfLiteContext*, TfLiteNode*), const char* name,
    int version) {
  TfLiteRegistration r{};
  r.prepare = prepare;
  r.invoke = eval;
  return CustomRegistration(r, name, version);
}

// Reads the `index`-th 32-bit member of an options record kept as raw bytes.
// The caller has checked the size.
inline int32_t OptionsMember(const TfLiteNode* node, int index) {
  int32_t value;
  std::memcpy(&value,
              static_cast<const char*>(node->custom_initial_data) +
                  index * sizeof(int32_t),
              sizeof(value));
  return value;
}

}  // namespace orvanta::tflite_operations

#define ORV_KERNEL_ENSURE_EQ(context, source, a, b, a_text, b_text)          \
  do {                                                                       \
    const int orv_a_ = (a);                                                  \
    const int orv_b_ = (b);                                                  \
    if (orv_a_ != orv_b_) {                                                  \
      ::orvanta::tflite_operations::ReportEqualityFailure(                   \
          (context), (source), __LINE__, (a_text), (b_text), orv_a_, orv_b_); \
      return kTfLiteError;                                                   \
    }                                                                        \
  } while (0)

#define ORV_KERNEL_ENSURE(context, source, condition, text)                   \
  do {                                                                        \
    if (!(condition)) {                                                       \
      ::orvanta::tflite_operations::ReportTruthFailure((context), (source),   \
                                                       __LINE__, (text));     \
      return kTfLiteError;                                                    \
    }                                                                         \
  } while (0)

// Truth check whose text is the condition itself.
#define ORV_KERNEL_ENSURE_COND(context, source, condition) \
  ORV_KERNEL_ENSURE(context, source, condition, #condition)

#endif  // OPERATIONS_CPU_KERNEL_CHECKS_H_
