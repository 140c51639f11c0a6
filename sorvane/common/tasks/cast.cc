/*
 * Builds an elementwise GPU operation that converts each source value to the destination's element
 * type. It first checks that the source and the destination both use an element type that Storable
 * accepts.
 */
#include "sorvane/common/tasks/cast.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/data_type.h"

namespace sorvane {
namespace {

// The element types a GPU tensor holds (16- and 32-bit floats, integers up
// to 32 bits, bool as a byte).
bool Storable(DataType type) {
  // Any DataType not listed here falls to default and is refused.
  switch (type) {
    case DataType::FLOAT16:
    case DataType::FLOAT32:
    case DataType::UINT8:
    case DataType::INT8:
    case DataType::UINT16:
    case DataType::INT16:
    case DataType::UINT32:
    case DataType::INT32:
    case DataType::BOOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

absl::StatusOr<GPUOperation> CreateCast(const OperationDef& definition,
                                        const GpuInfo& /*gpu_info*/) {
  for (const TensorDescriptor* desc :
       {&definition.src_tensors[0], &definition.dst_tensors[0]}) {
    if (!Storable(desc->GetDataType())) {
      return absl::UnimplementedError(
          absl::StrCat("cast: GPU tensors can not hold ",
                       ToString(desc->GetDataType()), " values"));
    }
  }
  ElementwiseDescriptor desc;
  // The conversion targets the 4-lane form of the destination type, so one fragment converts a
  // whole slice.
  desc.code = absl::StrCat(
      "out_value = ucl::Convert<",
      ToUclDataType(definition.dst_tensors[0].GetDataType(), 4),
      ">(in_value);");
  return CreateGpuOperation(definition, std::move(desc));
}

}  // namespace sorvane
