/*
 * Turns OHWI weight tensors into layout-ordered bytes and attaches them to a kernel's arguments.
 * Both Relay functions get a zero-filled array sized for the layout from ZeroedFor, then fill it
 * with the matching re-layout routine. AddWeightsObjects takes such bytes and registers either one
 * global buffer or four 2D textures cut from them. CheckBufferBytes guards byte counts that later
 * become 32-bit sizes, and CheckTexture2dSize compares texture extents with the GPU's 2D limits.
 * PaddedBias is separate: it only extends a bias with zeros.
 */
#include "sorvane/common/tasks/weights_upload.h"

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/weights_conversion.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Sizes the output array from the layout's element count times the element size, checked before
// allocating. Bytes that the re-layout does not write stay zero.
absl::StatusOr<std::vector<uint8_t>> ZeroedFor(const WeightsDescription& desc,
                                               const OHWI& shape) {
  const int64_t count = GetTotalElementsCountForLayout(desc, shape);
  // A negative count means the layout has no element count; it is refused before any
  // multiplication.
  if (count < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "No element count for weights layout ", static_cast<int>(desc.layout)));
  }
  // Example: 1000 FLOAT32 elements need 4000 bytes; the product is checked against the 32-bit
  // limit before the vector is built.
  const int64_t bytes = count * static_cast<int64_t>(SizeOf(desc.type));
  RETURN_IF_ERROR(CheckBufferBytes(bytes));
  return std::vector<uint8_t>(bytes, 0);
}

}  // namespace

Tensor<Linear, DataType::FLOAT32> PaddedBias(
    const Tensor<Linear, DataType::FLOAT32>& bias, int length) {
  // Example: a 5-value bias with length 8 becomes 8 values, the last 3 zero. A 10-value bias with
  // length 8 keeps all 10, because the data is never truncated.
  Tensor<Linear, DataType::FLOAT32> padded = bias;
  if (static_cast<int64_t>(padded.data.size()) < length) {
    padded.data.resize(length, 0.0f);
  }
  // The shape follows the data, so it also matches when no padding was added.
  padded.shape = Linear(static_cast<int32_t>(padded.data.size()));
  return padded;
}

absl::Status CheckBufferBytes(int64_t bytes) {
  // Negative counts are refused too, so callers can cast the result to int safely.
  if (bytes < 0 || bytes > std::numeric_limits<int32_t>::max()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Weights of ", bytes, " bytes exceed the 2^31 - 1 a buffer can hold"));
  }
  return absl::OkStatus();
}

absl::Status CheckTexture2dSize(const GpuInfo& gpu_info, int64_t width,
                                int64_t height) {
  // Dimensions are checked to be at least 1 before the unsigned casts, so a negative value cannot
  // wrap into a huge one that passes.
  if (width < 1 || height < 1 ||
      static_cast<uint64_t>(width) > gpu_info.GetMaxImage2DWidth() ||
      static_cast<uint64_t>(height) > gpu_info.GetMaxImage2DHeight()) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "A weights texture of ", width, "x", height,
        " texels exceeds the GPU's 2D limits of ",
        gpu_info.GetMaxImage2DWidth(), "x", gpu_info.GetMaxImage2DHeight()));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<uint8_t>> RelayWeights(
    const Tensor<OHWI, DataType::FLOAT32>& weights,
    const WeightsDescription& desc) {
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, ZeroedFor(desc, weights.shape));
  RETURN_IF_ERROR(RearrangeWeights(weights, desc, absl::MakeSpan(bytes)));
  return bytes;
}

absl::StatusOr<std::vector<uint8_t>> RelayWeightsInt8AsUint8(
    const Tensor<OHWI, DataType::INT8>& weights,
    const WeightsDescription& desc) {
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, ZeroedFor(desc, weights.shape));
  // The two 128 arguments are the byte shift and padding value that the header describes for int8
  // weights.
  RETURN_IF_ERROR(RearrangeWeightsInt8AsUint8(weights, desc,
                                              absl::MakeSpan(bytes), 128, 128));
  return bytes;
}

absl::Status AddWeightsObjects(const GpuInfo& gpu_info,
                               const WeightsDescription& desc,
                               const OHWI& shape, std::vector<uint8_t> bytes,
                               Arguments* args) {
  // Byte-sized weights are packed into 32-bit words in the buffer.
  const bool is_bytes =
      desc.type == DataType::UINT8 || desc.type == DataType::INT8;
  if (desc.IsLinearLayout()) {
    // Checked here too because the bytes may come from a caller other than ZeroedFor, and the size
    // below is stored as an int.
    RETURN_IF_ERROR(CheckBufferBytes(static_cast<int64_t>(bytes.size())));
    auto buffer = std::make_unique<BufferDescriptor>();
    // One element is one 4x4 block.
    buffer->element_type = is_bytes ? DataType::UINT32 : desc.type;
    // A float-type element is 16 values, one 4x4 block. A byte element is 4 uint32 words, which
    // are also 16 bytes.
    buffer->element_size = is_bytes ? 4 : 16;
    buffer->memory_type = MemoryType::GLOBAL;
    buffer->size = static_cast<int>(bytes.size());
    buffer->data = std::move(bytes);
    args->AddObject("weights", std::move(buffer));
    return absl::OkStatus();
  }
  if (desc.layout != WeightsLayout::k2DI4SpatialIOOGroupO4 &&
      desc.layout != WeightsLayout::k2DO4SpatialIOOGroupI4) {
    return absl::UnimplementedError(absl::StrCat(
        "No upload of weights layout ", static_cast<int>(desc.layout)));
  }
  const Resource2dSize size = Get2dResourceSize(desc, shape);
  RETURN_IF_ERROR(CheckTexture2dSize(gpu_info, size.width, size.height));
  // Each texture holds width x height texels of 4 values. Example: 8x2 FLOAT32 texels give quarter
  // = 8 * 2 * 4 * 4 = 256 bytes, so at least 1024 bytes are needed.
  const size_t quarter = static_cast<size_t>(size.width) * size.height * 4 *
                         SizeOf(desc.type);
  if (bytes.size() < 4 * quarter) {
    return absl::InvalidArgumentError("The weights bytes do not fill four textures");
  }
  // Texture t starts t quarters into the same byte array, so the layout must place the four parts
  // back to back.
  for (int t = 0; t < 4; ++t) {
    args->AddObject(absl::StrCat("weights", t),
                    std::make_unique<TensorDescriptor>(
                        CreateConstantHWVec4TensorDescriptor(
                            desc.type, TensorStorageType::TEXTURE_2D,
                            static_cast<int>(size.width),
                            static_cast<int>(size.height),
                            bytes.data() + t * quarter)));
  }
  return absl::OkStatus();
}

}  // namespace sorvane
