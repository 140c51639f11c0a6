#ifndef SORVANE_COMMON_TASK_TENSOR_DESC_H_
#define SORVANE_COMMON_TASK_TENSOR_DESC_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_object_desc.h"
#include "sorvane/common/tensor.h"
#include "sorvane/common/types.h"

namespace sorvane {

// The GPU object that stores a tensor. The values are serialized.
enum class TensorStorageType : int32_t {
  UNKNOWN = 0,
  // Storage buffer of 4-component elements.
  BUFFER = 1,
  // One-dimensional texel buffer of 4-component texels.
  IMAGE_BUFFER = 2,
  // 2D image; slices stacked along the image height.
  TEXTURE_2D = 3,
  // 3D image; slices (times depth) along the image depth.
  TEXTURE_3D = 4,
  // 2D image array; slices (times depth) as layers.
  TEXTURE_ARRAY = 5,
  // 2D image holding all (at most 4) channels of a position in one texel.
  SINGLE_TEXTURE_2D = 6,
};

// Integer values of a tensor's resources, appended in the order its
// GetGpuResources names them. The backend reads them when it binds a tensor.
struct GenericGPUResourcesWithValue {
  void AddInt(const std::string &name, int value) {
    ints.emplace_back(name, value);
  }
  void AddUint(const std::string &name, uint32_t value) {
    uints.emplace_back(name, value);
  }
  void AddFloat(const std::string &name, float value) {
    floats.emplace_back(name, value);
  }

  std::vector<std::pair<std::string, int>> ints;
  std::vector<std::pair<std::string, uint32_t>> uints;
  std::vector<std::pair<std::string, float>> floats;
};

// One tensor as GPU kernels see it: element type, storage object, logical
// layout, five-dimensional shape and, for constants, the contents in storage
// order. Kernel text reaches it through selectors ("Read", "Write", ...) that
// this descriptor expands into code for the target interface; the code names
// its resources ("width", "buffer", ...) bare, and the kernel assembly
// qualifies them with the argument name. A value; used by one thread at a
// time.
class TensorDescriptor : public GPUObjectDescriptor {
 public:
  TensorDescriptor() = default;
  TensorDescriptor(DataType data_type, TensorStorageType storage_type,
                   Layout layout)
      : data_type_(data_type), storage_type_(storage_type), layout_(layout) {}
  TensorDescriptor(const TensorDescriptor &) = default;
  TensorDescriptor &operator=(const TensorDescriptor &) = default;
  TensorDescriptor(TensorDescriptor &&other) noexcept;
  TensorDescriptor &operator=(TensorDescriptor &&other) noexcept;
  ~TensorDescriptor() override = default;

  // Copies everything but the contents, the state variables and the access
  // type into `desc`.
  void CopyWithoutData(TensorDescriptor *desc) const;

  absl::Status PerformConstExpr(const GpuInfo &gpu_info,
                                const std::string &const_expr,
                                std::string *result) const override;
  absl::Status PerformSelector(const GpuInfo &gpu_info,
                               const std::string &selector,
                               const std::vector<std::string> &args,
                               const std::vector<std::string> &template_args,
                               std::string *result) const override;
  GPUResources GetGPUResources(const GpuInfo &gpu_info) const override;
  // The bytes of the CPU contents, not of the GPU object.
  uint64_t GetSizeInBytes() const override { return data_.size(); }

  // The value written by a "Write" call and its coordinates, each in
  // parentheses; "()" for an axis the layout lacks.
  absl::Status GetLinkingContextFromWriteSelector(
      const std::vector<std::string> &args, std::string *value_name,
      std::string *x_coord, std::string *y_coord, std::string *z_coord,
      std::string *s_coord, std::string *b_coord) const;

  std::vector<uint64_t> GetStorageDims() const;
  // The storage extent in x, y, z; (-1, -1, -1) for UNKNOWN storage.
  Vec3<int> GetFullTensorRegion() const;
  uint64_t GetMemorySizeInBytes() const;
  // Components per stored element: the channels for SINGLE_TEXTURE_2D, else
  // 4.
  int GetElementSize() const;
  uint64_t GetSizeInBytesForShape(const BHWDC &shape) const;
  // Index of one component in the contents, in elements; -1 for UNKNOWN
  // storage.
  int64_t GetLinearIndex(const BHWDC &shape, int b, int x, int y, int d, int s,
                         int sub_c) const;
  bool HasAxis(Axis axis) const;
  // Appends the values of the names GetGPUResources gives, for `shape`
  // ("aligned_texture_width" is the binding backend's).
  void GetGpuResources(const BHWDC &shape,
                       GenericGPUResourcesWithValue *resources) const;

  // Whether the GPU can hold a tensor of `shape` in this storage type; the
  // failure says which limit is exceeded.
  absl::Status CanCreateTensorWithShape(const GpuInfo &gpu_info,
                                        const BHWDC &shape) const;
  absl::Status CanCreateTensorWithShape(const GpuInfo &gpu_info,
                                        const BHWC &shape) const;
  // Keeps the storage type if the tensor fits, else tries the others the
  // interface offers and ends with BUFFER, whose check it returns.
  absl::Status UpdateToSupportedStorageType(const GpuInfo &gpu_info,
                                            const BHWDC &shape);
  absl::Status UpdateToSupportedStorageType(const GpuInfo &gpu_info,
                                            const BHWC &shape);

  // Sets the shape to (1, h, w, 1, c) and uploads the values.
  absl::Status UploadData(const Tensor<HWC, DataType::FLOAT32> &tensor);
  // `values` in BHWDC order (the channels for LINEAR), at least
  // b*h*w*d*c of them. Only float32 and float16 tensors of positive shape
  // take float values; the contents stay untouched on failure.
  absl::Status UploadData(absl::Span<const float> values);
  // Integer contents for an int32 tensor (gather indices, one-hot) and
  // bool contents (one byte each) for a bool tensor (select); any other
  // pair of value type and data type is refused.
  absl::Status UploadData(absl::Span<const int32_t> values);
  absl::Status UploadData(absl::Span<const bool> values);
  // Writes b*h*w*d*c values in BHWDC order into `values`.
  absl::Status DownloadData(absl::Span<float> values) const;

  // Whether a kernel may read outside the tensor and get a defined value;
  // only OpenCL images read through a zero-border sampler may. Elsewhere
  // kernels clamp their coordinates.
  bool CanReadOutOfBorder(Axis axis, const GpuInfo &gpu_info) const;
  bool SupportsZeroClamp(Axis axis, const GpuInfo &gpu_info) const;
  bool IsLinear() const;
  bool ReturnsZeroForNegOneRead(const GpuInfo &gpu_info) const;

  DataType GetDataType() const { return data_type_; }
  void SetDataType(DataType data_type) { data_type_ = data_type; }
  TensorStorageType GetStorageType() const { return storage_type_; }
  void SetStorageType(TensorStorageType type) { storage_type_ = type; }
  Layout GetLayout() const { return layout_; }
  const BHWDC &GetBHWDCShape() const { return shape_; }
  void SetBHWDCShape(const BHWDC &shape) { shape_ = shape; }
  void SetBHWCShape(const BHWC &shape) {
    shape_ = BHWDC(shape.b, shape.h, shape.w, 1, shape.c);
  }
  const std::vector<uint8_t> &GetData() const { return data_; }
  void SetData(std::vector<uint8_t> data) { data_ = std::move(data); }

  bool write_only_2d_texture_as_buffer() const {
    return write_only_2d_texture_as_buffer_;
  }
  void set_write_only_2d_texture_as_buffer(bool value) {
    write_only_2d_texture_as_buffer_ = value;
  }
  bool write_only_image_buffer_as_buffer() const {
    return write_only_image_buffer_as_buffer_;
  }
  void set_write_only_image_buffer_as_buffer(bool value) {
    write_only_image_buffer_as_buffer_ = value;
  }

 private:
  friend TensorDescriptor CreateConstantHWVec4TensorDescriptor(
      DataType data_type, TensorStorageType storage_type, int width, int height,
      const uint8_t *data);

  struct Coords {
    std::string x, y, z, s, b;
  };
  bool HasBatch() const;
  bool HasDepth() const;
  int Slices(const BHWDC &shape) const { return (shape.c + 3) / 4; }

  // Selectors (tensor_desc_selectors.cc).
  absl::Status PerformReadSelector(
      const GpuInfo &gpu_info, const std::vector<std::string> &args,
      const std::vector<std::string> &template_args, std::string *result) const;
  absl::Status PerformReadNearestSelector(const GpuInfo &gpu_info,
                                          const std::vector<std::string> &args,
                                          std::string *result) const;
  absl::Status PerformReadBilinearSelector(const GpuInfo &gpu_info,
                                           const std::vector<std::string> &args,
                                           std::string *result) const;
  absl::Status PerformReadPerChannelSelector(
      const GpuInfo &gpu_info, const std::vector<std::string> &args,
      const std::vector<std::string> &template_args, std::string *result) const;
  absl::Status PerformWriteSelector(const GpuInfo &gpu_info,
                                    const std::vector<std::string> &args,
                                    std::string *result) const;
  absl::Status PerformWriteLinearSelector(const GpuInfo &gpu_info,
                                          const std::vector<std::string> &args,
                                          std::string *result) const;
  absl::Status PerformWrite2DSelector(const GpuInfo &gpu_info,
                                      const std::vector<std::string> &args,
                                      std::string *result) const;
  absl::Status PerformGetAddressSelector(const std::vector<std::string> &args,
                                         std::string *result) const;
  absl::Status PerformGetHandleSelector(const std::vector<std::string> &args,
                                        std::string *result) const;

  bool ParseCoordsFromArgs(const std::vector<std::string> &args, int offset,
                           Coords *coords) const;
  std::vector<std::string> GetPhysicalCoords(const Coords &coords) const;
  std::string Read(const GpuInfo &gpu_info, DataType read_as_type,
                   const std::vector<std::string> &coords) const;
  std::string Write(const GpuInfo &gpu_info, const std::string &value,
                    const std::vector<std::string> &coords) const;
  std::string GetGlobalAddressNoDeclaration(
      const std::vector<std::string> &coords) const;
  template <typename T, typename V>
  void UploadValues(absl::Span<const V> values);
  // The checks every upload of `values.size()` values makes first.
  absl::Status CheckUpload(size_t values) const;
  // Uploads `values` stored as T into a tensor of data type `type` only.
  template <typename T, typename V>
  absl::Status UploadTyped(DataType type, absl::string_view value_name,
                           absl::Span<const V> values);

  DataType data_type_ = DataType::UNKNOWN;
  TensorStorageType storage_type_ = TensorStorageType::UNKNOWN;
  Layout layout_ = Layout::UNKNOWN;
  bool write_only_2d_texture_as_buffer_ = false;
  bool write_only_image_buffer_as_buffer_ = true;
  BHWDC shape_;
  std::vector<uint8_t> data_;
};

std::vector<uint64_t> GetStorageDims(TensorStorageType storage_type,
                                     Layout layout, const BHWDC &shape);

// The storage for a constant vector of `shape.v` channels.
TensorStorageType GetStorageTypeForLinearTensor(const GpuInfo &gpu_info,
                                                DataType data_type,
                                                const Linear &shape);

// LINEAR descriptors holding the channels of `tensor`.
TensorDescriptor CreateConstantLinearTensorDescriptor(
    DataType data_type, TensorStorageType storage_type,
    const Tensor<Linear, DataType::FLOAT32> &tensor);
TensorDescriptor CreateConstantLinearTensorDescriptor(
    const GpuInfo &gpu_info, DataType data_type,
    const Tensor<Linear, DataType::FLOAT32> &tensor);

// An HW descriptor of 4-component elements whose width*height*4 elements of
// `data_type` are copied from `data`, already in storage order.
TensorDescriptor CreateConstantHWVec4TensorDescriptor(
    DataType data_type, TensorStorageType storage_type, int width, int height,
    const uint8_t *data);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_TENSOR_DESC_H_
