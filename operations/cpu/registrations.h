#ifndef OPERATIONS_CPU_REGISTRATIONS_H_
#define OPERATIONS_CPU_REGISTRATIONS_H_

// CPU kernels of the custom operations. Each function returns a static
// record that lives for the life of the process.

#include "compat/tflite/c_api.h"

namespace orvanta::tflite_operations {

// Graph-framework kernels: builtin code, name and version are left zero
// (the resolver supplies name and version).
TfLiteRegistration* RegisterMaxPoolingWithArgmax2D();
TfLiteRegistration* RegisterMaxUnpooling2D();
TfLiteRegistration* RegisterConvolution2DTransposeBias();

// Builtin code 32 with name and version filled in.
TfLiteRegistration* RegisterLandmarksToTransformMatrixV1();
TfLiteRegistration* RegisterLandmarksToTransformMatrixV2();
TfLiteRegistration* RegisterTransformLandmarksV1();
TfLiteRegistration* RegisterTransformLandmarksV2();
TfLiteRegistration* RegisterTransformTensorBilinearV1();
TfLiteRegistration* RegisterTransformTensorBilinearV2();
TfLiteRegistration* RegisterResampler();

}  // namespace orvanta::tflite_operations

namespace research::nubrix::tflite_operations {

TfLiteRegistration* RegisterKeepIfMax2D();

namespace regular_tflite {

// Model-toolkit kernels, builtin code 32 with name and version. The runtime
// has no separate external-registration form, so each pair of names returns
// the same record.
TfLiteRegistration* RegisterMaxPoolingWithArgmax2D();
TfLiteRegistration* RegisterExternalMaxPoolingWithArgmax2D();
TfLiteRegistration* RegisterMaxUnpooling2D();
TfLiteRegistration* RegisterExternalMaxUnpooling2D();
TfLiteRegistration* RegisterConvolution2DTransposeBias();
TfLiteRegistration* RegisterExternalConvolution2DTransposeBias();
TfLiteRegistration* RegisterRoIToTransformMatrixV1();
TfLiteRegistration* RegisterRoIToTransformMatrixV2();

}  // namespace regular_tflite
}  // namespace research::nubrix::tflite_operations

#endif  // OPERATIONS_CPU_REGISTRATIONS_H_
