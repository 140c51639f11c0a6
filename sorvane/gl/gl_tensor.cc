/*
 * Creates the GL storage behind kernel arguments and reports which GL objects each one binds.
 * GlBufferObject turns a BufferDescriptor into a uniform or shader-storage buffer. GlSpatialTensor
 * turns a TensorDescriptor into a storage buffer, a texel-buffer texture over that buffer, or a 2D
 * texture, and keeps the descriptor without its data. GetGPUResources hands out non-owning buffer
 * views and texture bindings under the field names buffer, image_buffer and image2d, so the tensor
 * must outlive the resources it fills.
 */
#include "sorvane/gl/gl_tensor.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "absl/strings/str_cat.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {
namespace {

const char *StorageName(TensorStorageType storage) {
  switch (storage) {
    case TensorStorageType::BUFFER:
      return "BUFFER";
    case TensorStorageType::IMAGE_BUFFER:
      return "IMAGE_BUFFER";
    case TensorStorageType::TEXTURE_2D:
      return "TEXTURE_2D";
    case TensorStorageType::TEXTURE_3D:
      return "TEXTURE_3D";
    case TensorStorageType::TEXTURE_ARRAY:
      return "TEXTURE_ARRAY";
    case TensorStorageType::SINGLE_TEXTURE_2D:
      return "SINGLE_TEXTURE_2D";
    default:
      return "UNKNOWN";
  }
}

// Internal formats for texel-buffer textures. Only 32- and 16-bit floats have one here, so
// CreateFromDescriptor refuses an IMAGE_BUFFER tensor of any other type.
GLenum TexelFormat(DataType type) {
  switch (type) {
    case DataType::FLOAT32:
      return GL_RGBA32F;
    case DataType::FLOAT16:
      return GL_RGBA16F;
    default:
      return GL_NONE;
  }
}

}  // namespace

absl::Status GlBufferObject::CreateFromBufferDescriptor(
    const BufferDescriptor &descriptor) {
  const bool uniform = descriptor.memory_type == MemoryType::CONSTANT;
  // The store takes whichever is larger, the given data or the declared size, with a negative size
  // counting as 0. The data is zero-padded to that size.
  size_t bytes =
      std::max<size_t>(descriptor.data.size(),
                       static_cast<size_t>(std::max(descriptor.size, 0)));
  // Uniform stores round up to whole 16-byte vectors, with at least one: 20 bytes become 32, and 0
  // becomes 16.
  if (uniform) bytes = std::max<size_t>((bytes + 15) / 16 * 16, 16);
  std::vector<uint8_t> data = descriptor.data;
  data.resize(bytes, 0);
  return CreateBuffer(uniform ? GL_UNIFORM_BUFFER : GL_SHADER_STORAGE_BUFFER,
                      uniform ? GL_STATIC_DRAW : GL_STREAM_COPY, bytes,
                      data.data(), &buffer_);
}

absl::Status GlBufferObject::GetGPUResources(
    const GPUObjectDescriptor *descriptor,
    GlResourcesWithValue *resources) const {
  // Only a BufferDescriptor argument can take this object, and it binds under the field name
  // "buffer".
  if (dynamic_cast<const BufferDescriptor *>(descriptor) == nullptr) {
    return absl::InvalidArgumentError("Expected BufferDescriptor on input.");
  }
  resources->buffers.emplace_back("buffer", buffer_.MakeRef());
  return absl::OkStatus();
}

absl::Status GlSpatialTensor::CreateFromDescriptor(
    const TensorDescriptor &descriptor) {
  // The kept descriptor carries shape and types but no data, so the host bytes are not held twice.
  // ToDescriptor reads them back from GL instead.
  descriptor_ = descriptor;
  descriptor_.SetData({});
  const TensorStorageType storage = descriptor.GetStorageType();
  const std::vector<uint8_t> &data = descriptor.GetData();
  const size_t bytes = descriptor.GetMemorySizeInBytes();
  // Data is all or nothing. Empty data gives a zero-filled or unwritten store, and any size other
  // than the storage's is refused.
  if (!data.empty() && data.size() != bytes) {
    return absl::InvalidArgumentError(
        absl::StrCat("Tensor data of ", data.size(), " bytes for storage of ",
                     bytes, " bytes"));
  }
  switch (storage) {
    case TensorStorageType::BUFFER:
    case TensorStorageType::IMAGE_BUFFER: {
      std::vector<uint8_t> contents = data;
      contents.resize(bytes, 0);
      RETURN_IF_ERROR(CreateBuffer(GL_SHADER_STORAGE_BUFFER, GL_STREAM_COPY,
                                   bytes, contents.data(), &buffer_));
      // An IMAGE_BUFFER tensor keeps the storage buffer and adds a texel-buffer texture over the
      // same store, so the texture reads what was written through the buffer.
      if (storage == TensorStorageType::BUFFER) return absl::OkStatus();
      const GLenum format = TexelFormat(descriptor.GetDataType());
      if (format == GL_NONE) break;
      return CreateTextureBuffer(buffer_.id(), format, &texture_);
    }
    case TensorStorageType::TEXTURE_2D: {
      const std::vector<uint64_t> dims = descriptor.GetStorageDims();
      // CreateImageTexture takes int extents, so larger storage dimensions are refused here rather
      // than narrowed.
      if (dims.size() != 2 ||
          dims[0] > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
          dims[1] > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        return absl::InvalidArgumentError(
            "A TEXTURE_2D tensor needs two storage extents within int");
      }
      // A type with no image format falls through to the shared refusal below.
      if (!HasImageTextureFormat(descriptor.GetDataType())) break;
      // Without data kernels write it as an image before it is read.
      return CreateImageTexture(descriptor.GetDataType(),
                                static_cast<int>(dims[0]),
                                static_cast<int>(dims[1]), data, &texture_);
    }
    default:
      break;
  }
  return absl::InvalidArgumentError(
      absl::StrCat("No GL storage for a ", StorageName(storage), " tensor of ",
                   ToString(descriptor.GetDataType())));
}

absl::Status GlSpatialTensor::CreateOnBuffer(const TensorDescriptor &descriptor,
                                             const GlBuffer &buffer) {
  if (descriptor.GetStorageType() != TensorStorageType::BUFFER) {
    return absl::InvalidArgumentError(
        absl::StrCat("Only a BUFFER tensor can lie in a given buffer, not a ",
                     StorageName(descriptor.GetStorageType()), " tensor"));
  }
  const uint64_t bytes = descriptor.GetMemorySizeInBytes();
  // The view covers offset 0 up to the tensor's bytes: a 1024-byte buffer for a 768-byte tensor
  // gives a 768-byte view. An invalid or smaller buffer is refused before the descriptor is kept.
  if (!buffer.is_valid() || buffer.bytes_size() < bytes) {
    return absl::InvalidArgumentError(
        absl::StrCat("Buffer of ", buffer.bytes_size(),
                     " bytes for a tensor of ", bytes, " bytes"));
  }
  descriptor_ = descriptor;
  descriptor_.SetData({});
  // The tensor's range exactly, so read-backs and bindings stop at its end.
  return buffer.MakeView(0, bytes, &buffer_);
}

absl::Status GlSpatialTensor::ToDescriptor(TensorDescriptor *out) const {
  // buffer_ is valid only for BUFFER and IMAGE_BUFFER tensors and for those made by
  // CreateOnBuffer. A TEXTURE_2D tensor has no buffer and cannot be read back.
  if (!buffer_.is_valid()) {
    return absl::UnimplementedError(absl::StrCat(
        "Reading back a ", StorageName(descriptor_.GetStorageType()),
        " tensor from GL"));
  }
  std::vector<uint8_t> data(buffer_.bytes_size());
  RETURN_IF_ERROR(buffer_.Read(absl::MakeSpan(data)));
  *out = descriptor_;
  out->SetData(std::move(data));
  return absl::OkStatus();
}

absl::Status GlSpatialTensor::GetGPUResources(
    const GPUObjectDescriptor *descriptor,
    GlResourcesWithValue *resources) const {
  const TensorStorageType storage = descriptor_.GetStorageType();
  // A BufferDescriptor asks for the raw store, and only BUFFER storage offers one.
  if (dynamic_cast<const BufferDescriptor *>(descriptor) != nullptr) {
    if (storage != TensorStorageType::BUFFER) {
      return absl::InvalidArgumentError(
          "Tensor can be used with BufferDescriptor only with "
          "TensorStorageType::BUFFER.");
    }
    resources->buffers.emplace_back("buffer", buffer_.MakeRef());
    return absl::OkStatus();
  }
  const auto *tensor_descriptor =
      dynamic_cast<const TensorDescriptor *>(descriptor);
  if (tensor_descriptor == nullptr) {
    return absl::InvalidArgumentError("Expected TensorDescriptor on input.");
  }
  // The descriptor's scalar resources come from this tensor's shape, not from the shape in the
  // passed descriptor.
  tensor_descriptor->GetGpuResources(descriptor_.GetBHWDCShape(),
                                     &resources->generic);
  switch (storage) {
    case TensorStorageType::BUFFER:
      resources->buffers.emplace_back("buffer", buffer_.MakeRef());
      break;
    case TensorStorageType::IMAGE_BUFFER:
      // Read-only access goes through the texel-buffer texture. Any other access binds the storage
      // buffer directly.
      if (tensor_descriptor->GetAccess() == AccessType::READ) {
        resources->textures.push_back(
            {"image_buffer",
             {GL_TEXTURE_BUFFER, texture_.id(), texture_.format()}});
      } else {
        resources->buffers.emplace_back("buffer", buffer_.MakeRef());
      }
      break;
    case TensorStorageType::TEXTURE_2D:
      // Sampled, or written as an image of the texture's format.
      resources->textures.push_back(
          {"image2d", {GL_TEXTURE_2D, texture_.id(), texture_.format()}});
      break;
    // Other storages get only the generic resources, and CreateFromDescriptor never makes them.
    default:
      break;
  }
  return absl::OkStatus();
}

}  // namespace gl
}  // namespace sorvane
