// RoIToTransformMatrix: the matrix mapping an output crop's pixels to the
// input region of interest (model toolkit kernels).

#include "absl/status/status.h"
#include "compat/tflite/kernel_util.h"
#include "operations/cpu/kernel_checks.h"
#include "operations/cpu/registrations.h"
#include "operations/gpu/roi_to_transform_matrix.h"

namespace orvanta::tflite_operations {
namespace {

using ::tflite::GetInput;
using ::tflite::GetOutput;
using ::tflite::GetTensorData;

// Builds the 4x4 matrix that maps pixel (u, v) of a crop of the configured output size onto a box
// (x0, y0, x1, y1) in the input: x = x0 + u * (x1 - x0) / width and y = y0 + v * (y1 - y0) /
// height. Prepare checks a single float box of shape [1, 4] or [1, 1, 1, 4] and sizes the output
// to [1, 4, 4]. Eval is instantiated once per options parser, reads the output size from the
// node's custom options and writes the matrix. The two registration functions pair the shared
// Prepare with the version-1 or version-2 parser.
constexpr KernelSource kSource{
    "research/nubrix/tflite/operations/roi_to_transform_matrix",
    KernelFamily::kToolkit};

// Both versions: a [1, 4] or [1, 1, 1, 4] box in, a [1, 4, 4] matrix out.
TfLiteStatus Prepare(TfLiteContext* context, TfLiteNode* node) {
  ORV_KERNEL_ENSURE_EQ(context, kSource, node->inputs->size, 1,
                       NumInputsText(kSource.family), "1");
  ORV_KERNEL_ENSURE_EQ(context, kSource, node->outputs->size, 1,
                       NumOutputsText(kSource.family), "1");
  const TfLiteTensor* input = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, input != nullptr);
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, output != nullptr);
  const int input_dimensions = input->dims->size;
  ORV_KERNEL_ENSURE_COND(context, kSource,
                         input_dimensions == 2 || input_dimensions == 4);
  // The last dimension must be 4 and every leading one 1, so the box is always the first four
  // floats whatever the rank.
  ORV_KERNEL_ENSURE_EQ(context, kSource, input->dims->data[input_dimensions - 1],
                       4, "input_shape.Dims(input_dimensions - 1)", "4");
  for (int i = 0; i < input_dimensions - 1; ++i) {
    ORV_KERNEL_ENSURE_EQ(context, kSource, input->dims->data[i], 1,
                         "input_shape.Dims(i)", "1");
  }
  ORV_KERNEL_ENSURE_EQ(context, kSource, input->type, kTfLiteFloat32,
                       TypeText(kSource.family, "input"), "kTfLiteFloat32");
  ORV_KERNEL_ENSURE_EQ(context, kSource, output->type, kTfLiteFloat32,
                       TypeText(kSource.family, "output"), "kTfLiteFloat32");
  TfLiteIntArray* shape = TfLiteIntArrayCreate(3);
  shape->data[0] = 1;
  shape->data[1] = 4;
  shape->data[2] = 4;
  return context->ResizeTensor(context, output, shape);
}

using Parser = absl::Status (*)(const void*, uint32_t,
                                tflite::gpu::RoIToTransformMatrixAttributes*,
                                tflite::gpu::BHWC*);

// Version 2 accepts the 4-D box that Prepare lets through, as version 1 does.
template <Parser kParse>
TfLiteStatus Eval(TfLiteContext* context, TfLiteNode* node) {
  // Options are required; without them the kernel fails before parsing.
  if (!CheckHasOptions(context, kSource, node, __LINE__)) return kTfLiteError;
  tflite::gpu::RoIToTransformMatrixAttributes attr;
  tflite::gpu::BHWC shape;
  const absl::Status status =
      kParse(node->custom_initial_data, node->custom_initial_data_size, &attr,
             &shape);
  // A parser failure is passed on with the parser's own message.
  if (!status.ok()) {
    context->ReportError(context, "%s", std::string(status.message()).c_str());
    return kTfLiteError;
  }
  // A zero height or width would divide by zero below. Example: version-1 options with output_size
  // {5} parse to h = 5, w = 0 and stop here.
  if (attr.output_size.h == 0 || attr.output_size.w == 0) {
    context->ReportError(context, "Incorrect output size: h = %d, w = %d",
                         attr.output_size.h, attr.output_size.w);
    return kTfLiteError;
  }
  const TfLiteTensor* input = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, input != nullptr);
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, output != nullptr);

  const float* box = GetTensorData<float>(input);
  const float x0 = box[0], y0 = box[1], x1 = box[2], y1 = box[3];
  const float w = static_cast<float>(attr.output_size.w);
  const float h = static_cast<float>(attr.output_size.h);
  // Row-major: rows 0 and 1 scale and translate x and y, while z and w pass through. Example: box
  // (10, 20, 110, 220) with h = 100 and w = 200 gives scales 100 / 200 = 0.5 and 200 / 100 = 2,
  // with translation (10, 20).
  const float matrix[16] = {(x1 - x0) / w, 0, 0, x0,  //
                            0, (y1 - y0) / h, 0, y0,  //
                            0, 0, 1, 0,               //
                            0, 0, 0, 1};
  float* out = GetTensorData<float>(output);
  for (int i = 0; i < 16; ++i) out[i] = matrix[i];
  return kTfLiteOk;
}

// Pairs the shared Prepare with one Eval instantiation under the name RoIToTransformMatrix and the
// given version.
TfLiteRegistration Registration(TfLiteStatus (*eval)(TfLiteContext*,
                                                     TfLiteNode*),
                                int version) {
  TfLiteRegistration r{};
  r.prepare = Prepare;
  r.invoke = eval;
  return CustomRegistration(r, "RoIToTransformMatrix", version);
}

}  // namespace
}  // namespace orvanta::tflite_operations

namespace research::nubrix::tflite_operations::regular_tflite {

// Built once and kept for the process; both versions share Prepare and differ only in the options
// parser.
TfLiteRegistration* RegisterRoIToTransformMatrixV1() {
  static TfLiteRegistration r = ::orvanta::tflite_operations::Registration(
      ::orvanta::tflite_operations::Eval<
          ::tflite::gpu::ParseRoiToTransformMatrixV1Attributes>,
      1);
  return &r;
}

TfLiteRegistration* RegisterRoIToTransformMatrixV2() {
  static TfLiteRegistration r = ::orvanta::tflite_operations::Registration(
      ::orvanta::tflite_operations::Eval<
          ::tflite::gpu::ParseRoiToTransformMatrixV2Attributes>,
      2);
  return &r;
}

}  // namespace research::nubrix::tflite_operations::regular_tflite
