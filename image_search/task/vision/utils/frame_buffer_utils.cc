/*
 * Brings one frame buffer into a caller-prepared output (size, format, orientation) by planning a
 * short chain of pixel operations and running each on a FrameBufferUtilsInterface engine.
 * Preprocess builds the list (crop or resize first, then convert and orient in an order that
 * depends on the input format) and passes it to the list form of Execute. That form sizes each
 * step with GetSize, lays out scratch memory with GetPlanes and runs the step through the
 * single-operation Execute. GetOrientParams reduces any pair of orientations to a
 * counter-clockwise rotation plus an optional flip, and both GetSize and Orient use it.
 */
#include "image_search/task/vision/utils/frame_buffer_utils.h"

#include <cstdio>
#include <cstdlib>

#include "absl/strings/str_format.h"
#include "compat/log/log.h"
#include "image_search/task/vision/utils/frame_buffer_common_utils.h"
#include "image_search/task/vision/utils/libyuv_frame_buffer_utils.h"
#include "util/task/status_macros.h"

namespace tflite::task::vision {
namespace {

// Logged when the output already matches the input, so the work is a plain copy through Resize.
constexpr char kUnnecessaryCopy[] =
    "FrameBufferUtils: an unnecessary copy is performed.";

// Positions 0 to 3 of kExifGroup are the unmirrored quarter turns and 4 to 7 the mirrored ones. A
// value that is not in the table gives -1.
int GetOrientationIndex(FrameBuffer::Orientation orientation) {
  for (int i = 0; i < 8; ++i) {
    if (kExifGroup[i] == orientation) return i;
  }
  return -1;
}

// Only a 90 or 270 degree turn exchanges width and height.
bool IsQuarterTurn(const OrientParams& params) {
  return params.rotation_angle_deg == 90 || params.rotation_angle_deg == 270;
}

// Crops the region at (x, y) of `size`; the far corner is computed in 64
// bits, since the region may come straight from the caller.
absl::Status CropRegion(FrameBufferUtilsInterface& utils,
                        const FrameBuffer& buffer, int x, int y,
                        FrameBuffer::Dimension size, FrameBuffer* output) {
  // Example: x = INT32_MAX and width INT32_MAX give x1 = 4294967293. A 32-bit sum would wrap to a
  // negative corner, so the 64-bit value is refused here instead.
  const int64_t x1 = int64_t{x} + size.width - 1;
  const int64_t y1 = int64_t{y} + size.height - 1;
  if (x1 > INT32_MAX || y1 > INT32_MAX || x1 < INT32_MIN || y1 < INT32_MIN) {
    return absl::InvalidArgumentError("Invalid crop coordinates.");
  }
  // The engine takes inclusive corners, so a 2-wide region at x = 2 becomes x0 = 2 and x1 = 3.
  return utils.Crop(buffer, x, y, static_cast<int>(x1), static_cast<int>(y1),
                    output);
}

}  // namespace

// Example: kTopLeft (0) to kRightTop (1) gives 90 degrees with no flip. The reverse gives a
// difference of -1, and (-1+4)%4 = 3, so 270 degrees.
OrientParams GetOrientParams(FrameBuffer::Orientation from_orientation,
                             FrameBuffer::Orientation to_orientation) {
  const int from_index = GetOrientationIndex(from_orientation);
  const int to_index = GetOrientationIndex(to_orientation);
  OrientParams params;
  int index_diff;
  // When both orientations are mirrored, or both are not, the index difference alone is a rotation
  // and no flip is needed.
  if ((from_index < 4 && to_index < 4) || (from_index >= 4 && to_index >= 4)) {
    index_diff = to_index - from_index;
  } else {
    // Truncating division: an unknown orientation (-1) stays -1.
    const int from_q = from_index - 4 * (from_index / 4);
    const int to_q = to_index - 4 * (to_index / 4);
    index_diff = to_q - from_q;
    // The flip is chosen by the parity of the target's quarter position. kTopLeft to kLeftTop
    // (index 5, position 1) gives 90 degrees with a vertical flip, and kTopLeft to kTopRight
    // (position 0) gives 0 degrees with a horizontal flip.
    params.flip = (to_q % 2 != 0) ? OrientParams::FlipDirection::kVertical
                                  : OrientParams::FlipDirection::kHorizontal;
  }
  // Adding 4 first keeps the remainder non-negative for differences down to -3.
  params.rotation_angle_deg = ((index_diff + 4) % 4) * 90;
  return params;
}

FrameBufferUtils::FrameBufferUtils(ProcessEngine engine) {
  if (engine != ProcessEngine::kLibyuv) {
    // Only our own code chooses the engine.
    std::fprintf(stderr, "Unexpected ProcessEngine: %d.\n",
                 static_cast<int>(engine));
    std::abort();
  }
  // The constructor returns only after setting utils_, so every other method can dereference it
  // without a check.
  utils_ = std::make_unique<LibyuvFrameBufferUtils>();
}

// Crop operations report their target size. An orient operation exchanges the sides only on a
// quarter turn. A convert keeps the size.
FrameBuffer::Dimension FrameBufferUtils::GetSize(
    const FrameBuffer& buffer, const FrameBufferOperation& operation) {
  if (const auto* op = std::get_if<CropResizeOperation>(&operation)) {
    return op->resize_dimension;
  }
  if (const auto* op = std::get_if<UniformCropResizeOperation>(&operation)) {
    return op->output_dimension;
  }
  if (const auto* op = std::get_if<OrientOperation>(&operation)) {
    const OrientParams params =
        GetOrientParams(buffer.orientation(), op->to_orientation);
    return IsQuarterTurn(params) ? buffer.dimension().Swap()
                                 : buffer.dimension();
  }
  return buffer.dimension();
}

std::vector<FrameBuffer::Plane> FrameBufferUtils::GetPlanes(
    const uint8_t* buffer, FrameBuffer::Dimension dimension,
    FrameBuffer::Format format) {
  const int w = dimension.width;
  // 64 bits, so the chroma offset cannot overflow for large frames.
  const int64_t luma = int64_t{w} * dimension.height;
  // Chroma is half size, rounded up. For 5x3 YV12 at base b, luma is 15 bytes and chroma is 3x2 =
  // 6 bytes, so the planes start at b, b+15 and b+21.
  const int uv_w = (w + 1) / 2;
  const int64_t uv_h = (dimension.height + 1) / 2;
  switch (format) {
    case FrameBuffer::Format::kRGBA:
      return {{buffer, {w * 4, 4}}};
    case FrameBuffer::Format::kRGB:
      return {{buffer, {w * 3, 3}}};
    case FrameBuffer::Format::kGRAY:
      return {{buffer, {w, 1}}};
    case FrameBuffer::Format::kNV12:
    case FrameBuffer::Format::kNV21:
      // NV chroma is interleaved, so each row holds 2*uv_w bytes with a pixel stride of 2. For
      // width 5 that is a row of 6 bytes.
      return {{buffer, {w, 1}}, {buffer + luma, {2 * uv_w, 2}}};
    case FrameBuffer::Format::kYV12:
    case FrameBuffer::Format::kYV21:
      return {{buffer, {w, 1}},
              {buffer + luma, {uv_w, 1}},
              {buffer + luma + uv_w * uv_h, {uv_w, 1}}};
    default:
      // Callers treat the empty result as an unknown format.
      return {};
  }
}

absl::Status FrameBufferUtils::Execute(const FrameBuffer& buffer,
                                       const FrameBufferOperation& operation,
                                       FrameBuffer* output_buffer) {
  // Both crop variants become one engine Crop call. The engine scales the region to the output's
  // dimension, so the resize needs no separate step.
  if (const auto* op = std::get_if<CropResizeOperation>(&operation)) {
    RETURN_IF_ERROR(CropRegion(*utils_, buffer, op->crop_origin_x,
                               op->crop_origin_y, op->crop_dimension,
                               output_buffer));
  } else if (const auto* op =
                 std::get_if<UniformCropResizeOperation>(&operation)) {
    RETURN_IF_ERROR(CropRegion(*utils_, buffer, op->crop_origin_x,
                               op->crop_origin_y, op->crop_dimension,
                               output_buffer));
  } else if (std::holds_alternative<ConvertOperation>(operation)) {
    RETURN_IF_ERROR(utils_->Convert(buffer, output_buffer));
  } else if (std::holds_alternative<OrientOperation>(operation)) {
    RETURN_IF_ERROR(Orient(buffer, output_buffer));
  } else {
    return absl::UnimplementedError(
        absl::StrFormat("FrameBufferOperation %i is not supported.",
                        static_cast<int>(operation.index())));
  }
  return absl::OkStatus();
}

// Four cases: no change (a copy), a flip only, a rotation only, or a rotation followed by a flip.
absl::Status FrameBufferUtils::Orient(const FrameBuffer& buffer,
                                      FrameBuffer* output_buffer) {
  const OrientParams params =
      GetOrientParams(buffer.orientation(), output_buffer->orientation());
  // Nothing to rotate or flip, so the pixels are copied between two buffers of equal size.
  if (params.rotation_angle_deg == 0 && !params.flip.has_value()) {
    LOG(WARNING) << kUnnecessaryCopy;
    return utils_->Resize(buffer, output_buffer);
  }
  const auto flip = [&](const FrameBuffer& from) {
    return *params.flip == OrientParams::FlipDirection::kVertical
               ? utils_->FlipVertically(from, output_buffer)
               : utils_->FlipHorizontally(from, output_buffer);
  };
  if (params.rotation_angle_deg == 0) return flip(buffer);
  if (!params.flip.has_value()) {
    return utils_->Rotate(buffer, params.rotation_angle_deg, output_buffer);
  }
  // Rotate into scratch memory, then flip into the output. The scratch is
  // laid out for the input's format, which is what the rotation writes.
  const FrameBuffer::Dimension dim = output_buffer->dimension();
  const int64_t size = GetFrameBufferByteSize(dim, buffer.format());
  // Checked before allocating, so a zero or oversized dimension fails without a huge or empty
  // allocation.
  if (size <= 0 || size >= kMaxFrameBufferByteSize) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "Invalid buffer dimension: {%d, %d}.", dim.width, dim.height));
  }
  std::vector<uint8_t> scratch(static_cast<size_t>(size), 0);
  FrameBuffer rotated(GetPlanes(scratch.data(), dim, buffer.format()), dim,
                      buffer.format(), buffer.orientation(), absl::Now());
  RETURN_IF_ERROR(
      utils_->Rotate(buffer, params.rotation_angle_deg, &rotated));
  // The flip reads the rotated scratch. The scratch lives until this call returns.
  return flip(rotated);
}

// An empty list runs no step and returns OK with the output untouched. The last step writes
// straight into the output after its metadata is checked. Every earlier step writes into scratch
// that becomes the next step's input.
absl::Status FrameBufferUtils::Execute(
    const FrameBuffer& buffer,
    const std::vector<FrameBufferOperation>& operations,
    FrameBuffer* output_buffer) {
  // Two scratch buffers alternate so that a step never writes what it reads.
  std::vector<uint8_t> scratch[2];
  FrameBuffer current = buffer;
  for (size_t i = 0; i < operations.size(); ++i) {
    const FrameBufferOperation& operation = operations[i];
    const FrameBuffer::Dimension new_size = GetSize(current, operation);
    FrameBuffer::Format new_format = current.format();
    if (const auto* op = std::get_if<ConvertOperation>(&operation)) {
      new_format = op->to_format;
    }
    FrameBuffer::Orientation new_orientation = current.orientation();
    if (const auto* op = std::get_if<OrientOperation>(&operation)) {
      new_orientation = op->to_orientation;
    }
    if (i + 1 == operations.size()) {
      if (output_buffer->format() != new_format ||
          output_buffer->orientation() != new_orientation ||
          output_buffer->dimension() != new_size) {
        return absl::InvalidArgumentError(
            "The output metadata does not match pipeline result metadata.");
      }
      RETURN_IF_ERROR(Execute(current, operation, output_buffer));
      break;
    }
    // Step i writes scratch[i % 2] while reading the input or scratch[(i-1) % 2]. The buffer it
    // overwrites was last read two steps earlier and is no longer referenced.
    std::vector<uint8_t>& memory = scratch[i % 2];
    const int64_t size = GetFrameBufferByteSize(new_size, new_format);
    if (size >= kMaxFrameBufferByteSize) {
      return absl::InvalidArgumentError(
          absl::StrFormat("Invalid buffer dimension: {%d, %d}.",
                          new_size.width, new_size.height));
    }
    // Scratch only grows, so a smaller later step reuses the memory it already has.
    if (static_cast<int64_t>(memory.size()) < size) {
      memory.assign(static_cast<size_t>(size), 0);
    }
    std::vector<FrameBuffer::Plane> planes =
        GetPlanes(memory.data(), new_size, new_format);
    // An unknown format gives no planes, and a non-positive size means an empty image. Both stop
    // the chain.
    if (planes.empty() || size <= 0) {
      return absl::InternalError("Failed to construct temporary buffer.");
    }
    FrameBuffer destination(std::move(planes), new_size, new_format,
                            new_orientation, buffer.timestamp());
    RETURN_IF_ERROR(Execute(current, operation, &destination));
    // Copies only the descriptor. Its planes point into scratch, which stays alive until this call
    // returns.
    current = destination;
  }
  return absl::OkStatus();
}

// Every crop or resize is done at the pre-orientation size, so the later orient step produces
// exactly the output's dimension.
absl::Status FrameBufferUtils::Preprocess(
    const FrameBuffer& buffer, std::optional<optarin::BoundingBox> bounding_box,
    FrameBuffer* output_buffer, bool use_uniform_crop_resize) {
  const OrientParams params =
      GetOrientParams(buffer.orientation(), output_buffer->orientation());
  // Example: a 2x4 kRightTop output from a kTopLeft input needs a quarter turn, so the crop or
  // resize targets 4x2.
  const FrameBuffer::Dimension pre_orient_size =
      IsQuarterTurn(params) ? output_buffer->dimension().Swap()
                            : output_buffer->dimension();

  std::vector<FrameBufferOperation> operations;
  // The uniform variant always adds a step, covering the whole input when there is no box.
  // Otherwise a step is added only for a box or a size change.
  if (use_uniform_crop_resize) {
    UniformCropResizeOperation op;
    if (bounding_box.has_value()) {
      op.crop_origin_x = bounding_box->origin_x();
      op.crop_origin_y = bounding_box->origin_y();
      op.crop_dimension = {bounding_box->width(), bounding_box->height()};
    } else {
      op.crop_dimension = buffer.dimension();
    }
    op.output_dimension = pre_orient_size;
    operations.push_back(op);
  } else if (bounding_box.has_value()) {
    operations.push_back(CropResizeOperation{
        bounding_box->origin_x(),
        bounding_box->origin_y(),
        {bounding_box->width(), bounding_box->height()},
        pre_orient_size});
  } else if (buffer.dimension() != pre_orient_size) {
    operations.push_back(
        CropResizeOperation{0, 0, buffer.dimension(), pre_orient_size});
  }

  const bool convert = buffer.format() != output_buffer->format();
  const bool orient = buffer.orientation() != output_buffer->orientation();
  // RGB inputs convert first; YUV and grayscale inputs orient first.
  if (buffer.format() == FrameBuffer::Format::kRGBA ||
      buffer.format() == FrameBuffer::Format::kRGB) {
    if (convert) operations.push_back(ConvertOperation{output_buffer->format()});
    if (orient) {
      operations.push_back(OrientOperation{output_buffer->orientation()});
    }
  } else {
    if (orient) {
      operations.push_back(OrientOperation{output_buffer->orientation()});
    }
    if (convert) operations.push_back(ConvertOperation{output_buffer->format()});
  }

  // Same size, format and orientation with no box, so a single copy is enough.
  if (operations.empty()) {
    LOG(WARNING) << kUnnecessaryCopy;
    return utils_->Resize(buffer, output_buffer);
  }
  return Execute(buffer, operations, output_buffer);
}

}  // namespace tflite::task::vision
