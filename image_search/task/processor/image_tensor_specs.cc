/*
 * Checks a model's single image input against the interpreter's tensor and its optional metadata,
 * and reports the width, height, element type and normalization that callers must produce.
 * BuildInputImageTensorSpecs first reads the metadata through the three helpers. Each helper
 * returns null or nullopt when the metadata lacks that part, and an error only when the part is
 * present but malformed. It then checks the interpreter tensor: one input, rank 4, uint8 or
 * float32, batch 1 and depth 3, RGB when metadata names a color space, positive width and height,
 * and a byte size that matches the shape. A float32 input is accepted only with normalization
 * metadata, and each rejection raised here carries a support-status payload besides its absl code.
 */
#include "image_search/task/processor/image_tensor_specs.h"

#include <cstdint>
#include <string>

#include "absl/strings/str_cat.h"
#include "image_search/task/common/tflite_support_status.h"
#include "util/task/status_macros.h"

namespace tflite::task::vision {
namespace {

using ::tflite::metadata::ModelMetadataExtractor;
using ::tflite::support::CreateStatusWithPayload;
using ::tflite::support::TfLiteSupportStatus;

// Support status of an input tensor whose byte size does not fit its shape.
constexpr auto kInvalidInputTensorSizeError =
    static_cast<TfLiteSupportStatus>(303);

// Builds a kInvalidArgument status with the given support status as payload; most rejections in
// this file go through it.
absl::Status Invalid(const std::string& message, TfLiteSupportStatus status) {
  return CreateStatusWithPayload(absl::StatusCode::kInvalidArgument, message,
                                 status);
}

// Returns null, not an error, when the model has no metadata or no subgraph metadata, so models
// without metadata still pass; it errs only when metadata exists but does not describe exactly one
// input.
absl::StatusOr<const tflite::TensorMetadata*> GetInputTensorMetadataIfAny(
    const ModelMetadataExtractor& extractor) {
  const tflite::ModelMetadata* metadata = extractor.GetModelMetadata();
  if (metadata == nullptr || metadata->subgraph_metadata() == nullptr) {
    return nullptr;
  }
  if (extractor.GetInputTensorCount() != 1) {
    return Invalid("Models are assumed to have a single input TensorMetadata.",
                   TfLiteSupportStatus::kInvalidNumInputTensorsError);
  }
  const tflite::TensorMetadata* tensor_metadata =
      extractor.GetInputTensorMetadata(0);
  if (tensor_metadata == nullptr) {
    return CreateStatusWithPayload(absl::StatusCode::kInternal,
                                   "Input TensorMetadata is null.",
                                   TfLiteSupportStatus::kError);
  }
  return tensor_metadata;
}

absl::StatusOr<const tflite::ImageProperties*> GetImagePropertiesIfAny(
    const tflite::TensorMetadata& tensor_metadata) {
  if (tensor_metadata.content() == nullptr ||
      tensor_metadata.content()->content_properties() == nullptr) {
    return nullptr;
  }
  const tflite::ContentProperties type =
      tensor_metadata.content()->content_properties_type();
  if (type != tflite::ContentProperties_ImageProperties) {
    // The enum name is looked up only inside the schema's declared range; an out-of-range value
    // from a malformed buffer prints as an empty name instead.
    const char* type_name = (type >= tflite::ContentProperties_MIN &&
                             type <= tflite::ContentProperties_MAX)
                                ? tflite::EnumNameContentProperties(type)
                                : "";
    // An unnamed tensor is reported as "#0", its position in the input list.
    return Invalid(
        absl::StrCat("Expected ImageProperties for tensor ",
                     tensor_metadata.name() != nullptr
                         ? tensor_metadata.name()->str()
                         : "#0",
                     ", got ", type_name, "."),
        TfLiteSupportStatus::kMetadataInvalidContentPropertiesError);
  }
  return tensor_metadata.content()->content_properties_as_ImageProperties();
}

// Returns nullopt when no normalization process unit exists; otherwise it expands the one or three
// mean and std values into three per-channel slots.
absl::StatusOr<std::optional<NormalizationOptions>>
GetNormalizationOptionsIfAny(const tflite::TensorMetadata& tensor_metadata) {
  ASSIGN_OR_RETURN(
      const tflite::ProcessUnit* unit,
      ModelMetadataExtractor::FindFirstProcessUnit(
          tensor_metadata, tflite::ProcessUnitOptions_NormalizationOptions));
  if (unit == nullptr) return std::nullopt;
  const tflite::NormalizationOptions* options =
      unit->options_as_NormalizationOptions();
  // Metadata without the values cannot normalise anything: refused.
  if (options == nullptr || options->mean() == nullptr ||
      options->std() == nullptr) {
    return Invalid("NormalizationOptions: missing mean or std values.",
                   TfLiteSupportStatus::kMetadataInvalidProcessUnitsError);
  }
  const auto mean_size = options->mean()->size();
  const auto std_size = options->std()->size();
  // Mean and std must have the same length; for example, mean [127.5] with std [127.5, 127.5,
  // 127.5] is refused, reporting 1 and 3.
  if (mean_size != std_size) {
    return Invalid(
        absl::StrCat("NormalizationOptions: expected mean and std of same "
                     "dimension, got ",
                     mean_size, " and ", std_size, "."),
        TfLiteSupportStatus::kMetadataInvalidProcessUnitsError);
  }
  NormalizationOptions normalization;
  // A single value is copied to all three channels: mean [127.5] and std [127.5] give mean_values
  // and std_values of {127.5, 127.5, 127.5}.
  if (mean_size == 1) {
    for (int i = 0; i < 3; ++i) {
      normalization.mean_values[i] = options->mean()->Get(0);
      normalization.std_values[i] = options->std()->Get(0);
    }
  } else if (mean_size == 3) {
    for (int i = 0; i < 3; ++i) {
      normalization.mean_values[i] = options->mean()->Get(i);
      normalization.std_values[i] = options->std()->Get(i);
    }
  } else {
    return Invalid(
        absl::StrCat("NormalizationOptions: only 1 or 3 mean and std values "
                     "are supported, got ",
                     mean_size, "."),
        TfLiteSupportStatus::kMetadataInvalidProcessUnitsError);
  }
  // Keeps the stored count, 1 or 3, which the float32 element-count check in
  // BuildInputImageTensorSpecs divides by.
  normalization.num_values = static_cast<int>(mean_size);
  return normalization;
}

}  // namespace

// Metadata is read before the interpreter is consulted, so a malformed-metadata error is reported
// ahead of any tensor-shape error.
absl::StatusOr<ImageTensorSpecs> BuildInputImageTensorSpecs(
    const tflite::Interpreter& interpreter,
    const ModelMetadataExtractor& metadata_extractor) {
  ASSIGN_OR_RETURN(const tflite::TensorMetadata* tensor_metadata,
                   GetInputTensorMetadataIfAny(metadata_extractor));
  const tflite::ImageProperties* image_properties = nullptr;
  std::optional<NormalizationOptions> normalization;
  // Without metadata both stay empty, so the color-space check is skipped and a float32 input
  // fails the normalization requirement below.
  if (tensor_metadata != nullptr) {
    ASSIGN_OR_RETURN(image_properties,
                     GetImagePropertiesIfAny(*tensor_metadata));
    ASSIGN_OR_RETURN(normalization,
                     GetNormalizationOptionsIfAny(*tensor_metadata));
  }

  if (interpreter.inputs().size() != 1) {
    return Invalid("Models are assumed to have a single input.",
                   TfLiteSupportStatus::kInvalidNumInputTensorsError);
  }
  const TfLiteTensor* input = interpreter.tensor(interpreter.inputs()[0]);
  // The layout is taken as batch, height, width, depth; the rank is checked before data[0] to
  // data[3] are read.
  if (input == nullptr || input->dims == nullptr || input->dims->size != 4) {
    return Invalid("Only 4D tensors in BHWD layout are supported.",
                   TfLiteSupportStatus::kInvalidInputTensorDimensionsError);
  }
  const TfLiteType type = input->type;
  if (type != kTfLiteUInt8 && type != kTfLiteFloat32) {
    return Invalid(
        absl::StrCat("Type mismatch for input tensor ",
                     input->name != nullptr ? input->name : "",
                     ". Requested one of these types: "
                     "kTfLiteUint8/kTfLiteFloat32, got ",
                     TfLiteTypeGetName(type), "."),
        TfLiteSupportStatus::kInvalidInputTensorTypeError);
  }
  const int batch = input->dims->data[0];
  const int height = input->dims->data[1];
  const int width = input->dims->data[2];
  const int depth = input->dims->data[3];
  // The color space is checked only when metadata supplies image properties; otherwise the result
  // simply states RGB.
  if (image_properties != nullptr &&
      image_properties->color_space() != tflite::ColorSpaceType_RGB) {
    return Invalid("Only RGB color space is supported for now.",
                   TfLiteSupportStatus::kInvalidArgumentError);
  }
  if (batch != 1 || depth != 3) {
    return Invalid(
        absl::StrCat("The input tensor should have dimensions 1 x height x "
                     "width x 3. Got ",
                     batch, " x ", height, " x ", width, " x ", depth, "."),
        TfLiteSupportStatus::kInvalidInputTensorDimensionsError);
  }
  // Used by the final byte-size check: 4 bytes per float32 element, 1 per uint8 element.
  const int64_t bytes_per_value = type == kTfLiteFloat32 ? 4 : 1;
  if (type == kTfLiteFloat32) {
    if (!normalization.has_value()) {
      return CreateStatusWithPayload(
          absl::StatusCode::kNotFound,
          "Input tensor has type kTfLiteFloat32: it requires specifying "
          "NormalizationOptions metadata to preprocess input images.",
          TfLiteSupportStatus::kMetadataNotFoundError);
    }
    // The element count must divide by the count of normalization values: a 1x224x224x3 float
    // tensor has 602112 bytes, which is 150528 elements, divisible by both 1 and 3.
    if ((input->bytes / 4) % normalization->num_values != 0) {
      return Invalid(
          "The number of elements in the input tensor must be a multiple of "
          "the number of normalization parameters.",
          TfLiteSupportStatus::kInvalidArgumentError);
    }
  }
  // These checks run after the float32 checks, so a float model without normalization reports that
  // problem first even if its width is zero.
  if (width <= 0) {
    return Invalid("The input width should be positive.",
                   TfLiteSupportStatus::kInvalidInputTensorDimensionsError);
  }
  if (height <= 0) {
    return Invalid("The input height should be positive.",
                   TfLiteSupportStatus::kInvalidInputTensorDimensionsError);
  }
  // Computed in 64 bits so that large dimensions do not overflow: an 8x8 uint8 input must be
  // exactly 8*8*3 = 192 bytes, and a float32 one 768 bytes.
  if (static_cast<int64_t>(input->bytes) !=
      int64_t{height} * width * 3 * bytes_per_value) {
    return Invalid(
        "The input size in bytes does not correspond to the expected number "
        "of pixels.",
        kInvalidInputTensorSizeError);
  }
  return ImageTensorSpecs{width, height, tflite::ColorSpaceType_RGB, type,
                          normalization};
}

}  // namespace tflite::task::vision
