/*
 * Fills a model's single image input tensor from a frame and a region of interest. Create builds
 * the object, checks that it has one tensor and calls Init, which reads the input specs from the
 * interpreter and metadata and records whether height and width are dynamic. Preprocess either
 * converts the frame through FrameBufferUtils into a scratch RGB buffer of the input size, or
 * reads an already matching upright RGB frame directly. It then resizes any dynamic input, checks
 * the byte count against the tensor, and copies uint8 pixels or writes normalised floats.
 * Preprocess rewrites the dynamic dimensions of input_specs_ on each call.
 */
#include "image_search/task/processor/image_preprocessor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "absl/strings/str_format.h"
#include "image_search/task/common/tflite_support_status.h"
#include "image_search/task/core/task_utils.h"
#include "image_search/task/vision/utils/frame_buffer_common_utils.h"
#include "util/task/status_macros.h"

namespace tflite::task::processor {
namespace {

using ::tflite::support::CreateStatusWithPayload;
using ::tflite::support::TfLiteSupportStatus;
using ::tflite::task::vision::FrameBuffer;

// Shared error for a pixel count that disagrees with the tensor: compared in bytes for uint8 and
// in elements for float32.
absl::Status SizeMismatch() {
  return CreateStatusWithPayload(
      absl::StatusCode::kInternal,
      "Size mismatch or unsupported padding bytes between pixel data and "
      "input tensor.",
      TfLiteSupportStatus::kError);
}

}  // namespace

absl::StatusOr<std::unique_ptr<ImagePreprocessor>> ImagePreprocessor::Create(
    core::TfLiteEngine* engine, const std::vector<int>& input_indices,
    vision::FrameBufferUtils::ProcessEngine process_engine) {
  std::unique_ptr<ImagePreprocessor> processor(
      new ImagePreprocessor(engine, input_indices));
  // Checks the base class against one expected tensor before Init reads tensor 0.
  RETURN_IF_ERROR(processor->SanityCheck(/*num_expected_tensors=*/1));
  RETURN_IF_ERROR(processor->Init(process_engine));
  return processor;
}

absl::Status ImagePreprocessor::Init(
    vision::FrameBufferUtils::ProcessEngine process_engine) {
  frame_buffer_utils_ =
      std::make_unique<vision::FrameBufferUtils>(process_engine);
  // Specs are built from both the interpreter and the metadata, so neither may be missing.
  if (engine_->interpreter() == nullptr ||
      engine_->metadata_extractor() == nullptr) {
    return CreateStatusWithPayload(absl::StatusCode::kInternal,
                                   "The model and its interpreter must be "
                                   "built before the preprocessor.",
                                   TfLiteSupportStatus::kError);
  }
  // The specs supply the target width and height, the tensor type and any normalisation.
  ASSIGN_OR_RETURN(input_specs_,
                   vision::BuildInputImageTensorSpecs(
                       *engine_->interpreter(), *engine_->metadata_extractor()));
  const TfLiteTensor* input = GetTensor(0);
  // A -1 in the signature marks a dynamic dimension. Indices 1 and 2 are height and width in the
  // {batch, height, width, channels} order also used by the resize below. For example, {1, -1, -1,
  // 3} makes both dimensions mutable.
  if (input != nullptr && input->dims_signature != nullptr &&
      input->dims_signature->size >= 3) {
    is_height_mutable_ = input->dims_signature->data[1] == -1;
    is_width_mutable_ = input->dims_signature->data[2] == -1;
  }
  return absl::OkStatus();
}

// Any crop, rotation, non-RGB format or size change forces the conversion path. For dynamic inputs
// input_specs_ still holds the previous region's size, so a region of a new size also counts as a
// change.
bool ImagePreprocessor::IsImagePreprocessingNeeded(
    const FrameBuffer& frame_buffer, const optarin::BoundingBox& roi) const {
  return roi.origin_x() != 0 || roi.origin_y() != 0 ||
         roi.width() != frame_buffer.dimension().width ||
         roi.height() != frame_buffer.dimension().height ||
         frame_buffer.orientation() != FrameBuffer::Orientation::kTopLeft ||
         frame_buffer.format() != FrameBuffer::Format::kRGB ||
         roi.width() != input_specs_.image_width ||
         roi.height() != input_specs_.image_height;
}

absl::Status ImagePreprocessor::Preprocess(const FrameBuffer& frame_buffer,
                                           const optarin::BoundingBox& roi) {
  std::vector<uint8_t> preprocessed;
  const uint8_t* pixels = nullptr;
  int64_t size = 0;
  if (IsImagePreprocessingNeeded(frame_buffer, roi)) {
    // Dynamic dimensions follow the region; fixed ones keep the model's size, so the region is
    // stretched to fit them.
    if (is_width_mutable_) input_specs_.image_width = roi.width();
    if (is_height_mutable_) input_specs_.image_height = roi.height();
    const FrameBuffer::Dimension dimension{input_specs_.image_width,
                                           input_specs_.image_height};
    size = vision::GetBufferByteSize(dimension, FrameBuffer::Format::kRGB);
    // Rejects a zero-sized target or one at or above the frame-size cap before any buffer is
    // allocated.
    if (size <= 0 || size >= vision::kMaxFrameBufferByteSize) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat("Invalid input size: {%d, %d}.", dimension.width,
                          dimension.height),
          TfLiteSupportStatus::kInvalidArgumentError);
    }
    preprocessed.assign(static_cast<size_t>(size), 0);
    // The output frame writes straight into preprocessed with tight rows: a row stride of width *
    // 3 and a pixel stride of 3.
    FrameBuffer output({{preprocessed.data(), {dimension.width * 3, 3}}},
                       dimension, FrameBuffer::Format::kRGB,
                       FrameBuffer::Orientation::kTopLeft, absl::Now());
    RETURN_IF_ERROR(
        frame_buffer_utils_->Preprocess(frame_buffer, roi, &output, false));
    pixels = preprocessed.data();
  } else {
    // Already an upright RGB image of the input size: read in place, once
    // its layout has been checked; padded rows are copied tight, as the
    // tensor holds them.
    RETURN_IF_ERROR(vision::ValidateBufferPlaneMetadata(frame_buffer));
    const FrameBuffer::Plane& plane = frame_buffer.plane(0);
    const int height = frame_buffer.dimension().height;
    // 64-bit so that width * 3 * height cannot overflow int.
    const int64_t row_bytes = int64_t{frame_buffer.dimension().width} * 3;
    size = row_bytes * height;
    // Tightly packed rows are read from the caller's frame without any copy.
    if (plane.stride.row_stride_bytes == row_bytes) {
      pixels = plane.buffer;
    } else {
      preprocessed.resize(static_cast<size_t>(size));
      // For a width of 4 and a stride of 16, row_bytes is 12, and row y moves from byte y * 16 to
      // byte y * 12.
      for (int y = 0; y < height; ++y) {
        std::memcpy(preprocessed.data() + y * row_bytes,
                    plane.buffer + int64_t{y} * plane.stride.row_stride_bytes,
                    static_cast<size_t>(row_bytes));
      }
      pixels = preprocessed.data();
    }
  }

  tflite::Interpreter* interpreter = engine_->interpreter();
  // The tensor is reshaped to the current specs before the size check, keeping its batch and
  // channel dimensions; tensor_indices_[0] selects which interpreter input is meant.
  if (is_width_mutable_ || is_height_mutable_) {
    const TfLiteTensor* input = GetTensor(0);
    const int input_index = interpreter->inputs()[tensor_indices_[0]];
    // The outcome shows in the size check below.
    (void)interpreter->ResizeInputTensorStrict(
        input_index, {input->dims->data[0], input_specs_.image_height,
                      input_specs_.image_width, input->dims->data[3]});
    (void)interpreter->AllocateTensors();
  }
  // Fetched after any resize so its size and data reflect the new shape.
  TfLiteTensor* input = GetTensor(0);
  // The input specs admit uint8 and float32 tensors only.
  if (input_specs_.tensor_type == kTfLiteUInt8) {
    // For uint8 the byte counts must match exactly; a 4x2 RGB input is 24 bytes.
    if (static_cast<size_t>(size) != input->bytes) return SizeMismatch();
    return core::PopulateTensor(pixels, static_cast<size_t>(size), input);
  }
  // For float32 the tensor holds one float per byte of pixel data; a 2x1 RGB input is 6 values, or
  // 24 bytes.
  if (static_cast<size_t>(size) != input->bytes / sizeof(float)) {
    return SizeMismatch();
  }
  ASSIGN_OR_RETURN(float* out,
                   core::AssertAndReturnTypedTensor<float>(input));
  if (!input_specs_.normalization_options.has_value()) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInternal,
        "Input tensor has type kTfLiteFloat32 but no normalization.",
        TfLiteSupportStatus::kError);
  }
  const vision::NormalizationOptions& norm =
      *input_specs_.normalization_options;
  // Every std value is checked before any division, and near-zero values are rejected.
  for (int i = 0; i < norm.num_values; ++i) {
    if (std::abs(norm.std_values[i]) <
        std::numeric_limits<float>::epsilon()) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInternal,
          "NormalizationOptions.std_values can't be 0. Please check if the "
          "tensor metadata has been populated correctly.",
          TfLiteSupportStatus::kError);
    }
  }
  // A single value applies to every channel: with mean 127.5 and std 127.5, 0 maps to -1 and 255
  // maps to 1.
  if (norm.num_values == 1) {
    const float inv = 1.0f / norm.std_values[0];
    for (int64_t j = 0; j < size; ++j) {
      out[j] = inv * (static_cast<float>(pixels[j]) - norm.mean_values[0]);
    }
  } else {
    const float inv[3] = {1.0f / norm.std_values[0],
                          1.0f / norm.std_values[1],
                          1.0f / norm.std_values[2]};
    // i % 3 selects the channel in interleaved RGB. With mean {0, 10, 20} and std {1, 2, 4}, the
    // pixel (10, 20, 40) becomes (10, 5, 5).
    for (int64_t i = 0; i < size; ++i) {
      out[i] = (static_cast<float>(pixels[i]) - norm.mean_values[i % 3]) *
               inv[i % 3];
    }
  }
  return absl::OkStatus();
}

}  // namespace tflite::task::processor
