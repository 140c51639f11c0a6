/*
 * Converts kernel objects, their arguments and their descriptors to and from flatbuffer tables.
 * Encoders build every child first (strings, vectors, sub-tables) and only then the parent table,
 * as a flatbuffer builder needs, and they drop object kinds that have no table. Decoders run as a
 * chain: an operation decodes its Arguments, which decode buffer and tensor descriptors, which
 * decode their GPUObjectDescriptor base. At each level a decoder requires every optional table,
 * vector and string and range-checks each enumeration byte before casting it. The first bad field
 * ends decoding with InvalidStoredField, and the target stays partly filled.
 */
#include "sorvane/common/task/serialization_base.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::String;
using flatbuffers::Vector;

// The highest value of each stored enumeration; anything above is refused.
constexpr uint8_t kMaxDataType = 20;
constexpr uint8_t kMaxStorageType = 6;
constexpr uint8_t kMaxMemoryType = 2;
constexpr uint8_t kMaxAccessType = 2;
constexpr uint8_t kMaxGridMapping = 4;

// Flatbuffer accessors give null for an absent table, vector or string. Every decoder calls this
// before dereferencing such a field, and `name` becomes the field named in the error.
template <typename T>
absl::Status Require(const T* field, const char* name) {
  if (field == nullptr) return InvalidStoredField(name, "is absent");
  return absl::OkStatus();
}

// Enumeration bytes are read zero-extended.
absl::Status CheckEnum(int8_t stored, uint8_t max, const char* name) {
  // A negative stored byte becomes 128 or more here, so it fails against every maximum; e.g. -1
  // reads as 255.
  const uint8_t value = static_cast<uint8_t>(stored);
  if (value > max) {
    return InvalidStoredField(name, absl::StrCat(value, " is out of range"));
  }
  return absl::OkStatus();
}

// Each string is created before the vector that points to it, since the builder cannot start a
// vector while another object is open; the vector keeps input order.
Offset<Vector<Offset<String>>> EncodeStrings(
    const std::vector<std::string>& strings, FlatBufferBuilder* builder) {
  std::vector<Offset<String>> offsets;
  offsets.reserve(strings.size());
  for (const std::string& s : strings) {
    offsets.push_back(builder->CreateString(s));
  }
  return builder->CreateVector(offsets);
}

// Appends to `out` without clearing it, so entries already in the target stay ahead of the stored
// ones.
absl::Status DecodeStrings(const Vector<Offset<String>>* strings,
                           const char* name, std::vector<std::string>* out) {
  RETURN_IF_ERROR(Require(strings, name));
  for (const String* s : *strings) out->push_back(s->str());
  return absl::OkStatus();
}

// Only presence is checked here. Range rules for a particular Int3 belong to the caller, as in the
// GPUOperation decoder for work group size and launch order.
absl::Status DecodeInt3(const data::Int3* fb, const char* name,
                        Vec3<int>* out) {
  RETURN_IF_ERROR(Require(fb, name));
  *out = Vec3<int>(fb->x(), fb->y(), fb->z());
  return absl::OkStatus();
}

// Serves the int, float and half tables alike. The map value is brace-built from the stored value
// and active flag, so for half values the stored float is narrowed in that initialisation.
template <typename FbValue, typename Value>
absl::Status DecodeScalars(const Vector<Offset<FbValue>>* values,
                           const char* list, const char* name,
                           std::map<std::string, Value>* out) {
  RETURN_IF_ERROR(Require(values, list));
  for (const FbValue* value : *values) {
    RETURN_IF_ERROR(Require(value->name(), name));
    // A later entry of the same name wins.
    (*out)[value->name()->str()] = {value->value(), value->active()};
  }
  return absl::OkStatus();
}

// Owned (`owned`) or referenced descriptors of one kind, added in vector
// order so that a later entry of the same name wins.
template <typename Desc, typename FbMapValue>
absl::Status DecodeObjects(const Vector<Offset<FbMapValue>>* entries,
                           const char* list, const char* key,
                           const char* value, bool owned, Arguments* args) {
  // Each entry gets a fresh descriptor of the kind tied to its list, so the kind comes from which
  // list an entry sits in, not from anything stored in the entry.
  RETURN_IF_ERROR(Require(entries, list));
  for (const FbMapValue* entry : *entries) {
    RETURN_IF_ERROR(Require(entry->key(), key));
    RETURN_IF_ERROR(Require(entry->value(), value));
    auto desc = std::make_unique<Desc>();
    RETURN_IF_ERROR(Decode(entry->value(), desc.get()));
    if (owned) {
      args->AddObject(entry->key()->str(), std::move(desc));
    } else {
      // Read before the move, because `desc` is empty afterwards. References keep their stored
      // access, while AddObject takes none.
      const AccessType access = desc->GetAccess();
      args->AddObjectRef(entry->key()->str(), access, std::move(desc));
    }
  }
  return absl::OkStatus();
}

// These overloads let EncodeObjects pick the map-value table from the type of the encoded
// descriptor.
Offset<data::BufferDescriptorMapValue> CreateMapValue(
    FlatBufferBuilder* builder, Offset<String> key,
    Offset<data::BufferDescriptor> value) {
  return data::CreateBufferDescriptorMapValue(*builder, key, value);
}

Offset<data::TensorDescriptorMapValue> CreateMapValue(
    FlatBufferBuilder* builder, Offset<String> key,
    Offset<data::TensorDescriptor> value) {
  return data::CreateTensorDescriptorMapValue(*builder, key, value);
}

// The map entries of `objects` that hold a `Desc`, in name order; null
// entries and other kinds are left out.
template <typename Desc, typename FbMapValue>
Offset<Vector<Offset<FbMapValue>>> EncodeObjects(
    const std::map<std::string, GPUObjectDescriptorPtr>& objects,
    FlatBufferBuilder* builder) {
  std::vector<Offset<FbMapValue>> entries;
  for (const auto& [name, object] : objects) {
    // dynamic_cast of a null pointer gives null, so null entries drop out here along with foreign
    // kinds.
    const auto* desc = dynamic_cast<const Desc*>(object.get());
    if (desc == nullptr) continue;
    // Key and value are both finished before CreateMapValue opens the entry table, which cannot
    // hold objects built inside it.
    const auto key = builder->CreateString(name);
    const auto value = Encode(*desc, builder);
    entries.push_back(CreateMapValue(builder, key, value));
  }
  return builder->CreateVector(entries);
}

}  // namespace

absl::Status InvalidStoredField(const std::string& field,
                                const std::string& problem) {
  return absl::InvalidArgumentError(
      absl::StrCat("Invalid stored model: ", field, " ", problem));
}

// The running product is checked after every multiply, so it is below 2^31 before each next factor
// and the int64_t cannot overflow. With extents 65536 and 65536, the second step gives 2^32 and
// fails.
absl::Status CheckTensorShape(const BHWDC& shape, const std::string& field) {
  int64_t elements = 1;
  for (const int32_t extent : shape.Dims()) {
    // A zero or negative extent fails before it is multiplied in, so `elements` stays positive.
    if (extent < 1) {
      return InvalidStoredField(field,
                                absl::StrCat("has an extent of ", extent));
    }
    elements *= extent;
    if (elements > std::numeric_limits<int32_t>::max()) {
      return InvalidStoredField(field, "has more than 2^31 - 1 elements");
    }
  }
  return absl::OkStatus();
}

// Keeps the number unchanged. Decoders refuse a stored value above kMaxDataType before they call
// ToEnum.
data::DataType ToFB(DataType type) {
  return static_cast<data::DataType>(static_cast<int8_t>(type));
}

// Goes through uint8_t so the byte is zero-extended, matching CheckEnum.
DataType ToEnum(data::DataType type) {
  return static_cast<DataType>(static_cast<uint8_t>(type));
}

// Code 0 covers UNKNOWN and every layout without a code of its own; FromLayoutCode turns 0 back
// into UNKNOWN.
int8_t ToLayoutCode(Layout layout) {
  switch (layout) {
    case Layout::HWC:
      return 1;
    case Layout::BHWC:
      return 2;
    case Layout::HWDC:
      return 3;
    case Layout::BHWDC:
      return 4;
    case Layout::LINEAR:
      return 5;
    case Layout::HW:
      return 6;
    default:
      return 0;
  }
}

Layout FromLayoutCode(int8_t code) {
  switch (code) {
    case 1:
      return Layout::HWC;
    case 2:
      return Layout::BHWC;
    case 3:
      return Layout::HWDC;
    case 4:
      return Layout::BHWDC;
    case 5:
      return Layout::LINEAR;
    case 6:
      return Layout::HW;
    default:
      return Layout::UNKNOWN;
  }
}

// UNKNOWN has code 0 yet survives, because 0 reads back as UNKNOWN.
bool HasLayoutCode(Layout layout) {
  return layout == Layout::UNKNOWN || ToLayoutCode(layout) != 0;
}

Offset<data::Int3> Encode(const Vec3<int>& vec, FlatBufferBuilder* builder) {
  return data::CreateInt3(*builder, vec.x, vec.y, vec.z);
}

Offset<data::GPUObjectDescriptor> Encode(const GPUObjectDescriptor& desc,
                                         FlatBufferBuilder* builder) {
  std::vector<Offset<data::StateVariable>> state_vars;
  // State variables are written in the map's key order.
  for (const auto& [key, value] : desc.state_vars()) {
    const auto fb_key = builder->CreateString(key);
    const auto fb_value = builder->CreateString(value);
    state_vars.push_back(data::CreateStateVariable(*builder, fb_key, fb_value));
  }
  // The vector is finished before the descriptor table starts, as the builder needs.
  const auto fb_state_vars = builder->CreateVector(state_vars);
  // Access values above kMaxAccessType are written as kMaxAccessType, so the decoder never refuses
  // what this writes; e.g. access 3 is stored as 2.
  const uint8_t access = static_cast<uint8_t>(
      std::min<int32_t>(static_cast<int32_t>(desc.GetAccess()), kMaxAccessType));
  return data::CreateGPUObjectDescriptor(*builder, fb_state_vars,
                                         static_cast<int8_t>(access));
}

absl::Status Decode(const data::GPUObjectDescriptor* fb_desc,
                    GPUObjectDescriptor* desc) {
  // The access byte is range-checked before the cast below, so an out-of-range byte never becomes
  // an AccessType.
  RETURN_IF_ERROR(
      CheckEnum(fb_desc->access_type(), kMaxAccessType,
                "GPUObjectDescriptor.access_type"));
  desc->SetAccess(static_cast<AccessType>(
      static_cast<uint8_t>(fb_desc->access_type())));
  RETURN_IF_ERROR(
      Require(fb_desc->state_vars(), "GPUObjectDescriptor.state_vars"));
  for (const data::StateVariable* var : *fb_desc->state_vars()) {
    // Each variable needs both key and value. A missing one stops decoding, with the earlier
    // variables already set.
    RETURN_IF_ERROR(Require(var->key(), "StateVariable.key"));
    RETURN_IF_ERROR(Require(var->value(), "StateVariable.value"));
    desc->SetStateVar(var->key()->str(), var->value()->str());
  }
  return absl::OkStatus();
}

Offset<data::BufferDescriptor> Encode(const BufferDescriptor& desc,
                                      FlatBufferBuilder* builder) {
  // The base part goes into its own table, and base_obj points to it; every descriptor decoder
  // requires that table.
  const auto base = Encode(static_cast<const GPUObjectDescriptor&>(desc),
                           builder);
  const auto attributes = EncodeStrings(desc.attributes, builder);
  const auto data = builder->CreateVector(desc.data);
  return data::CreateBufferDescriptor(
      *builder, base, ToFB(desc.element_type), desc.element_size,
      static_cast<int8_t>(desc.memory_type), attributes, desc.size, data);
}

absl::Status Decode(const data::BufferDescriptor* fb_desc,
                    BufferDescriptor* desc) {
  RETURN_IF_ERROR(Require(fb_desc->base_obj(), "BufferDescriptor.base_obj"));
  // Decodes into the base part of `desc`, so access and state variables are set before the checks
  // below run.
  RETURN_IF_ERROR(Decode(fb_desc->base_obj(), desc));
  RETURN_IF_ERROR(CheckEnum(fb_desc->element_type(), kMaxDataType,
                            "BufferDescriptor.element_type"));
  RETURN_IF_ERROR(CheckEnum(fb_desc->memory_type(), kMaxMemoryType,
                            "BufferDescriptor.memory_type"));
  RETURN_IF_ERROR(Require(fb_desc->data(), "BufferDescriptor.data"));
  // Size is checked before the cast below, so the uint32_t comparison never sees a negative
  // number; e.g. size 64 with 3 data bytes passes, size 2 with 3 bytes fails.
  if (fb_desc->size() < 0) {
    return InvalidStoredField("BufferDescriptor.size", "is negative");
  }
  if (fb_desc->data()->size() > static_cast<uint32_t>(fb_desc->size())) {
    return InvalidStoredField("BufferDescriptor.data",
                              "is longer than the buffer's size");
  }
  // Assigned only after the checks on types, size and data. Attributes decode afterwards, so a
  // missing attributes vector leaves these fields set.
  desc->element_type = ToEnum(fb_desc->element_type());
  desc->element_size = fb_desc->element_size();
  desc->memory_type =
      static_cast<MemoryType>(static_cast<uint8_t>(fb_desc->memory_type()));
  RETURN_IF_ERROR(DecodeStrings(fb_desc->attributes(),
                                "BufferDescriptor.attributes",
                                &desc->attributes));
  desc->size = fb_desc->size();
  desc->data.assign(fb_desc->data()->begin(), fb_desc->data()->end());
  return absl::OkStatus();
}

Offset<data::TensorDescriptor> Encode(const TensorDescriptor& desc,
                                      FlatBufferBuilder* builder) {
  const auto base = Encode(static_cast<const GPUObjectDescriptor&>(desc),
                           builder);
  // Stored as five ints in b, h, w, d, c order; the decoder reads them back in the same order.
  const BHWDC& shape = desc.GetBHWDCShape();
  const auto fb_shape =
      data::CreateBHWDC(*builder, shape.b, shape.h, shape.w, shape.d, shape.c);
  const auto data = builder->CreateVector(desc.GetData());
  return data::CreateTensorDescriptor(
      *builder, base, ToFB(desc.GetDataType()),
      static_cast<int8_t>(desc.GetStorageType()),
      ToLayoutCode(desc.GetLayout()), fb_shape, data,
      desc.write_only_2d_texture_as_buffer(),
      desc.write_only_image_buffer_as_buffer());
}

absl::Status Decode(const data::TensorDescriptor* fb_desc,
                    TensorDescriptor* desc) {
  RETURN_IF_ERROR(Require(fb_desc->base_obj(), "TensorDescriptor.base_obj"));
  RETURN_IF_ERROR(CheckEnum(fb_desc->data_type(), kMaxDataType,
                            "TensorDescriptor.data_type"));
  RETURN_IF_ERROR(CheckEnum(fb_desc->storage_type(), kMaxStorageType,
                            "TensorDescriptor.storage_type"));
  const data::BHWDC* fb_shape = fb_desc->shape();
  RETURN_IF_ERROR(Require(fb_shape, "TensorDescriptor.shape"));
  // Both sub-objects are required even when the data vector is empty.
  RETURN_IF_ERROR(Require(fb_desc->data(), "TensorDescriptor.data"));
  *desc = TensorDescriptor(
      ToEnum(fb_desc->data_type()),
      static_cast<TensorStorageType>(
          static_cast<uint8_t>(fb_desc->storage_type())),
      FromLayoutCode(fb_desc->layout()));
  // Runs after `*desc` is rebuilt from type, storage and layout, because that assignment replaces
  // the whole object and would wipe the access and state variables read here.
  RETURN_IF_ERROR(Decode(fb_desc->base_obj(), desc));
  const BHWDC shape(fb_shape->b(), fb_shape->h(), fb_shape->w(), fb_shape->d(),
                    fb_shape->c());
  // The shape is set even without contents and is not checked at this point.
  desc->SetBHWDCShape(shape);
  // Empty contents skip every shape check, so a tensor without data may carry any shape, including
  // zero extents, until an owner checks it.
  if (fb_desc->data()->size() != 0) {
    // Contents are uploaded as they are: they must cover the shape exactly.
    RETURN_IF_ERROR(CheckTensorShape(shape, "TensorDescriptor.shape"));
    // The byte count must equal what the descriptor computes for this exact shape; a shorter or
    // longer vector is refused.
    if (fb_desc->data()->size() != desc->GetSizeInBytesForShape(shape)) {
      return InvalidStoredField("TensorDescriptor.data",
                                "does not match the shape");
    }
    desc->SetData(std::vector<uint8_t>(fb_desc->data()->begin(),
                                       fb_desc->data()->end()));
  }
  desc->set_write_only_2d_texture_as_buffer(
      fb_desc->write_only_2d_texture_as_buffer());
  desc->set_write_only_image_buffer_as_buffer(
      fb_desc->write_only_image_buffer_as_buffer());
  return absl::OkStatus();
}

Offset<data::Arguments> Encode(const Arguments& args,
                               FlatBufferBuilder* builder) {
  // Each scalar's name string is created before its value table, and all value tables before the
  // three vectors.
  std::vector<Offset<data::IntValue>> ints;
  for (const auto& [name, value] : args.int_values()) {
    const auto fb_name = builder->CreateString(name);
    ints.push_back(
        data::CreateIntValue(*builder, fb_name, value.value, value.active));
  }
  std::vector<Offset<data::FloatValue>> floats;
  for (const auto& [name, value] : args.float_values()) {
    const auto fb_name = builder->CreateString(name);
    floats.push_back(
        data::CreateFloatValue(*builder, fb_name, value.value, value.active));
  }
  std::vector<Offset<data::HalfValue>> halves;
  for (const auto& [name, value] : args.half_values()) {
    const auto fb_name = builder->CreateString(name);
    // Widened to float for storage; every half value is exactly representable as a float.
    halves.push_back(data::CreateHalfValue(
        *builder, fb_name, static_cast<float>(value.value), value.active));
  }
  const auto fb_ints = builder->CreateVector(ints);
  const auto fb_floats = builder->CreateVector(floats);
  const auto fb_halves = builder->CreateVector(halves);
  // Owned objects and references go through the same template into separate lists. Each map is
  // scanned twice, once for buffers and once for tensors, and other kinds are dropped.
  const auto buffer_objects =
      EncodeObjects<BufferDescriptor, data::BufferDescriptorMapValue>(
          args.objects(), builder);
  const auto tensor_objects =
      EncodeObjects<TensorDescriptor, data::TensorDescriptorMapValue>(
          args.objects(), builder);
  const auto buffer_refs =
      EncodeObjects<BufferDescriptor, data::BufferDescriptorMapValue>(
          args.object_refs(), builder);
  const auto tensor_refs =
      EncodeObjects<TensorDescriptor, data::TensorDescriptorMapValue>(
          args.object_refs(), builder);
  // The schema's field order puts references before owned objects, unlike the order in which they
  // were built above.
  return data::CreateArguments(*builder, fb_ints, fb_floats, fb_halves,
                               buffer_refs, tensor_refs, buffer_objects,
                               tensor_objects);
}

absl::Status Decode(const data::Arguments* fb_args, Arguments* args) {
  // Scalars decode into local maps and replace the target's maps only once all three lists are
  // valid, so a bad scalar leaves the scalars in `args` untouched.
  std::map<std::string, Arguments::IntValue> ints;
  RETURN_IF_ERROR(DecodeScalars(fb_args->int_values(), "Arguments.int_values",
                                "IntValue.name", &ints));
  std::map<std::string, Arguments::FloatValue> floats;
  RETURN_IF_ERROR(DecodeScalars(fb_args->float_values(),
                                "Arguments.float_values", "FloatValue.name",
                                &floats));
  // Narrowed to nearest even; values past the half range become infinity.
  std::map<std::string, Arguments::HalfValue> halves;
  RETURN_IF_ERROR(DecodeScalars(fb_args->half_values(),
                                "Arguments.half_values", "HalfValue.name",
                                &halves));
  // Each setter replaces its whole map.
  args->SetIntValues(std::move(ints));
  args->SetFloatValues(std::move(floats));
  args->SetHalfValues(std::move(halves));
  // Objects go straight into `args`, owned lists first, so a failure in a later list leaves
  // earlier entries added.
  RETURN_IF_ERROR((DecodeObjects<BufferDescriptor>(
      fb_args->buffer_objects(), "Arguments.buffer_objects",
      "BufferDescriptorMapValue.key", "BufferDescriptorMapValue.value",
      /*owned=*/true, args)));
  RETURN_IF_ERROR((DecodeObjects<TensorDescriptor>(
      fb_args->tensor_objects(), "Arguments.tensor_objects",
      "TensorDescriptorMapValue.key", "TensorDescriptorMapValue.value",
      /*owned=*/true, args)));
  RETURN_IF_ERROR((DecodeObjects<BufferDescriptor>(
      fb_args->buffer_refs(), "Arguments.buffer_refs",
      "BufferDescriptorMapValue.key", "BufferDescriptorMapValue.value",
      /*owned=*/false, args)));
  RETURN_IF_ERROR((DecodeObjects<TensorDescriptor>(
      fb_args->tensor_refs(), "Arguments.tensor_refs",
      "TensorDescriptorMapValue.key", "TensorDescriptorMapValue.value",
      /*owned=*/false, args)));
  // Owned tensors get memory of their shape.
  for (const auto& [name, object] : args->objects()) {
    // Covers every owned tensor after adding, because a tensor without contents passes its own
    // decoder with any shape. References are not checked here.
    const auto* tensor = dynamic_cast<const TensorDescriptor*>(object.get());
    if (tensor != nullptr) {
      RETURN_IF_ERROR(CheckTensorShape(tensor->GetBHWDCShape(),
                                       "TensorDescriptor.shape"));
    }
  }
  return absl::OkStatus();
}

Offset<data::GPUOperation> Encode(const GPUOperation& op,
                                  FlatBufferBuilder* builder) {
  // Every child is encoded before GPUOperationBuilder starts, since the builder cannot create
  // other objects while this table is open.
  const auto arguments = Encode(op.args_, builder);
  const auto work_group_size = Encode(op.work_group_size_, builder);
  const auto launch_order = Encode(op.launch_order_, builder);
  const auto grid_size = Encode(op.grid_size_, builder);
  const auto work_groups_count = Encode(op.work_groups_count_, builder);
  const auto src_names = EncodeStrings(op.src_objects_names_, builder);
  const auto dst_names = EncodeStrings(op.dst_objects_names_, builder);
  data::GPUOperationBuilder fb_op(*builder);
  fb_op.add_arguments(arguments);
  fb_op.add_work_group_size(work_group_size);
  // The grid mapping is written as its raw byte; the decoder refuses values above kMaxGridMapping.
  fb_op.add_tensor_to_grid(static_cast<int8_t>(op.grid_mapping_));
  fb_op.add_flops(op.flops_);
  fb_op.add_grid_dimension(op.grid_dimension_);
  fb_op.add_work_group_launch_order(launch_order);
  fb_op.add_grid_size(grid_size);
  fb_op.add_src_tensors_names(src_names);
  fb_op.add_dst_tensors_names(dst_names);
  fb_op.add_work_groups_count(work_groups_count);
  return fb_op.Finish();
}

absl::Status Decode(const data::GPUOperation* fb_op, GPUOperation* op) {
  // Arguments decode straight into op->args_, so a later failure leaves them filled.
  RETURN_IF_ERROR(Require(fb_op->arguments(), "GPUOperation.arguments"));
  RETURN_IF_ERROR(Decode(fb_op->arguments(), &op->args_));
  RETURN_IF_ERROR(CheckEnum(fb_op->tensor_to_grid(), kMaxGridMapping,
                            "GPUOperation.tensor_to_grid"));
  // Only 1, 2 or 3 dimensions are accepted; e.g. 0 or 4 fails.
  const int grid_dimension = fb_op->grid_dimension();
  if (grid_dimension < 1 || grid_dimension > 3) {
    return InvalidStoredField("GPUOperation.grid_dimension",
                              absl::StrCat(grid_dimension, " is not 1, 2 or 3"));
  }
  RETURN_IF_ERROR(DecodeInt3(fb_op->work_group_size(),
                             "GPUOperation.work_group_size",
                             &op->work_group_size_));
  // Each of x, y and z must be at least 1.
  for (int i = 0; i < 3; ++i) {
    if (op->work_group_size_[i] < 1) {
      return InvalidStoredField("GPUOperation.work_group_size",
                                "has a component below 1");
    }
  }
  RETURN_IF_ERROR(DecodeInt3(fb_op->work_group_launch_order(),
                             "GPUOperation.work_group_launch_order",
                             &op->launch_order_));
  // Marks the axes already used. (2, 0, 1) passes; (0, 0, 1) fails at its second entry; a 3
  // anywhere fails at once.
  bool seen[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    const int axis = op->launch_order_[i];
    if (axis < 0 || axis > 2 || seen[axis]) {
      return InvalidStoredField("GPUOperation.work_group_launch_order",
                                "is not a permutation of 0, 1, 2");
    }
    seen[axis] = true;
  }
  // Grid size and work group count only need to be present; their values are taken as stored.
  RETURN_IF_ERROR(
      DecodeInt3(fb_op->grid_size(), "GPUOperation.grid_size", &op->grid_size_));
  RETURN_IF_ERROR(DecodeInt3(fb_op->work_groups_count(),
                             "GPUOperation.work_groups_count",
                             &op->work_groups_count_));
  RETURN_IF_ERROR(DecodeStrings(fb_op->src_tensors_names(),
                                "GPUOperation.src_tensors_names",
                                &op->src_objects_names_));
  RETURN_IF_ERROR(DecodeStrings(fb_op->dst_tensors_names(),
                                "GPUOperation.dst_tensors_names",
                                &op->dst_objects_names_));
  // Assigned only after all checks above, from the byte already range-checked.
  op->grid_mapping_ = static_cast<GridMapping>(
      static_cast<uint8_t>(fb_op->tensor_to_grid()));
  op->flops_ = fb_op->flops();
  op->grid_dimension_ = grid_dimension;
  // Recomputes from args_ the size of the owned objects' contents, which the format does not
  // store; e.g. owned buffers of 40 and 24 bytes give 64.
  op->CalculateConstArgsSize();
  return absl::OkStatus();
}

}  // namespace sorvane
