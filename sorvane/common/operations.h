#ifndef SORVANE_COMMON_OPERATIONS_H_
#define SORVANE_COMMON_OPERATIONS_H_

#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "absl/strings/string_view.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/tensor.h"

namespace sorvane {

// What a graph node computes. A node's operation holds the ToString name;
// the values are stable.
enum class OperationType : int32_t {
  UNKNOWN = 0,
  ABS = 1,
  ADD = 2,
  BATCH_TO_SPACE = 3,
  BATCH_NORMALIZATION = 4,
  BATCHED_MATMUL = 5,
  CAST = 6,
  CEIL = 7,
  CONCAT = 8,
  CONST = 9,
  CONVOLUTION_2D = 10,
  CONVOLUTION_TRANSPOSED = 11,
  COPY = 12,
  COS = 13,
  CUMSUM = 14,
  DENSIFY = 15,
  DEPTHWISE_CONVOLUTION = 16,
  DEPTH_TO_SPACE = 17,
  DIV = 18,
  ELU = 19,
  EQUAL = 20,
  EXP = 21,
  FLOOR = 22,
  FLOOR_DIV = 23,
  FLOOR_MOD = 24,
  FULLY_CONNECTED = 25,
  FULLY_CONNECTED_INT8 = 26,
  GATHER = 27,
  GELU = 28,
  GREATER = 29,
  GREATER_EQUAL = 30,
  HARD_SWISH = 31,
  LESS = 32,
  LESS_EQUAL = 33,
  LOG = 34,
  LSTM = 35,
  MAXIMUM = 36,
  MAX_UNPOOLING = 37,
  MEAN = 38,
  MEAN_STDDEV_NORMALIZATION = 39,
  MINIMUM = 40,
  MISH = 41,
  MUL = 42,
  NEG = 43,
  NOT_EQUAL = 44,
  ONE_HOT = 45,
  PAD = 46,
  POOLING_2D = 47,
  POW = 48,
  PRELU = 49,
  QUANTIZE_AND_DEQUANTIZE = 50,
  REDUCE_MAXIMUM = 51,
  REDUCE_MINIMUM = 52,
  REDUCE_PRODUCT = 53,
  REDUCE_SUM = 54,
  RELU = 55,
  RESAMPLER = 56,
  RESHAPE = 57,
  RESIZE = 58,
  RSQRT = 59,
  SELECT_V2 = 60,
  SIGMOID = 61,
  SIGN = 62,
  SIN = 63,
  SLICE = 64,
  SOFTMAX = 65,
  SPACE_TO_BATCH = 66,
  SPACE_TO_DEPTH = 67,
  SPLIT = 68,
  SQRT = 69,
  SQUARE = 70,
  SQUARED_DIFF = 71,
  SUBTRACT = 72,
  TANH = 73,
  TILE = 74,
  TRANSPOSE = 75,};

// The name of `type` ("convolution_2d"); "unknown_operation" for a value
// outside the enumeration.
std::string ToString(OperationType type);

// The type whose name is exactly `name`; UNKNOWN for any other text. The
// lookup table is built once, thread-safely, and never destroyed.
OperationType OperationTypeFromString(absl::string_view name);

// Padding added before (top, left) and after (bottom, right) the data.
struct Padding2D {
  friend bool operator==(const Padding2D& a, const Padding2D& b) {
    return a.prepended == b.prepended && a.appended == b.appended;
  }
  friend bool operator!=(const Padding2D& a, const Padding2D& b) {
    return !(a == b);
  }

  HW prepended = HW(-1, -1);
  HW appended = HW(-1, -1);
};

enum class PoolingType : int32_t { UNDEFINED = 0, AVERAGE = 1, MAX = 2 };

enum class SamplingType : int32_t { UNKNOWN = 0, NEAREST = 1, BILINEAR = 2 };

enum class PaddingContentType : int32_t { ZEROS = 0, REFLECT = 1 };

enum class LstmKernelType : int32_t { FULL = 0, BASIC = 1 };

// The constant operand of an element-wise operation. The alternatives'
// order is fixed: 0 none, 1 per position and channel, 2 per channel, 3 one
// scalar (float, int32 or uint32).
using TensorOrScalar =
    std::variant<std::monostate, Tensor<HWC, DataType::FLOAT32>,
                 Tensor<Linear, DataType::FLOAT32>,
                 std::variant<float, int32_t, uint32_t>>;

// True exactly when `param` holds a float scalar.
bool HoldsFloatScalar(const TensorOrScalar& param);

// The float scalar `param` holds, or null (also for a null `param`).
const float* GetIfFloatScalar(const TensorOrScalar* param);

struct ElementwiseAttributes {
  TensorOrScalar param;
  // The node's run-time input is the second operand: the constant is first.
  bool runtime_tensor_is_second = false;
};

struct Convolution2DAttributes {
  HW strides = HW(1, 1);
  HW dilations = HW(1, 1);
  Padding2D padding;
  Tensor<OHWI, DataType::FLOAT32> weights;
  Tensor<Linear, DataType::FLOAT32> bias;
  int groups = 1;
  // Carried along with the structure; nothing here reads it.
  std::string tag;
};

// The same fields as a convolution; O of the weights is the channel
// multiplier and I the input channels.
struct DepthwiseConvolution2DAttributes : Convolution2DAttributes {};

struct ConvolutionTransposedAttributes {
  HW stride;
  // Extra output cells at the end of each axis.
  HW adjacent;
  Padding2D padding;
  Tensor<OHWI, DataType::FLOAT32> weights;
  Tensor<Linear, DataType::FLOAT32> bias;
  std::string tag;
};

struct FullyConnectedAttributes {
  // o output units, h = w = 1, i input units.
  Tensor<OHWI, DataType::FLOAT32> weights;
  Tensor<Linear, DataType::FLOAT32> bias;
  std::string tag;
};

// A stored weight w stands for scale * (w - zero_point).
struct FullyConnectedInt8Attributes {
  Tensor<OHWI, DataType::INT8> weights;
  Tensor<Linear, DataType::FLOAT32> bias;
  float scale = 0;
  int32_t zero_point = 0;
  std::string tag;
};

struct Pooling2DAttributes {
  PoolingType type = PoolingType::UNDEFINED;
  HW strides = HW(-1, -1);
  HW kernel = HW(-1, -1);
  Padding2D padding;
  // Max pooling with a second, int32 output holding the maxima's indices.
  bool output_indices = false;
};

struct MaxUnpooling2DAttributes {
  HW strides;
  HW kernel;
  Padding2D padding;
};

struct ConcatAttributes {
  Axis axis = Axis::UNKNOWN;
};

struct SplitAttributes {
  Axis axis = Axis::UNKNOWN;
};

struct SoftmaxAttributes {
  Axis axis = Axis::UNKNOWN;
};

struct CumsumAttributes {
  Axis axis = Axis::UNKNOWN;
};

struct GatherAttributes {
  Axis axis = Axis::UNKNOWN;
};

struct MeanAttributes {
  std::set<Axis> dims;
};

// reduce_sum, reduce_product, reduce_maximum and reduce_minimum.
struct ReduceAttributes {
  std::set<Axis> dims;
};

struct ReshapeAttributes {
  BHWC new_shape;
};

struct SliceAttributes {
  BHWC starts;
  BHWC ends;
  BHWC strides;
};

struct PadAttributes {
  PaddingContentType type = PaddingContentType::ZEROS;
  BHWC prepended;
  BHWC appended;
};

// Field j of `perm` is the source axis of destination axis j.
struct TransposeAttributes {
  BHWC perm;
};

// Also for depth_to_space.
struct SpaceToDepthAttributes {
  int block_size = 0;
};

struct Resize2DAttributes {
  HW new_shape;
  SamplingType type = SamplingType::UNKNOWN;
  bool align_corners = false;
  bool half_pixel_centers = false;
};

struct ReLUAttributes {
  float activation_min = 0;
  // 0: no upper clip.
  float activation_max = 0;
  // The leaky slope; 0: none.
  float alpha = 0;
};

struct PReLUAttributes {
  // One slope per channel, or one per position and channel.
  std::variant<Tensor<Linear, DataType::FLOAT32>,
               Tensor<HWC, DataType::FLOAT32>>
      alpha;
};

struct QuantizeAndDequantizeAttributes {
  float min = 0;
  float max = 0;
  float scale = 0;
};

struct OneHotAttributes {
  float on_value = 0;
  float off_value = 0;
};

struct SelectV2Attributes {
  bool broadcast_true = false;
  bool broadcast_false = false;
};

struct ConstTensorAttributes {
  Tensor<BHWC, DataType::FLOAT32> tensor;
};

// The dense weights.
struct DensifyAttributes {
  Tensor<BHWC, DataType::FLOAT32> tensor;
};

struct LstmAttributes {
  LstmKernelType kernel_type = LstmKernelType::FULL;
};

// "Same" padding per spatial axis: the total a kernel needs to cover the
// input at the given stride and dilation, the odd cell at the end. A stride
// or dilation below 1 counts as 1.
Padding2D CalculateSamePadding(const BHWC& input,
                               const Convolution2DAttributes& attr);
Padding2D CalculateSamePadding(const BHWC& input,
                               const DepthwiseConvolution2DAttributes& attr);
Padding2D CalculateSamePadding(const BHWC& input,
                               const ConvolutionTransposedAttributes& attr);
Padding2D CalculateSamePadding(const BHWC& input,
                               const Pooling2DAttributes& attr);
Padding2D CalculateSamePadding(const BHWC& input,
                               const MaxUnpooling2DAttributes& attr);
// "Same" padding of a transposed convolution whose output shape is given
// (the builtin operator's): the total that a convolution with the same
// kernel and stride needs over `output`, the odd cell at the end.
Padding2D CalculateTransposedSamePadding(
    const BHWC& output, const ConvolutionTransposedAttributes& attr);

// The unpooled shape: input * stride - padding per spatial axis.
BHWC CalculateOutputShape(const BHWC& input,
                          const MaxUnpooling2DAttributes& attr);

// The source-to-destination scale of a resize along one axis.
float CalculateResizeScale(int32_t input_size, int32_t output_size,
                           const Resize2DAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_OPERATIONS_H_
