/*
 * Fills a constant, sub-group-uniform buffer descriptor with weights re-laid as the description
 * says. The element type and size follow desc.type, and the byte size is the layout's element
 * count times the size of that type. The data is zeroed and then handed to RearrangeWeights. Only
 * the float32 source type is instantiated.
 */
#include "sorvane/common/tasks/tavoro/qcom_const_weights.h"

#include <cstdint>

#include "absl/types/span.h"
#include "sorvane/common/task/weights_conversion.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "util/task/status_macros.h"

namespace sorvane {

template <DataType S>
absl::Status UploadWeightsQcomConst(const Tensor<OHWI, S>& weights,
                                    const WeightsDescription& desc,
                                    BufferDescriptor* buffer) {
  RETURN_IF_ERROR(CheckWeightsTensor(weights));
  if (desc.type == DataType::FLOAT16) {
    buffer->element_type = DataType::FLOAT16;
    buffer->element_size = 8;
  } else if (desc.type == DataType::FLOAT32 || desc.type == DataType::INT8) {
    buffer->element_type = DataType::FLOAT32;
    buffer->element_size = 4;
  }
  buffer->memory_type = MemoryType::CONSTANT;
  buffer->attributes.push_back("sub_group_uniform");
  // The product is kept in 64 bits so that CheckBufferBytes sees it before it is narrowed to int.
  const int64_t bytes = GetTotalElementsCountForLayout(desc, weights.shape) *
                        static_cast<int64_t>(SizeOf(desc.type));
  RETURN_IF_ERROR(CheckBufferBytes(bytes));
  buffer->size = static_cast<int>(bytes);
  // Zeroing first means any bytes RearrangeWeights does not write stay zero.
  buffer->data.assign(bytes, 0);
  return RearrangeWeights(weights, desc, absl::MakeSpan(buffer->data));
}

template absl::Status UploadWeightsQcomConst<DataType::FLOAT32>(
    const Tensor<OHWI, DataType::FLOAT32>& weights,
    const WeightsDescription& desc, BufferDescriptor* buffer);

}  // namespace sorvane
