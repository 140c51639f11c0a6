/*
 * Describes how a tensor sits in GPU storage and checks it against device limits. GetStorageDims
 * turns a storage type, layout and BHWDC shape into buffer or image dimensions, on which
 * GetFullTensorRegion, GetMemorySizeInBytes and CanCreateTensorWithShape build;
 * UpdateToSupportedStorageType walks fallback storage types through the same check. Channels are
 * grouped into slices of four, and GetLinearIndex maps a batch, x, y, depth, slice and sub-channel
 * position into the flat host copy that UploadData fills and DownloadData reads back. Uploads and
 * downloads need a positive shape and a known storage type, and data_ is sized from the current
 * shape_.
 */
#include "sorvane/common/task/tensor_desc.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/types.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// An empty list, as UNKNOWN storage gives, yields 1; overflow wraps in unsigned arithmetic.
uint64_t Product(const std::vector<uint64_t> &dims) {
  uint64_t product = 1;
  for (uint64_t d : dims) product *= d;
  return product;
}

// Builds the shared "can not be created. Max ..." message used by the image width, height, depth
// and layer checks.
absl::Status LimitExceeded(absl::string_view what, uint64_t value,
                           absl::string_view max_what, uint64_t limit,
                           const std::string &context) {
  return absl::ResourceExhaustedError(absl::StrCat(
      what, value, " can not be created. ", max_what, limit, ". ", context));
}

// Zero or negative in any of the five dimensions makes the shape unusable for sizing, uploads and
// downloads.
bool IsPositive(const BHWDC &shape) {
  return shape.b > 0 && shape.h > 0 && shape.w > 0 && shape.d > 0 &&
         shape.c > 0;
}

}  // namespace

// Reading other's fields after handing it to the base move is fine, since the base constructor
// only takes the base subobject; the scalar fields are copied and only data_ is moved.
TensorDescriptor::TensorDescriptor(TensorDescriptor &&other) noexcept
    : GPUObjectDescriptor(std::move(other)),
      data_type_(other.data_type_),
      storage_type_(other.storage_type_),
      layout_(other.layout_),
      write_only_2d_texture_as_buffer_(other.write_only_2d_texture_as_buffer_),
      write_only_image_buffer_as_buffer_(
          other.write_only_image_buffer_as_buffer_),
      shape_(other.shape_),
      data_(std::move(other.data_)) {}

TensorDescriptor &TensorDescriptor::operator=(
    TensorDescriptor &&other) noexcept {
  // Without the guard a self-move of data_ could leave the contents empty.
  if (this != &other) {
    GPUObjectDescriptor::operator=(std::move(other));
    data_type_ = other.data_type_;
    storage_type_ = other.storage_type_;
    layout_ = other.layout_;
    write_only_2d_texture_as_buffer_ = other.write_only_2d_texture_as_buffer_;
    write_only_image_buffer_as_buffer_ =
        other.write_only_image_buffer_as_buffer_;
    shape_ = other.shape_;
    data_ = std::move(other.data_);
  }
  return *this;
}

// Copies neither data_ nor the GPUObjectDescriptor part, so desc keeps its own contents and base
// state.
void TensorDescriptor::CopyWithoutData(TensorDescriptor *desc) const {
  desc->data_type_ = data_type_;
  desc->storage_type_ = storage_type_;
  desc->layout_ = layout_;
  desc->write_only_2d_texture_as_buffer_ = write_only_2d_texture_as_buffer_;
  desc->write_only_image_buffer_as_buffer_ = write_only_image_buffer_as_buffer_;
  desc->shape_ = shape_;
}

bool TensorDescriptor::HasBatch() const {
  return layout_ == Layout::BHWC || layout_ == Layout::BHWDC;
}

bool TensorDescriptor::HasDepth() const {
  return layout_ == Layout::HWDC || layout_ == Layout::BHWDC;
}

// Height, width and channels exist in every layout; batch and depth only where HasBatch or
// HasDepth says so, and any other axis gives false.
bool TensorDescriptor::HasAxis(Axis axis) const {
  switch (axis) {
    case Axis::CHANNELS:
    case Axis::HEIGHT:
    case Axis::WIDTH:
      return true;
    case Axis::BATCH:
      return HasBatch();
    case Axis::DEPTH:
      return HasDepth();
    default:
      return false;
  }
}

std::vector<uint64_t> GetStorageDims(TensorStorageType storage_type,
                                     Layout layout, const BHWDC &shape) {
  const uint64_t b = shape.b, h = shape.h, w = shape.w, d = shape.d;
  // s is the slice count, channels rounded up to groups of four: c = 5 gives s = 2. Widening to
  // int64_t before adding 3 keeps a channel count near INT_MAX from overflowing.
  const uint64_t s = (static_cast<int64_t>(shape.c) + 3) / 4;
  // UNKNOWN storage has no dimensions, so the result is empty.
  if (storage_type == TensorStorageType::UNKNOWN) return {};
  const bool buffer = storage_type == TensorStorageType::BUFFER ||
                      storage_type == TensorStorageType::IMAGE_BUFFER;
  const bool volume = storage_type == TensorStorageType::TEXTURE_3D ||
                      storage_type == TensorStorageType::TEXTURE_ARRAY;
  // HW layout ignores channels: buffers flatten to w * h, images take w by h, with a depth of 1
  // for volume types.
  if (layout == Layout::HW) {
    if (buffer) return {w * h};
    if (volume) return {w, h, 1};
    return {w, h};
  }
  // LINEAR layout only counts slices: 10 channels give s = 3, laid out along the first dimension.
  if (layout == Layout::LINEAR) {
    if (buffer) return {s};
    if (volume) return {s, 1, 1};
    return {s, 1};
  }
  // Example BHWDC(2, 5, 7, 1, 10), s = 3: buffers get 3 * 7 * 2 * 5 * 1 = 210 elements, and
  // volumes get {14, 5, 3} with slices and depth along the third axis.
  if (buffer) return {s * w * b * h * d};
  if (volume) return {w * b, h, s * d};
  // A 2D texture stacks the slices vertically: the same shape gives {14, 15}.
  if (storage_type == TensorStorageType::TEXTURE_2D) return {w * b * d, h * s};
  // Remaining types, such as SINGLE_TEXTURE_2D, keep all channels in one element: {14, 5} for that
  // shape.
  return {w * b * d, h};
}

std::vector<uint64_t> TensorDescriptor::GetStorageDims() const {
  return sorvane::GetStorageDims(storage_type_, layout_, shape_);
}

// Returns the storage extent as three ints, padding missing dimensions with 1; LINEAR tensors on
// images use only the width, and UNKNOWN gives -1 everywhere.
Vec3<int> TensorDescriptor::GetFullTensorRegion() const {
  const std::vector<uint64_t> dims = GetStorageDims();
  const auto i = [&](size_t index) { return static_cast<int>(dims[index]); };
  switch (storage_type_) {
    case TensorStorageType::UNKNOWN:
      return Vec3<int>(-1, -1, -1);
    case TensorStorageType::BUFFER:
    case TensorStorageType::IMAGE_BUFFER:
      return Vec3<int>(i(0), 1, 1);
    case TensorStorageType::TEXTURE_2D:
    case TensorStorageType::SINGLE_TEXTURE_2D:
      if (layout_ == Layout::LINEAR) return Vec3<int>(i(0), 1, 1);
      return Vec3<int>(i(0), i(1), 1);
    case TensorStorageType::TEXTURE_3D:
    case TensorStorageType::TEXTURE_ARRAY:
      if (layout_ == Layout::LINEAR) return Vec3<int>(i(0), 1, 1);
      if (layout_ == Layout::HW) return Vec3<int>(i(0), i(1), 1);
      return Vec3<int>(i(0), i(1), i(2));
  }
  // Reached only for a storage type value outside the enumerators handled above.
  return Vec3<int>(-1, -1, -1);
}

// SINGLE_TEXTURE_2D packs all c channels into one element; every other type holds four values per
// element, padding the last slice.
int TensorDescriptor::GetElementSize() const {
  return storage_type_ == TensorStorageType::SINGLE_TEXTURE_2D ? shape_.c : 4;
}

// Elements times values per element times type size; for BUFFER with BHWDC(1, 2, 3, 1, 5), s = 2,
// so 2 * 3 * 1 * 2 * 1 = 12 elements of four values each.
uint64_t TensorDescriptor::GetMemorySizeInBytes() const {
  return Product(GetStorageDims()) * static_cast<uint64_t>(GetElementSize()) *
         SizeOf(data_type_);
}

// Counts bytes for the given shape rather than shape_ and ignores layout: per position it takes c
// rounded up to a multiple of four (c = 5 gives 8), or exactly c for SINGLE_TEXTURE_2D, times b *
// w * h * d and the type size. The product is formed in int64_t because c is int64_t.
uint64_t TensorDescriptor::GetSizeInBytesForShape(const BHWDC &shape) const {
  const int64_t c = storage_type_ == TensorStorageType::SINGLE_TEXTURE_2D
                        ? shape.c
                        : (static_cast<int64_t>(shape.c) + 3) / 4 * 4;
  return static_cast<uint64_t>(c * shape.b * shape.w * shape.h * shape.d) *
         SizeOf(data_type_);
}

// Gives the index, in values, of one channel within the flat host copy, following the storage
// order of each type; S is Slices(shape).
int64_t TensorDescriptor::GetLinearIndex(const BHWDC &shape, int b, int x,
                                         int y, int d, int s, int sub_c) const {
  const int64_t B = shape.b, H = shape.h, W = shape.w, D = shape.d, C = shape.c,
                S = Slices(shape);
  switch (storage_type_) {
    case TensorStorageType::UNKNOWN:
      return -1;
    case TensorStorageType::TEXTURE_2D:
      // Rows are y * S + s, matching the h * s height from GetStorageDims; within a row x varies
      // slowest, then b, then d, then the four sub-channels.
      return ((((y * S + s) * W + x) * B + b) * D + d) * 4 + sub_c;
    case TensorStorageType::SINGLE_TEXTURE_2D:
      // All C channels of a position are adjacent, so sub_c runs over the whole channel count and
      // s is not used.
      return (((y * W + x) * B + b) * D + d) * C + sub_c;
    default:
      // Slice-major order: with S = 2, H = 2, W = 3, B = 1, position d = 0, s = 1, y = 0, x = 2, b
      // = 0, sub_c = 1 gives ((((0 * 2 + 1) * 2 + 0) * 3 + 2) * 1 + 0) * 4 + 1 = 33.
      return ((((d * S + s) * H + y) * W + x) * B + b) * 4 + sub_c;
  }
}

// Lists the names a kernel reads for this tensor: five ints, batch and depth when the layout has
// them, and one memory object chosen by storage type. A write-only image buffer or 2D texture is
// bound as a plain buffer when its flag is set, and the texture case then also needs
// aligned_texture_width.
GPUResources TensorDescriptor::GetGPUResources(const GpuInfo &) const {
  GPUResources resources;
  resources.ints = {"slice_stride", "width", "height", "slices", "channels"};
  if (HasBatch()) resources.ints.push_back("batch");
  if (HasDepth()) resources.ints.push_back("depth");
  GPUBufferDescriptor buffer;
  buffer.data_type = data_type_;
  buffer.access_type = access_type_;
  buffer.element_size = 4;
  const bool write = access_type_ == AccessType::WRITE;
  switch (storage_type_) {
    case TensorStorageType::BUFFER:
      resources.buffers.emplace_back("buffer", buffer);
      break;
    case TensorStorageType::IMAGE_BUFFER:
      if (write && write_only_image_buffer_as_buffer_) {
        resources.buffers.emplace_back("buffer", buffer);
      } else {
        resources.image_buffers.emplace_back(
            "image_buffer", GPUImageBufferDescriptor{data_type_, access_type_});
      }
      break;
    case TensorStorageType::TEXTURE_2D:
    case TensorStorageType::SINGLE_TEXTURE_2D:
      if (write && write_only_2d_texture_as_buffer_) {
        resources.ints.push_back("aligned_texture_width");
        resources.buffers.emplace_back("buffer", buffer);
      } else {
        GPUImage2DDescriptor image;
        image.data_type = data_type_;
        image.access_type = access_type_;
        resources.images2d.emplace_back("image2d", image);
      }
      break;
    case TensorStorageType::TEXTURE_3D:
      resources.images3d.emplace_back(
          "image3d", GPUImage3DDescriptor{data_type_, access_type_});
      break;
    case TensorStorageType::TEXTURE_ARRAY:
      resources.image2d_arrays.emplace_back(
          "image2d_array", GPUImage2DArrayDescriptor{data_type_, access_type_});
      break;
    // UNKNOWN storage gets only the int names and no memory object.
    case TensorStorageType::UNKNOWN:
      break;
  }
  return resources;
}

// Supplies the values for the int names of GetGPUResources under the same batch and depth
// conditions; aligned_texture_width is not set here.
void TensorDescriptor::GetGpuResources(
    const BHWDC &shape, GenericGPUResourcesWithValue *resources) const {
  // One slice spans h * w elements, times b when the layout has batch, matching the slice step of
  // GetLinearIndex: h = 5, w = 7, b = 2 gives 70.
  const int slice_stride =
      HasBatch() ? shape.h * shape.w * shape.b : shape.h * shape.w;
  resources->AddInt("slice_stride", slice_stride);
  resources->AddInt("width", shape.w);
  resources->AddInt("height", shape.h);
  resources->AddInt("slices", Slices(shape));
  resources->AddInt("channels", shape.c);
  if (HasBatch()) resources->AddInt("batch", shape.b);
  if (HasDepth()) resources->AddInt("depth", shape.d);
}

// Checks in order a positive shape, total bytes against the allocation limit, then the limits of
// the storage type, returning the first failure; size messages end with the shape and data type.
absl::Status TensorDescriptor::CanCreateTensorWithShape(
    const GpuInfo &gpu_info, const BHWDC &shape) const {
  const std::string context =
      absl::StrCat("Shape - ", ToString(shape.ToShape()), ", data type - ",
                   ToString(data_type_), ".");
  // Sizes of non-positive dimensions wrap around in the unsigned arithmetic
  // below; such a shape never describes a tensor.
  if (!IsPositive(shape)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Every dimension must be positive. ", context));
  }
  // The dimensions come from the given shape, not shape_, so a descriptor can be tested against
  // shapes it does not yet hold.
  const std::vector<uint64_t> dims =
      sorvane::GetStorageDims(storage_type_, layout_, shape);
  // This byte count uses channels rounded up to four, except for SINGLE_TEXTURE_2D, for buffers
  // and images alike.
  const uint64_t size = GetSizeInBytesForShape(shape);
  if (size > gpu_info.GetMaxMemoryAllocationSize()) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "Requested allocation size - ", size,
        " bytes. Max allocation size for this GPU - ",
        gpu_info.GetMaxMemoryAllocationSize(), " bytes. ", context));
  }
  // Shared by BUFFER and IMAGE_BUFFER; on GLSL devices buffers of the listed small integer and
  // bool types are refused whatever their size.
  const auto check_buffer = [&]() -> absl::Status {
    if (size > gpu_info.GetMaxBufferSize()) {
      return absl::ResourceExhaustedError(absl::StrCat(
          "Buffer with size - ", size,
          " bytes can not be created. Max buffer size for this GPU - ",
          gpu_info.GetMaxBufferSize(), " bytes. ", context));
    }
    if (gpu_info.IsGlsl()) {
      switch (data_type_) {
        case DataType::UINT8:
        case DataType::INT8:
        case DataType::UINT16:
        case DataType::INT16:
        case DataType::BOOL:
          return absl::UnavailableError(
              "Buffer with this type unsupported on current device.");
        default:
          break;
      }
    }
    return absl::OkStatus();
  };
  // Shared by TEXTURE_2D and SINGLE_TEXTURE_2D: BHWDC(2, 5, 7, 1, 10) as TEXTURE_2D has dims {14,
  // 15}, compared with the width and height limits.
  const auto check_2d = [&]() -> absl::Status {
    if (dims[0] > gpu_info.GetMaxImage2DWidth()) {
      return LimitExceeded("Image2D with width - ", dims[0],
                           "Max Image2D width for this GPU - ",
                           gpu_info.GetMaxImage2DWidth(), context);
    }
    if (dims[1] > gpu_info.GetMaxImage2DHeight()) {
      return LimitExceeded("Image2D with height - ", dims[1],
                           "Max Image2D height for this GPU - ",
                           gpu_info.GetMaxImage2DHeight(), context);
    }
    return absl::OkStatus();
  };
  const int slices = Slices(shape);
  switch (storage_type_) {
    case TensorStorageType::BUFFER:
      return check_buffer();
    // An image buffer needs device support and a width within the image buffer limit, and then
    // also passes the buffer checks.
    case TensorStorageType::IMAGE_BUFFER:
      if (!gpu_info.SupportsImageBuffer()) {
        return absl::UnavailableError(
            "TensorStorageType::IMAGE_BUFFER unsupported on current device.");
      }
      if (dims[0] > gpu_info.GetMaxImageBufferWidth()) {
        return LimitExceeded("Image buffer with width - ", dims[0],
                             "Max image buffer width for this GPU - ",
                             gpu_info.GetMaxImageBufferWidth(), context);
      }
      return check_buffer();
    case TensorStorageType::TEXTURE_2D:
      return check_2d();
    case TensorStorageType::TEXTURE_3D:
      // Old OpenCL versions cannot create a 3D image of depth 1, so a single-slice tensor is
      // refused here.
      if (gpu_info.IsApiOpenCl() && gpu_info.opencl_info.cl_version <= 1 &&
          slices == 1) {
        return absl::InternalError(
            "clCreateImage3D (that used in CL 1.0/1.1) can not create image "
            "with depth = 1 by the OpenCL standard.");
      }
      if (dims[0] > gpu_info.GetMaxImage3DWidth()) {
        return LimitExceeded("Image3D with width - ", dims[0],
                             "Max Image3D width for this GPU - ",
                             gpu_info.GetMaxImage3DWidth(), context);
      }
      if (dims[1] > gpu_info.GetMaxImage3DHeight()) {
        return LimitExceeded("Image3D with height - ", dims[1],
                             "Max Image3D height for this GPU - ",
                             gpu_info.GetMaxImage3DHeight(), context);
      }
      if (dims[2] > gpu_info.GetMaxImage3DDepth()) {
        return LimitExceeded("Image3D with depth - ", dims[2],
                             "Max Image3D depth for this GPU - ",
                             gpu_info.GetMaxImage3DDepth(), context);
      }
      return absl::OkStatus();
    case TensorStorageType::TEXTURE_ARRAY:
      // A one-layer 2D array is refused on OpenCL Adreno devices that report no support for it.
      if (slices == 1 && gpu_info.IsApiOpenCl() && gpu_info.IsAdreno() &&
          !gpu_info.adreno_info.supports_one_layer_image2d_array) {
        return absl::InternalError(
            "Image2DArray with layer = 1 works incorrect on some Adreno in "
            "OpenCL. Can not be created.");
      }
      if (dims[0] > gpu_info.GetMaxImage2DWidth()) {
        return LimitExceeded("Image2DArray with width - ", dims[0],
                             "Max Image2DArray width for this GPU - ",
                             gpu_info.GetMaxImage2DWidth(), context);
      }
      if (dims[1] > gpu_info.GetMaxImage2DHeight()) {
        return LimitExceeded("Image2DArray with height - ", dims[1],
                             "Max Image2DArray height for this GPU - ",
                             gpu_info.GetMaxImage2DHeight(), context);
      }
      if (dims[2] > gpu_info.GetMaxImage2DArrayLayers()) {
        return LimitExceeded("Image2DArray with layers - ", dims[2],
                             "Max Image2DArray layers for this GPU - ",
                             gpu_info.GetMaxImage2DArrayLayers(), context);
      }
      return absl::OkStatus();
    case TensorStorageType::SINGLE_TEXTURE_2D:
      // One texel holds at most four channels, so a wider single texture cannot exist.
      if (shape.c > 4) {
        return absl::ResourceExhaustedError(absl::StrCat(
            "Image2D with channels - ", shape.c, " can not be created."));
      }
      if (!gpu_info.SupportsFloatImage2D(data_type_, shape.c)) {
        return absl::ResourceExhaustedError(
            "Image2D doesn't support this pixel layout.");
      }
      return check_2d();
    case TensorStorageType::UNKNOWN:
      break;
  }
  return absl::UnimplementedError(
      "Can not create resources for unknown storage type.");
}

// Treats the BHWC shape as BHWDC with depth 1.
absl::Status TensorDescriptor::CanCreateTensorWithShape(
    const GpuInfo &gpu_info, const BHWC &shape) const {
  return CanCreateTensorWithShape(gpu_info,
                                  BHWDC(shape.b, shape.h, shape.w, 1, shape.c));
}

// Keeps the current storage type if it fits. Otherwise, off Metal, it tries IMAGE_BUFFER when
// supported and, on GLSL, TEXTURE_2D then TEXTURE_ARRAY; it ends at BUFFER, whose check result is
// returned. storage_type_ changes even when every try fails, leaving BUFFER.
absl::Status TensorDescriptor::UpdateToSupportedStorageType(
    const GpuInfo &gpu_info, const BHWDC &shape) {
  if (CanCreateTensorWithShape(gpu_info, shape).ok()) return absl::OkStatus();
  if (!gpu_info.IsApiMetal()) {
    // Set before the support test so the following check sees an image buffer; without support the
    // type is overwritten further on.
    storage_type_ = TensorStorageType::IMAGE_BUFFER;
    if (gpu_info.SupportsImageBuffer() &&
        CanCreateTensorWithShape(gpu_info, shape).ok()) {
      return absl::OkStatus();
    }
    if (gpu_info.IsGlsl()) {
      for (TensorStorageType type :
           {TensorStorageType::TEXTURE_2D, TensorStorageType::TEXTURE_ARRAY}) {
        storage_type_ = type;
        if (CanCreateTensorWithShape(gpu_info, shape).ok()) {
          return absl::OkStatus();
        }
      }
    }
  }
  storage_type_ = TensorStorageType::BUFFER;
  return CanCreateTensorWithShape(gpu_info, shape);
}

absl::Status TensorDescriptor::UpdateToSupportedStorageType(
    const GpuInfo &gpu_info, const BHWC &shape) {
  return UpdateToSupportedStorageType(
      gpu_info, BHWDC(shape.b, shape.h, shape.w, 1, shape.c));
}

// Fills data_ from values given in B, H, W, D, C order with channels fastest, placing each into
// its GetLinearIndex slot and converting with T(value). T is the stored type.
template <typename T, typename V>
void TensorDescriptor::UploadValues(absl::Span<const V> values) {
  // Zeroing first keeps padding channels at 0: with c = 5 each position holds 8 values, three of
  // them padding.
  data_.assign(GetSizeInBytesForShape(shape_), 0);
  T *out = reinterpret_cast<T *>(data_.data());
  const int c = shape_.c;
  if (layout_ == Layout::LINEAR) {
    // Channels stay in order; the padding of the last element stays zero.
    for (int k = 0; k < c; ++k) out[k] = T(values[k]);
    return;
  }
  // Four values per element, or all c for SINGLE_TEXTURE_2D.
  const int element = GetElementSize();
  for (int b = 0; b < shape_.b; ++b) {
    for (int s = 0; s < Slices(shape_); ++s) {
      for (int y = 0; y < shape_.h; ++y) {
        for (int x = 0; x < shape_.w; ++x) {
          for (int d = 0; d < shape_.d; ++d) {
            // The bound on 4 * s + i stops at the real channel count: with c = 5, slice 1 copies
            // only i = 0.
            for (int i = 0; i < element && 4 * s + i < c; ++i) {
              const int k = 4 * s + i;
              // Position in the input: shape (1, 2, 3, 1, 5) at b = 0, y = 1, x = 2, d = 0, k = 4
              // gives ((0 * 2 + 1) * 3 + 2) * 1 + 0 = 5, then 5 * 5 + 4 = 29.
              const int64_t source =
                  ((((static_cast<int64_t>(b) * shape_.h + y) * shape_.w + x) *
                        shape_.d +
                    d) *
                   c) +
                  k;
              out[GetLinearIndex(shape_, b, x, y, d, s, i)] = T(values[source]);
            }
          }
        }
      }
    }
  }
}

// Refuses a non-positive shape, UNKNOWN storage, or fewer values than needed: c for LINEAR,
// shape_.DimensionsProduct() otherwise.
absl::Status TensorDescriptor::CheckUpload(size_t values) const {
  if (!IsPositive(shape_)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Can not upload to a tensor of shape ", ToString(shape_.ToShape())));
  }
  if (storage_type_ == TensorStorageType::UNKNOWN) {
    return absl::InvalidArgumentError(
        "Can not upload to a tensor of unknown storage type");
  }
  const uint64_t count = static_cast<uint64_t>(shape_.DimensionsProduct());
  const uint64_t needed =
      layout_ == Layout::LINEAR ? static_cast<uint64_t>(shape_.c) : count;
  if (values < needed) {
    return absl::InvalidArgumentError(
        absl::StrCat("Upload needs ", needed, " values, got ", values));
  }
  return absl::OkStatus();
}

// Float values go to FLOAT32 tensors as is and to FLOAT16 tensors as half; other data types are
// refused before data_ is touched.
absl::Status TensorDescriptor::UploadData(absl::Span<const float> values) {
  RETURN_IF_ERROR(CheckUpload(values.size()));
  switch (data_type_) {
    case DataType::FLOAT32:
      UploadValues<float>(values);
      return absl::OkStatus();
    case DataType::FLOAT16:
      UploadValues<half>(values);
      return absl::OkStatus();
    default:
      return absl::InvalidArgumentError(
          absl::StrCat("Float values can not be uploaded to a tensor of ",
                       ToString(data_type_)));
  }
}

// The tensor's data type must equal type, with no conversion between types; value_name only
// appears in the error message.
template <typename T, typename V>
absl::Status TensorDescriptor::UploadTyped(DataType type,
                                           absl::string_view value_name,
                                           absl::Span<const V> values) {
  if (data_type_ != type) {
    return absl::InvalidArgumentError(
        absl::StrCat(value_name, " values can not be uploaded to a tensor of ",
                     ToString(data_type_)));
  }
  RETURN_IF_ERROR(CheckUpload(values.size()));
  UploadValues<T>(values);
  return absl::OkStatus();
}

absl::Status TensorDescriptor::UploadData(absl::Span<const int32_t> values) {
  return UploadTyped<int32_t>(DataType::INT32, "int32", values);
}

absl::Status TensorDescriptor::UploadData(absl::Span<const bool> values) {
  // One byte per value, 1 for true, as the kernels' bool storage reads it.
  return UploadTyped<uint8_t>(DataType::BOOL, "bool", values);
}

// Adopts the tensor's h, w and c with batch and depth 1 and restores the old shape when the upload
// fails; every failure occurs before data_ is written, so a failed call leaves the descriptor
// unchanged.
absl::Status TensorDescriptor::UploadData(
    const Tensor<HWC, DataType::FLOAT32> &tensor) {
  const BHWDC previous = shape_;
  shape_ = BHWDC(1, tensor.shape.h, tensor.shape.w, 1, tensor.shape.c);
  absl::Status status = UploadData(tensor.data);
  if (!status.ok()) shape_ = previous;
  return status;
}

// Reverses UploadValues for float types: reads each channel from its GetLinearIndex slot and
// writes values in B, H, W, D, C order, dropping the padding channels.
absl::Status TensorDescriptor::DownloadData(absl::Span<float> values) const {
  if (!IsPositive(shape_) || storage_type_ == TensorStorageType::UNKNOWN) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Can not download a tensor of shape ", ToString(shape_.ToShape())));
  }
  if (data_type_ != DataType::FLOAT32 && data_type_ != DataType::FLOAT16) {
    return absl::InvalidArgumentError(absl::StrCat(
        "A tensor of ", ToString(data_type_), " can not be read as floats"));
  }
  // Contents sized for a different shape would make the index reads below go past data_.
  if (data_.size() != GetSizeInBytesForShape(shape_)) {
    return absl::FailedPreconditionError(
        "The tensor's contents do not match its shape");
  }
  const uint64_t needed = layout_ == Layout::LINEAR
                              ? static_cast<uint64_t>(shape_.c)
                              : shape_.DimensionsProduct();
  if (values.size() < needed) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Download needs room for ", needed, " values, got ", values.size()));
  }
  // FLOAT32 values take four bytes each and are copied out; FLOAT16 values take two and are
  // widened with half::BitsToFloat.
  const auto read = [&](int64_t index) -> float {
    if (data_type_ == DataType::FLOAT32) {
      float value;
      std::memcpy(&value, data_.data() + index * 4, 4);
      return value;
    }
    uint16_t bits;
    std::memcpy(&bits, data_.data() + index * 2, 2);
    return half::BitsToFloat(bits);
  };
  const int c = shape_.c;
  if (layout_ == Layout::LINEAR) {
    for (int k = 0; k < c; ++k) values[k] = read(k);
    return absl::OkStatus();
  }
  int64_t target = 0;
  for (int b = 0; b < shape_.b; ++b) {
    for (int y = 0; y < shape_.h; ++y) {
      for (int x = 0; x < shape_.w; ++x) {
        for (int d = 0; d < shape_.d; ++d) {
          for (int k = 0; k < c; ++k) {
            // k / 4 and k % 4 give slice and sub-channel: k = 6 reads slice 1, sub-channel 2.
            values[target++] =
                read(GetLinearIndex(shape_, b, x, y, d, k / 4, k % 4));
          }
        }
      }
    }
  }
  return absl::OkStatus();
}

// Picks the preferred storage for a LINEAR tensor of shape.v channels: BUFFER on WebGPU,
// TEXTURE_2D on Apple family kApple2 or lower, BUFFER without image support or on Mali, other
// Apple and AMD, else TEXTURE_2D. If that fails the capacity check, OpenCL Adreno tries
// IMAGE_BUFFER; the final BUFFER is returned without a check.
TensorStorageType GetStorageTypeForLinearTensor(const GpuInfo &gpu_info,
                                                DataType data_type,
                                                const Linear &shape) {
  TensorStorageType first = TensorStorageType::TEXTURE_2D;
  if (gpu_info.IsApiWebGpu()) {
    first = TensorStorageType::BUFFER;
  } else if (gpu_info.IsApple() &&
             gpu_info.apple_info.IsFamilyOrLower(AppleInfo::Family::kApple2)) {
    first = TensorStorageType::TEXTURE_2D;
  } else if (!gpu_info.SupportsImages() || gpu_info.IsMali() ||
             gpu_info.IsApple() || gpu_info.IsAMD()) {
    first = TensorStorageType::BUFFER;
  }
  const BHWDC shape5(1, 1, 1, 1, shape.v);
  if (TensorDescriptor(data_type, first, Layout::LINEAR)
          .CanCreateTensorWithShape(gpu_info, shape5)
          .ok()) {
    return first;
  }
  if (gpu_info.IsAdreno() && gpu_info.IsApiOpenCl() &&
      TensorDescriptor(data_type, TensorStorageType::IMAGE_BUFFER,
                       Layout::LINEAR)
          .CanCreateTensorWithShape(gpu_info, shape5)
          .ok()) {
    return TensorStorageType::IMAGE_BUFFER;
  }
  return TensorStorageType::BUFFER;
}

TensorDescriptor CreateConstantLinearTensorDescriptor(
    DataType data_type, TensorStorageType storage_type,
    const Tensor<Linear, DataType::FLOAT32> &tensor) {
  // The channel count is the number of values, so ten floats give one LINEAR tensor of c = 10,
  // stored in three slices of four.
  TensorDescriptor desc(data_type, storage_type, Layout::LINEAR);
  desc.SetBHWDCShape(BHWDC(1, 1, 1, 1, static_cast<int>(tensor.data.size())));
  // An empty vector or a data type without float contents leaves no data;
  // the capacity check of the caller reports the shape.
  desc.UploadData(tensor.data).IgnoreError();
  return desc;
}

TensorDescriptor CreateConstantLinearTensorDescriptor(
    const GpuInfo &gpu_info, DataType data_type,
    const Tensor<Linear, DataType::FLOAT32> &tensor) {
  // Same as the overload above, with the storage type chosen for this device and value count.
  return CreateConstantLinearTensorDescriptor(
      data_type,
      GetStorageTypeForLinearTensor(
          gpu_info, data_type, Linear(static_cast<int>(tensor.data.size()))),
      tensor);
}

// Copies width * height texels of four values each straight from data with no conversion or
// reordering, so data must hold width * height * 4 * SizeOf(data_type) bytes in storage order. A
// zero or negative size leaves data_ empty while the shape is still set.
TensorDescriptor CreateConstantHWVec4TensorDescriptor(
    DataType data_type, TensorStorageType storage_type, int width, int height,
    const uint8_t *data) {
  TensorDescriptor desc(data_type, storage_type, Layout::HW);
  desc.shape_ = BHWDC(1, height, width, 1, 4);
  if (width > 0 && height > 0) {
    const size_t bytes =
        static_cast<size_t>(width) * height * 4 * SizeOf(data_type);
    desc.data_.assign(data, data + bytes);
  }
  return desc;
}

}  // namespace sorvane
