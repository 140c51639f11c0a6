/*
 * Registers custom CPU kernels with TensorFlow Lite op resolvers in three setups, each on top of a
 * base class that supplies the builtin operators. Orvanta_RegisterTfLiteOpResolver adds the
 * framework's kernels to any mutable resolver, and orvanta::CpuOpResolver calls it from its
 * constructor. orvanta::OpResolver instead adds kernel-less registrations for three operation
 * names, so models holding them still resolve. research::nubrix::CpuOpResolver adds the toolkit's
 * kernels together with both versions of the framework's transform kernels. Every registration is
 * a function-local static, so the pointers handed to AddCustom stay valid for the whole program.
 */
#include "operations/cpu_op_resolver.h"

#include <cstdlib>

#include "compat/log/check.h"
#include "operations/cpu/registrations.h"

extern "C" void Orvanta_RegisterTfLiteOpResolver(
    tflite::MutableOpResolver* resolver) {
  // Only our own resolvers call this.
  CHECK(resolver != nullptr);
  namespace ops = ::orvanta::tflite_operations;
  // Calls without a version register version 1. The transform kernels are added only at version 2,
  // so a model asking for version 1 of those names does not resolve through this function.
  resolver->AddCustom("MaxPoolingWithArgmax2D",
                      ops::RegisterMaxPoolingWithArgmax2D());
  resolver->AddCustom("MaxUnpooling2D", ops::RegisterMaxUnpooling2D());
  resolver->AddCustom("Convolution2DTransposeBias",
                      ops::RegisterConvolution2DTransposeBias());
  resolver->AddCustom("TransformTensorBilinear",
                      ops::RegisterTransformTensorBilinearV2(), 2);
  resolver->AddCustom("TransformLandmarks", ops::RegisterTransformLandmarksV2(),
                      2);
  resolver->AddCustom("Landmarks2TransformMatrix",
                      ops::RegisterLandmarksToTransformMatrixV2(), 2);
  resolver->AddCustom("Resampler", ops::RegisterResampler());
}

namespace orvanta {
namespace {

// Gives each node a zeroed 16-byte buffer, which GpuOnlyFree releases.
void* GpuOnlyInit(TfLiteContext*, const char*, size_t) {
  return std::calloc(1, 16);
}

void GpuOnlyFree(TfLiteContext*, void* buffer) { std::free(buffer); }

TfLiteStatus GpuOnlyPrepare(TfLiteContext*, TfLiteNode*) { return kTfLiteOk; }

// Always fails, so a model holding this operation loads, but running its node on the CPU reports
// an error.
TfLiteStatus GpuOnlyInvoke(TfLiteContext* context, TfLiteNode*) {
  context->ReportError(context,
                       "MaxPoolingWithArgmax2D is only available on the GPU.");
  return kTfLiteError;
}

// A custom registration (builtin code 32, version 1) without a CPU kernel.
TfLiteRegistration NameOnly(const char* name) {
  TfLiteRegistration r{};
  r.builtin_code = 32;
  r.custom_name = name;
  r.version = 1;
  return r;
}

}  // namespace

// The base class supplies the builtins before the framework kernels are added.
CpuOpResolver::CpuOpResolver() { Orvanta_RegisterTfLiteOpResolver(this); }

OpResolver::OpResolver() {
  // This is the only entry here with callbacks. The other two names have no prepare or invoke at
  // all.
  static const TfLiteRegistration max_pooling = [] {
    TfLiteRegistration r = NameOnly("MaxPoolingWithArgmax2D");
    r.init = GpuOnlyInit;
    r.free = GpuOnlyFree;
    r.prepare = GpuOnlyPrepare;
    r.invoke = GpuOnlyInvoke;
    return r;
  }();
  static const TfLiteRegistration max_unpooling = NameOnly("MaxUnpooling2D");
  static const TfLiteRegistration transpose_conv =
      NameOnly("Convolution2DTransposeBias");
  AddCustom("MaxPoolingWithArgmax2D", &max_pooling, 1);
  AddCustom("MaxUnpooling2D", &max_unpooling, 1);
  AddCustom("Convolution2DTransposeBias", &transpose_conv, 1);
}

}  // namespace orvanta

namespace research::nubrix {
namespace {

// A registration that names an operation without any kernel, so that a
// model holding it resolves for a GPU back end to claim.
TfLiteRegistration* RegisterButNotImplement(const char* name) {
  static TfLiteRegistration r = [name] {
    TfLiteRegistration reg{};
    reg.custom_name = name;
    return reg;
  }();
  return &r;
}

}  // namespace

// Several names are registered at both versions, so the version recorded in the model selects the
// kernel. For example, TransformLandmarks version 1 gets the 4-dimensional kernel and version 2
// the 3-dimensional one.
CpuOpResolver::CpuOpResolver() {
  namespace toolkit = ::research::nubrix::tflite_operations::regular_tflite;
  namespace ops = ::orvanta::tflite_operations;
  AddCustom("MaxPoolingWithArgmax2D", toolkit::RegisterMaxPoolingWithArgmax2D(),
            1);
  AddCustom("MaxUnpooling2D", toolkit::RegisterMaxUnpooling2D(), 1);
  AddCustom("Convolution2DTransposeBias",
            toolkit::RegisterConvolution2DTransposeBias(), 1);
  AddCustom("RoIToTransformMatrix", toolkit::RegisterRoIToTransformMatrixV1(),
            1);
  AddCustom("RoIToTransformMatrix", toolkit::RegisterRoIToTransformMatrixV2(),
            2);
  AddCustom("TransformTensor", ops::RegisterTransformTensorBilinearV1(), 1);
  AddCustom("TransformTensorBilinear", ops::RegisterTransformTensorBilinearV2(),
            2);
  AddCustom("TransformLandmarks", ops::RegisterTransformLandmarksV1(), 1);
  AddCustom("TransformLandmarks", ops::RegisterTransformLandmarksV2(), 2);
  AddCustom("Landmarks2TransformMatrix",
            ops::RegisterLandmarksToTransformMatrixV1(), 1);
  AddCustom("Landmarks2TransformMatrix",
            ops::RegisterLandmarksToTransformMatrixV2(), 2);
  AddCustom("AlignmentPointsToTransformMatrix",
            RegisterButNotImplement("AlignmentPointsToTransformMatrix"), 1);
  // The unqualified namespace resolves from inside research::nubrix, to
  // research::nubrix::tflite_operations.
  AddCustom("KeepIfMax2D", tflite_operations::RegisterKeepIfMax2D(), 1);
}

}  // namespace research::nubrix
