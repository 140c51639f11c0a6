#ifndef COMPAT_TFLITE_C_API_H_
#define COMPAT_TFLITE_C_API_H_

// The TensorFlow Lite C library's public C interface, plus the prototypes of
// the experimental calls and of the XNNPACK delegate that the prebuilt
// library exports but whose headers it does not ship. Our C++ layer is the
// only user of this header.

#include <stdbool.h>
#include <stdint.h>

#include "tensorflow/lite/c/c_api.h"
#include "tensorflow/lite/c/common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Builtin operators are passed as their schema number (tflite::BuiltinOperator).
void TfLiteInterpreterOptionsAddBuiltinOp(TfLiteInterpreterOptions* options,
                                          int32_t op,
                                          const TfLiteRegistration* registration,
                                          int32_t min_version,
                                          int32_t max_version);
void TfLiteInterpreterOptionsAddCustomOp(TfLiteInterpreterOptions* options,
                                         const char* name,
                                         const TfLiteRegistration* registration,
                                         int32_t min_version,
                                         int32_t max_version);
// Replaces the library's builtin kernels by the two lookups.
void TfLiteInterpreterOptionsSetOpResolver(
    TfLiteInterpreterOptions* options,
    const TfLiteRegistration* (*find_builtin_op)(void* user_data, int32_t op,
                                                 int version),
    const TfLiteRegistration* (*find_custom_op)(void* user_data,
                                                const char* custom_op,
                                                int version),
    void* user_data);
// With fallback enabled, a failed delegated Invoke is retried on the CPU
// after all delegates are removed and then returns kTfLiteDelegateError.
void TfLiteInterpreterOptionsSetEnableDelegateFallback(
    TfLiteInterpreterOptions* options, bool enable);
TfLiteStatus TfLiteInterpreterModifyGraphWithDelegate(
    const TfLiteInterpreter* interpreter, TfLiteDelegate* delegate);
int32_t TfLiteInterpreterGetInputTensorIndex(
    const TfLiteInterpreter* interpreter, int32_t input_index);
int32_t TfLiteInterpreterGetOutputTensorIndex(
    const TfLiteInterpreter* interpreter, int32_t output_index);
TfLiteStatus TfLiteInterpreterResetVariableTensors(
    TfLiteInterpreter* interpreter);

// The library's XNNPACK delegate (2.9 options layout).
typedef struct {
  int32_t num_threads;  // <= 1: no thread pool
  uint32_t flags;       // TFLITE_XNNPACK_DELEGATE_FLAG_*
} TfLiteXNNPackDelegateOptions;

enum {
  TFLITE_XNNPACK_DELEGATE_FLAG_QS8 = 0x1,
  TFLITE_XNNPACK_DELEGATE_FLAG_QU8 = 0x2,
  TFLITE_XNNPACK_DELEGATE_FLAG_FORCE_FP16 = 0x4,
};

TfLiteXNNPackDelegateOptions TfLiteXNNPackDelegateOptionsDefault(void);
TfLiteDelegate* TfLiteXNNPackDelegateCreate(
    const TfLiteXNNPackDelegateOptions* options);
void TfLiteXNNPackDelegateDelete(TfLiteDelegate* delegate);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // COMPAT_TFLITE_C_API_H_
