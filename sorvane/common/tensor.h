#ifndef SORVANE_COMMON_TENSOR_H_
#define SORVANE_COMMON_TENSOR_H_

#include <cstdint>
#include <vector>

#include "sorvane/common/data_type.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/types.h"

namespace sorvane {

// The host element type that stores each DataType in a Tensor.
template <DataType T>
struct DataTypeTraits;
template <>
struct DataTypeTraits<DataType::FLOAT16> {
  using Type = half;
};
template <>
struct DataTypeTraits<DataType::FLOAT32> {
  using Type = float;
};
template <>
struct DataTypeTraits<DataType::FLOAT64> {
  using Type = double;
};
template <>
struct DataTypeTraits<DataType::UINT8> {
  using Type = uint8_t;
};
template <>
struct DataTypeTraits<DataType::INT8> {
  using Type = int8_t;
};
template <>
struct DataTypeTraits<DataType::UINT16> {
  using Type = uint16_t;
};
template <>
struct DataTypeTraits<DataType::INT16> {
  using Type = int16_t;
};
template <>
struct DataTypeTraits<DataType::UINT32> {
  using Type = uint32_t;
};
template <>
struct DataTypeTraits<DataType::INT32> {
  using Type = int32_t;
};
template <>
struct DataTypeTraits<DataType::UINT64> {
  using Type = uint64_t;
};
template <>
struct DataTypeTraits<DataType::INT64> {
  using Type = int64_t;
};

// Constant data (weights, biases, parameters) of one shape type and one
// element type. `data` is in the layout's order and normally holds
// shape.DimensionsProduct() elements; a reader may append padding. A value
// type: copying copies the data.
template <typename ShapeT, DataType T>
struct Tensor {
  using ShapeType = ShapeT;
  using ElementType = typename DataTypeTraits<T>::Type;
  static constexpr DataType kType = T;

  // The model's tensor index when imported; -1 when unset.
  int64_t id = -1;
  ShapeT shape;
  std::vector<ElementType> data;
};

// A tensor of `shape` filled with zeros (no data when a dimension is not
// positive).
template <typename TensorT>
TensorT MakeZeroTensor(const typename TensorT::ShapeType& shape) {
  TensorT tensor;
  tensor.shape = shape;
  const int64_t count = shape.DimensionsProduct();
  tensor.data.assign(count > 0 ? static_cast<size_t>(count) : 0,
                     typename TensorT::ElementType(0));
  return tensor;
}

}  // namespace sorvane

#endif  // SORVANE_COMMON_TENSOR_H_
