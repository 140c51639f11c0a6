#ifndef COMPAT_TFLITE_XNNPACK_DELEGATE_H_
#define COMPAT_TFLITE_XNNPACK_DELEGATE_H_

// The runtime library's XNNPACK delegate: TfLiteXNNPackDelegateOptions,
// TfLiteXNNPackDelegateOptionsDefault, TfLiteXNNPackDelegateCreate and
// TfLiteXNNPackDelegateDelete.
#include "compat/tflite/c_api.h"

#endif  // COMPAT_TFLITE_XNNPACK_DELEGATE_H_
