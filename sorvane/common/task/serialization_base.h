#ifndef SORVANE_COMMON_TASK_SERIALIZATION_BASE_H_
#define SORVANE_COMMON_TASK_SERIALIZATION_BASE_H_

// Kernel objects, their arguments and descriptors to and from the tables of
// the stored model format (sorvane/common/gpu_model.fbs). Encoders append a
// table to the builder and cannot fail; decoders read a verified table and
// refuse, as InvalidArgument naming the field, what a writer never writes:
// an absent table, vector or string, an enumeration byte outside its table
// and descriptor contents that do not fit their shape or size.
//
// Lost on the way, by the format: unsigned scalars, argument objects that are
// neither buffers nor tensors, null objects, layouts without a code (they
// come back unknown), the access type of owned objects (read) and the sign of
// zero scalars. CheckLosslessEncoding (gpu_model.h) names such losses.

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "flatbuffers/flatbuffers.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_model_generated.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/arguments.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/gpu_object_desc.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/types.h"

namespace sorvane {

// The same number in the other type (the low byte when writing).
data::DataType ToFB(DataType type);
DataType ToEnum(data::DataType type);

// The stored layout code: 1 hwc, 2 bhwc, 3 hwdc, 4 bhwdc, 5 linear, 6 hw;
// 0 for every other layout. Reading maps any other code to UNKNOWN.
int8_t ToLayoutCode(Layout layout);
Layout FromLayoutCode(int8_t code);
// Whether a layout survives a round trip.
bool HasLayoutCode(Layout layout);

flatbuffers::Offset<data::Int3> Encode(const Vec3<int>& vec,
                                       flatbuffers::FlatBufferBuilder* builder);
flatbuffers::Offset<data::GPUObjectDescriptor> Encode(
    const GPUObjectDescriptor& desc, flatbuffers::FlatBufferBuilder* builder);
flatbuffers::Offset<data::BufferDescriptor> Encode(
    const BufferDescriptor& desc, flatbuffers::FlatBufferBuilder* builder);
flatbuffers::Offset<data::TensorDescriptor> Encode(
    const TensorDescriptor& desc, flatbuffers::FlatBufferBuilder* builder);
flatbuffers::Offset<data::Arguments> Encode(
    const Arguments& args, flatbuffers::FlatBufferBuilder* builder);
flatbuffers::Offset<data::GPUOperation> Encode(
    const GPUOperation& op, flatbuffers::FlatBufferBuilder* builder);

// Each fills its target from a verified, non-null table. On failure the
// target is partly filled and the caller discards it.
absl::Status Decode(const data::GPUObjectDescriptor* fb_desc,
                    GPUObjectDescriptor* desc);
absl::Status Decode(const data::BufferDescriptor* fb_desc,
                    BufferDescriptor* desc);
// The shape is checked only when the descriptor carries contents; see
// CheckTensorShape for descriptors that get memory of their shape.
absl::Status Decode(const data::TensorDescriptor* fb_desc,
                    TensorDescriptor* desc);
// Scalars of each kind are replaced by the stored ones; objects are added
// (owned ones read-only) over those of the same name. Unsigned scalars stay.
absl::Status Decode(const data::Arguments* fb_args, Arguments* args);
// Into a default-constructed operation; its owned objects' size is
// recomputed.
absl::Status Decode(const data::GPUOperation* fb_op, GPUOperation* op);

// InvalidArgument naming `field` unless every extent of `shape` is at least
// 1 and the product stays within 2^31 - 1.
absl::Status CheckTensorShape(const BHWDC& shape, const std::string& field);

// The InvalidArgument of every decoding check: "Invalid stored model: "
// followed by the field and what is wrong with it.
absl::Status InvalidStoredField(const std::string& field,
                                const std::string& problem);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_SERIALIZATION_BASE_H_
