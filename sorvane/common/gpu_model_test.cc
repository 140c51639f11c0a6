// The stored GPU model: round trips, reproducible bytes, what verification
// and decoding refuse, and what CheckLosslessEncoding names.

#include "sorvane/common/gpu_model.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "flatbuffers/flatbuffers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/serialization_base.h"
#include "sorvane/pelkar/serialization_generated.h"

namespace sorvane {
namespace gpu_model_test {
namespace {

using ::testing::HasSubstr;
namespace fb = ::sorvane::data;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// HWC layout with FLOAT32 data in a buffer unless told otherwise.
TensorDescriptor Desc(const BHWC& shape, DataType type = DataType::FLOAT32,
                      TensorStorageType storage = TensorStorageType::BUFFER) {
  TensorDescriptor desc(type, storage, Layout::HWC);
  desc.SetBHWCShape(shape);
  return desc;
}

// Names the sources src_tensor, src_tensor_1 and so on, so Kernel(n) matches a node with n input
// ids. The int argument k = 3 is checked after a round trip.
std::unique_ptr<GPUOperation> Kernel(int sources) {
  auto op = std::make_unique<GPUOperation>();
  for (int i = 0; i < sources; ++i) {
    op->AddSrcTensor(i == 0 ? "src_tensor" : absl::StrCat("src_tensor_", i),
                     Desc(BHWC(1, 2, 2, 4)));
  }
  op->AddDstTensor("dst_tensor", Desc(BHWC(1, 2, 2, 4)));
  op->args_.AddInt("k", 3);
  op->grid_size_ = Vec3<int>(2, 2, 1);
  return op;
}

// Two nodes, three runtime tensors, one constant with data, one input, one
// output and one variable pair.
GpuModel SmallModel() {
  GpuModel model;
  GpuNode first;
  first.gpu_operation = Kernel(1);
  first.inputs = {0};
  first.outputs = {1};
  first.name = "convolution_2d 0";
  GpuNode second;
  second.gpu_operation = Kernel(2);
  second.inputs = {1, 3};
  second.outputs = {2};
  second.name = "convolution_2d 1 -> add 2";
  model.nodes.push_back(std::move(first));
  model.nodes.push_back(std::move(second));
  // The runtime tensors differ in data type, storage and write-only flags, so the round trip
  // compares more than the defaults.
  model.tensors[0] = Desc(BHWC(1, 2, 2, 4));
  model.tensors[1] = Desc(BHWC(1, 2, 2, 4), DataType::FLOAT16,
                          TensorStorageType::TEXTURE_2D);
  model.tensors[1].set_write_only_2d_texture_as_buffer(true);
  model.tensors[2] = Desc(BHWC(1, 2, 2, 4));
  model.tensors[2].set_write_only_image_buffer_as_buffer(false);
  TensorDescriptor constant = Desc(BHWC(1, 1, 1, 4));
  const std::vector<float> values = {1.0f, -2.0f, 3.5f, 0.25f};
  // Four floats for the 1x1x1x4 shape give the constant real contents to compare.
  EXPECT_TRUE(constant.UploadData(absl::MakeConstSpan(values)).ok());
  model.const_tensors[3] = std::move(constant);
  // 0xFFFFFFFF is the largest 32-bit reference, which is what the round trip test uses to check
  // zero-extension.
  model.input_ids_and_refs = {{0, 0xFFFFFFFFu}};
  model.output_ids_and_refs = {{2, 7}};
  // Decode runs no id check on variable pairs, so id 5, which names no tensor, still restores.
  model.variable_ids_and_refs = {{5, 9}};
  return model;
}

// The stored inference context around `model`, as bytes.
std::vector<uint8_t> Store(const GpuModel& model) {
  FlatBufferBuilder builder;
  const auto fb_model = Encode(model, &builder);
  builder.Finish(pelkar::data::CreateInferenceContext(builder, fb_model));
  return std::vector<uint8_t>(builder.GetBufferPointer(),
                              builder.GetBufferPointer() + builder.GetSize());
}

bool Verifies(const std::vector<uint8_t>& bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  return pelkar::data::VerifyInferenceContextBuffer(verifier);
}

// Verification, then decoding of the context's model.
absl::Status Restore(const std::vector<uint8_t>& bytes, GpuModel* model) {
  // DataLoss for bytes that fail verification keeps that apart from the InvalidArgument errors
  // that Decode returns.
  if (!Verifies(bytes)) return absl::DataLossError("does not verify");
  return Decode(pelkar::data::GetInferenceContext(bytes.data())->gpu_model(),
                model);
}

// Compares the descriptor fields the format stores, contents and both write-only flags included.
void ExpectSameTensor(const TensorDescriptor& a, const TensorDescriptor& b) {
  EXPECT_EQ(a.GetDataType(), b.GetDataType());
  EXPECT_EQ(a.GetStorageType(), b.GetStorageType());
  EXPECT_EQ(a.GetLayout(), b.GetLayout());
  EXPECT_EQ(a.GetBHWDCShape(), b.GetBHWDCShape());
  EXPECT_EQ(a.GetData(), b.GetData());
  EXPECT_EQ(a.write_only_2d_texture_as_buffer(),
            b.write_only_2d_texture_as_buffer());
  EXPECT_EQ(a.write_only_image_buffer_as_buffer(),
            b.write_only_image_buffer_as_buffer());
}

TEST(GpuModelStoreTest, SmallModelSurvivesARoundTrip) {
  const GpuModel model = SmallModel();
  const std::vector<uint8_t> bytes = Store(model);
  GpuModel back;
  // ASSERT rather than EXPECT, because everything after this reads `back`.
  ASSERT_TRUE(Restore(bytes, &back).ok());
  ASSERT_EQ(back.nodes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.nodes[i].name, model.nodes[i].name);
    EXPECT_EQ(back.nodes[i].inputs, model.nodes[i].inputs);
    EXPECT_EQ(back.nodes[i].outputs, model.nodes[i].outputs);
    EXPECT_EQ(back.nodes[i].gpu_operation->src_objects_names_,
              model.nodes[i].gpu_operation->src_objects_names_);
    EXPECT_EQ(back.nodes[i].gpu_operation->args_.int_values().at("k").value,
              3);
  }
  // Three runtime tensors and one constant, as SmallModel built them.
  ASSERT_EQ(back.tensors.size(), 3u);
  for (const auto& [id, desc] : model.tensors) {
    SCOPED_TRACE(id);
    ExpectSameTensor(back.tensors.at(id), desc);
  }
  ASSERT_EQ(back.const_tensors.size(), 1u);
  ExpectSameTensor(back.const_tensors.at(3), model.const_tensors.at(3));
  EXPECT_EQ(back.input_ids_and_refs, model.input_ids_and_refs);
  EXPECT_EQ(back.output_ids_and_refs, model.output_ids_and_refs);
  EXPECT_EQ(back.variable_ids_and_refs, model.variable_ids_and_refs);
  // An unsigned reference is zero-extended, not sign-extended.
  EXPECT_EQ(pelkar::data::GetInferenceContext(bytes.data())
                ->gpu_model()
                ->input_refs()
                ->Get(0),
            4294967295);
}

// Encode writes every vector even when it is empty, so the absent-field checks in Decode still
// pass for an empty model.
TEST(GpuModelStoreTest, EmptyModelWritesEveryVectorEmpty) {
  const std::vector<uint8_t> bytes = Store(GpuModel());
  ASSERT_TRUE(Verifies(bytes));
  const fb::GpuModel* stored =
      pelkar::data::GetInferenceContext(bytes.data())->gpu_model();
  ASSERT_NE(stored, nullptr);
  // Each vector is viewed as VectorOfAny so that one loop can check the presence and size of
  // vectors of different element types.
  for (const flatbuffers::VectorOfAny* vector :
       {reinterpret_cast<const flatbuffers::VectorOfAny*>(stored->nodes()),
        reinterpret_cast<const flatbuffers::VectorOfAny*>(stored->tensors()),
        reinterpret_cast<const flatbuffers::VectorOfAny*>(
            stored->const_tensors()),
        reinterpret_cast<const flatbuffers::VectorOfAny*>(stored->input_ids()),
        reinterpret_cast<const flatbuffers::VectorOfAny*>(stored->output_ids()),
        reinterpret_cast<const flatbuffers::VectorOfAny*>(stored->input_refs()),
        reinterpret_cast<const flatbuffers::VectorOfAny*>(
            stored->output_refs()),
        reinterpret_cast<const flatbuffers::VectorOfAny*>(
            stored->variable_ids_and_refs())}) {
    ASSERT_NE(vector, nullptr);
    EXPECT_EQ(vector->size(), 0u);
  }
  GpuModel back;
  ASSERT_TRUE(Restore(bytes, &back).ok());
  EXPECT_TRUE(back.nodes.empty());
  EXPECT_TRUE(back.tensors.empty());
  EXPECT_TRUE(back.input_ids_and_refs.empty());
}

TEST(GpuModelStoreTest, ShortOrOutsideRootBuffersFailVerification) {
  const std::vector<uint8_t> good = Store(SmallModel());
  ASSERT_TRUE(Verifies(good));
  // A buffer cut to its first 11 bytes, and eight zero bytes, must both fail.
  EXPECT_FALSE(Verifies(std::vector<uint8_t>(good.begin(), good.begin() + 11)));
  EXPECT_FALSE(Verifies(std::vector<uint8_t>(8, 0)));
  std::vector<uint8_t> outside = good;
  // The first four bytes hold the little-endian root offset; here it is set to 64 bytes past the
  // end of the buffer.
  const uint32_t offset = static_cast<uint32_t>(good.size()) + 64;
  for (int i = 0; i < 4; ++i) outside[i] = (offset >> (8 * i)) & 0xFF;
  EXPECT_FALSE(Verifies(outside));
}

TEST(GpuModelStoreTest, MapsFilledInAnyOrderGiveTheSameBytes) {
  GpuModel ascending, descending;
  // A different bucket count makes the two maps iterate in different orders, even though they hold
  // the same contents.
  descending.tensors.reserve(4096);
  for (ValueId id = 0; id < 64; ++id) {
    ascending.tensors[id] = Desc(BHWC(1, 1, 1, 1 + id % 5));
    // Id k gets the channel count 1 + k % 5 in both maps, so the two models are equal id for id.
    descending.tensors[63 - id] = Desc(BHWC(1, 1, 1, 1 + (63 - id) % 5));
    ascending.const_tensors[100 + id] = Desc(BHWC(1, 1, 2, 1));
    descending.const_tensors[163 - id] = Desc(BHWC(1, 1, 2, 1));
  }
  // Otherwise the test would show nothing. The whole order is compared: the
  // first keys alone coincide in some runs, the hash being seeded per process.
  const auto keys = [](const GpuModel& model) {
    std::vector<ValueId> ids;
    for (const auto& [id, tensor] : model.tensors) ids.push_back(id);
    return ids;
  };
  // If both maps iterated alike, equal bytes would prove nothing about the sorting.
  ASSERT_NE(keys(ascending), keys(descending));
  EXPECT_EQ(Store(ascending), Store(descending));
}

// A model written by hand, as another writer might: repeated ids and names.
std::vector<uint8_t> RepeatedEntries() {
  FlatBufferBuilder b;
  // Each descriptor carries two state variables with the same key; decoding is expected to keep
  // the later one.
  const auto tensor = [&](DataType type, int8_t access) {
    const auto state = b.CreateVector(std::vector<Offset<fb::StateVariable>>{
        fb::CreateStateVariableDirect(b, "key", "early"),
        fb::CreateStateVariableDirect(b, "key", "late")});
    const auto base = fb::CreateGPUObjectDescriptor(b, state, access);
    return fb::CreateTensorDescriptor(
        b, base, ToFB(type), 1, ToLayoutCode(Layout::HWC),
        fb::CreateBHWDC(b, 1, 1, 1, 1, 4), b.CreateVector<uint8_t>({}));
  };
  // Two entries for id 1, FLOAT32 first and FLOAT16 second.
  const std::vector<Offset<fb::TensorDescWithId>> tensors = {
      fb::CreateTensorDescWithId(b, tensor(DataType::FLOAT32, 0), 1),
      fb::CreateTensorDescWithId(b, tensor(DataType::FLOAT16, 0), 1)};
  // Argument "a" first inactive with 1, then active with 2.
  const std::vector<Offset<fb::IntValue>> ints = {
      fb::CreateIntValueDirect(b, "a", 1, false),
      fb::CreateIntValueDirect(b, "a", 2, true)};
  // Two references named "t", with access codes 1 and then 2.
  const std::vector<Offset<fb::TensorDescriptorMapValue>> refs = {
      fb::CreateTensorDescriptorMapValueDirect(b, "t",
                                               tensor(DataType::INT32, 1)),
      fb::CreateTensorDescriptorMapValueDirect(b, "t",
                                               tensor(DataType::FLOAT16, 2))};
  const auto no_buffers =
      b.CreateVector(std::vector<Offset<fb::BufferDescriptorMapValue>>());
  const auto no_tensors =
      b.CreateVector(std::vector<Offset<fb::TensorDescriptorMapValue>>());
  const auto args = fb::CreateArguments(
      b, b.CreateVector(ints),
      b.CreateVector(std::vector<Offset<fb::FloatValue>>()),
      b.CreateVector(std::vector<Offset<fb::HalfValue>>()), no_buffers,
      b.CreateVector(refs), no_buffers, no_tensors);
  // One source name and one destination name, matching the node's single input id and single
  // output id.
  const auto op = fb::CreateGPUOperation(
      b, args, fb::CreateInt3(b, 8, 4, 1), 0, 0, 3, fb::CreateInt3(b, 0, 1, 2),
      fb::CreateInt3(b, 1, 1, 1),
      b.CreateVectorOfStrings(std::vector<std::string>{"src_tensor"}),
      b.CreateVectorOfStrings(std::vector<std::string>{"dst_tensor"}),
      fb::CreateInt3(b, 1, 1, 1));
  const std::vector<Offset<fb::GpuNode>> nodes = {fb::CreateGpuNode(
      b, op, b.CreateVector<int32_t>({1}), b.CreateVector<int32_t>({1}),
      b.CreateString("n"))};
  // Every other vector is present but empty, so only the repeated entries set this buffer apart
  // from a valid one.
  const auto model = fb::CreateGpuModel(
      b, b.CreateVector(nodes), b.CreateVector(tensors),
      b.CreateVector(std::vector<Offset<fb::TensorDescWithId>>()),
      b.CreateVector<int32_t>({}), b.CreateVector<int32_t>({}),
      b.CreateVector<int64_t>({}), b.CreateVector<int64_t>({}),
      b.CreateVector(std::vector<Offset<fb::PairOfValueIds>>()));
  b.Finish(pelkar::data::CreateInferenceContext(b, model));
  return std::vector<uint8_t>(b.GetBufferPointer(),
                              b.GetBufferPointer() + b.GetSize());
}

TEST(GpuModelStoreTest, LaterDuplicatesWin) {
  GpuModel model;
  ASSERT_TRUE(Restore(RepeatedEntries(), &model).ok());
  ASSERT_EQ(model.tensors.size(), 1u);
  EXPECT_EQ(model.tensors.at(1).GetDataType(), DataType::FLOAT16);
  EXPECT_EQ(model.tensors.at(1).GetStateVar("key"), "late");
  const Arguments& args = model.nodes[0].gpu_operation->args_;
  EXPECT_EQ(args.int_values().at("a").value, 2);
  EXPECT_TRUE(args.int_values().at("a").active);
  ASSERT_EQ(args.object_refs().size(), 1u);
  const auto* ref =
      dynamic_cast<const TensorDescriptor*>(args.object_refs().at("t").get());
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->GetDataType(), DataType::FLOAT16);
  // Access code 2 comes back as READ_WRITE, so the second reference is the one kept.
  EXPECT_EQ(ref->GetAccess(), AccessType::READ_WRITE);
}

// What a crafted buffer differs in from a valid one-node model.
struct Craft {
  // The table, vector or string field written as absent.
  std::string absent;
  // With these defaults CraftModel gives a model that restores, as the first block of the refusal
  // test asserts; each case changes one field.
  int8_t data_type = 2;
  int8_t storage = 1;
  int8_t element_type = 2;
  int8_t memory = 0;
  int8_t access = 0;
  int8_t grid_mode = 1;
  BHWDC tensor_shape = BHWDC(1, 2, 2, 1, 4);
  // Bytes of contents of tensor 1; -1: none.
  int tensor_bytes = -1;
  BHWDC object_shape = BHWDC(1, 1, 1, 1, 4);
  int buffer_size = 16;
  int buffer_bytes = 16;
  // Id 0 names tensor 0, so the defaults pass the id checks.
  int node_input = 0;
  int model_input = 0;
  // Number of input_refs entries; 1 matches the single model input id.
  int input_refs = 1;
  // Number of source tensor names; 1 matches the node's single input id.
  int src_names = 1;
  int grid_dimension = 3;
  Vec3<int> launch_order = Vec3<int>(0, 1, 2);
  Vec3<int> work_group = Vec3<int>(8, 4, 1);
};

std::vector<uint8_t> CraftModel(const Craft& c) {
  FlatBufferBuilder b;
  // A null offset leaves the field out.
  const auto unless = [&](const char* field, auto offset) {
    // When `field` is the one chosen as absent, a default offset is returned in place of the built
    // one.
    return c.absent == field ? decltype(offset)() : offset;
  };
  // Called anew for each descriptor, so making a base field absent affects every tensor and buffer
  // that uses it.
  const auto base = [&]() {
    const auto state = b.CreateVector(std::vector<Offset<fb::StateVariable>>{
        fb::CreateStateVariable(
            b, b.CreateString("k"),
            unless("StateVariable.value", b.CreateString("v")))});
    return fb::CreateGPUObjectDescriptor(
        b, unless("GPUObjectDescriptor.state_vars", state), c.access);
  };
  const auto tensor = [&](const BHWDC& shape, int bytes) {
    const auto fb_base = unless("TensorDescriptor.base_obj", base());
    const auto fb_shape = unless(
        "TensorDescriptor.shape",
        fb::CreateBHWDC(b, shape.b, shape.h, shape.w, shape.d, shape.c));
    // A negative byte count becomes an empty but present data vector through std::max.
    const auto data = unless(
        "TensorDescriptor.data",
        b.CreateVector(std::vector<uint8_t>(std::max(bytes, 0), 1)));
    return fb::CreateTensorDescriptor(b, fb_base,
                                      static_cast<fb::DataType>(c.data_type),
                                      c.storage, 1, fb_shape, data);
  };
  // Tensor 0 is always well-formed; tensor 1 carries the shape and content changes.
  const std::vector<Offset<fb::TensorDescWithId>> tensors = {
      fb::CreateTensorDescWithId(
          b, tensor(BHWDC(1, 2, 2, 1, 4), -1), 0),
      fb::CreateTensorDescWithId(
          b, unless("TensorDescWithId.desc",
                    tensor(c.tensor_shape, c.tensor_bytes)),
          1)};
  const std::vector<Offset<fb::IntValue>> ints = {fb::CreateIntValue(
      b, unless("IntValue.name", b.CreateString("k")), 1, true)};
  // The reference has a shape of all zeros, and the default model still restores, so references
  // are not held to the shape check of stored tensors.
  const std::vector<Offset<fb::TensorDescriptorMapValue>> tensor_refs = {
      fb::CreateTensorDescriptorMapValue(
          b, unless("TensorDescriptorMapValue.key", b.CreateString("src")),
          unless("TensorDescriptorMapValue.value",
                 tensor(BHWDC(0, 0, 0, 0, 0), -1)))};
  const std::vector<Offset<fb::TensorDescriptorMapValue>> tensor_objects = {
      fb::CreateTensorDescriptorMapValue(b, b.CreateString("bias"),
                                         tensor(c.object_shape, -1))};
  // By default the size and the number of data bytes are both 16; the cases change one of them.
  const auto buffer = fb::CreateBufferDescriptor(
      b, unless("BufferDescriptor.base_obj", base()),
      static_cast<fb::DataType>(c.element_type), 4, c.memory,
      unless("BufferDescriptor.attributes",
             b.CreateVectorOfStrings(std::vector<std::string>{"a"})),
      c.buffer_size,
      unless("BufferDescriptor.data",
             b.CreateVector(std::vector<uint8_t>(c.buffer_bytes, 2))));
  const std::vector<Offset<fb::BufferDescriptorMapValue>> buffer_objects = {
      fb::CreateBufferDescriptorMapValue(b, b.CreateString("weights"),
                                         buffer)};
  const auto args = fb::CreateArguments(
      b, unless("Arguments.int_values", b.CreateVector(ints)),
      b.CreateVector(std::vector<Offset<fb::FloatValue>>()),
      b.CreateVector(std::vector<Offset<fb::HalfValue>>()),
      b.CreateVector(std::vector<Offset<fb::BufferDescriptorMapValue>>()),
      unless("Arguments.tensor_refs", b.CreateVector(tensor_refs)),
      b.CreateVector(buffer_objects), b.CreateVector(tensor_objects));
  // Source names are "0", "1", and so on, one for each count.
  std::vector<std::string> src_names;
  for (int i = 0; i < c.src_names; ++i) src_names.push_back(absl::StrCat(i));
  const auto int3 = [&](const char* field, const Vec3<int>& v) {
    return unless(field, fb::CreateInt3(b, v.x, v.y, v.z));
  };
  const auto op = fb::CreateGPUOperation(
      b, unless("GPUOperation.arguments", args),
      int3("GPUOperation.work_group_size", c.work_group), c.grid_mode, 0,
      c.grid_dimension,
      int3("GPUOperation.work_group_launch_order", c.launch_order),
      int3("GPUOperation.grid_size", Vec3<int>(2, 2, 1)),
      unless("GPUOperation.src_tensors_names",
             b.CreateVectorOfStrings(src_names)),
      b.CreateVectorOfStrings(std::vector<std::string>{"dst"}),
      int3("GPUOperation.work_groups_count", Vec3<int>(1, 1, 1)));
  const std::vector<Offset<fb::GpuNode>> nodes = {fb::CreateGpuNode(
      b, unless("GpuNode.gpu_op", op),
      unless("GpuNode.input_ids", b.CreateVector<int32_t>({c.node_input})),
      b.CreateVector<int32_t>({1}),
      unless("GpuNode.name", b.CreateString("node")))};
  // One model input of id model_input, and one output id 1 with reference 6.
  const auto model = fb::CreateGpuModel(
      b, unless("GpuModel.nodes", b.CreateVector(nodes)),
      unless("GpuModel.tensors", b.CreateVector(tensors)),
      b.CreateVector(std::vector<Offset<fb::TensorDescWithId>>()),
      b.CreateVector<int32_t>({c.model_input}), b.CreateVector<int32_t>({1}),
      unless("GpuModel.input_refs",
             b.CreateVector(std::vector<int64_t>(c.input_refs, 5))),
      b.CreateVector<int64_t>({6}),
      unless("GpuModel.variable_ids_and_refs",
             b.CreateVector(std::vector<Offset<fb::PairOfValueIds>>())));
  b.Finish(pelkar::data::CreateInferenceContext(b, model));
  return std::vector<uint8_t>(b.GetBufferPointer(),
                              b.GetBufferPointer() + b.GetSize());
}

TEST(GpuModelStoreTest, DecodingRefusesWhatNoWriterWrites) {
  {
    GpuModel model;
    // The unchanged craft must restore; otherwise a refusal in any case below could come from the
    // baseline.
    ASSERT_TRUE(Restore(CraftModel(Craft()), &model).ok());
  }
  struct Case {
    const char* field;
    std::function<void(Craft&)> change;
  };
  // Builds a case whose only change is marking `field` absent; its field name is also the one the
  // error must name.
  const auto absent = [](const char* field) {
    return Case{field, [field](Craft& c) { c.absent = field; }};
  };
  const std::vector<Case> cases = {
      absent("GpuModel.nodes"),
      absent("GpuModel.tensors"),
      absent("GpuModel.variable_ids_and_refs"),
      absent("GpuNode.gpu_op"),
      absent("GpuNode.input_ids"),
      absent("GpuNode.name"),
      absent("TensorDescWithId.desc"),
      absent("GPUOperation.arguments"),
      absent("GPUOperation.work_group_size"),
      absent("GPUOperation.work_group_launch_order"),
      absent("GPUOperation.grid_size"),
      absent("GPUOperation.work_groups_count"),
      absent("GPUOperation.src_tensors_names"),
      absent("Arguments.int_values"),
      absent("Arguments.tensor_refs"),
      absent("IntValue.name"),
      absent("TensorDescriptorMapValue.key"),
      absent("TensorDescriptorMapValue.value"),
      absent("TensorDescriptor.base_obj"),
      absent("TensorDescriptor.shape"),
      absent("TensorDescriptor.data"),
      absent("BufferDescriptor.base_obj"),
      absent("BufferDescriptor.attributes"),
      absent("BufferDescriptor.data"),
      absent("GPUObjectDescriptor.state_vars"),
      absent("StateVariable.value"),
      {"GpuModel.input_refs", [](Craft& c) { c.input_refs = 2; }},
      {"GpuModel.input_refs", [](Craft& c) { c.absent = "GpuModel.input_refs"; }},
      {"TensorDescriptor.data_type", [](Craft& c) { c.data_type = 21; }},
      {"TensorDescriptor.data_type", [](Craft& c) { c.data_type = -1; }},
      {"TensorDescriptor.storage_type", [](Craft& c) { c.storage = 7; }},
      {"BufferDescriptor.element_type", [](Craft& c) { c.element_type = 21; }},
      {"BufferDescriptor.memory_type", [](Craft& c) { c.memory = 3; }},
      {"GPUObjectDescriptor.access_type", [](Craft& c) { c.access = 3; }},
      {"GPUOperation.tensor_to_grid", [](Craft& c) { c.grid_mode = 5; }},
      {"TensorDescWithId.desc.shape",
       [](Craft& c) { c.tensor_shape = BHWDC(1, 0, 2, 1, 4); }},
      {"TensorDescWithId.desc.shape",
       [](Craft& c) { c.tensor_shape = BHWDC(1, 65536, 32768, 1, 1); }},
      {"TensorDescriptor.shape",
       [](Craft& c) { c.object_shape = BHWDC(1, 1, -1, 1, 4); }},
      {"TensorDescriptor.data", [](Craft& c) { c.tensor_bytes = 5; }},
      {"BufferDescriptor.data", [](Craft& c) { c.buffer_bytes = 17; }},
      {"BufferDescriptor.size", [](Craft& c) { c.buffer_size = -1; }},
      {"GpuNode.input_ids", [](Craft& c) { c.node_input = 9; }},
      {"GpuModel.input_ids", [](Craft& c) { c.model_input = 9; }},
      {"GpuNode.input_ids", [](Craft& c) { c.src_names = 2; }},
      {"GPUOperation.grid_dimension", [](Craft& c) { c.grid_dimension = 0; }},
      {"GPUOperation.grid_dimension", [](Craft& c) { c.grid_dimension = 4; }},
      {"GPUOperation.work_group_launch_order",
       [](Craft& c) { c.launch_order = Vec3<int>(0, 0, 1); }},
      {"GPUOperation.work_group_launch_order",
       [](Craft& c) { c.launch_order = Vec3<int>(0, 1, 3); }},
      {"GPUOperation.work_group_size",
       [](Craft& c) { c.work_group = Vec3<int>(8, 0, 1); }},
  };
  // Each case starts from the default craft and makes its single change.
  for (const Case& test : cases) {
    Craft craft;
    test.change(craft);
    SCOPED_TRACE(absl::StrCat(test.field, " absent: ", craft.absent));
    const std::vector<uint8_t> bytes = CraftModel(craft);
    // The bytes must verify, so that the refusal comes from Decode and not from the verifier.
    ASSERT_TRUE(Verifies(bytes));
    GpuModel model;
    const absl::Status status = Restore(bytes, &model);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    // The trailing space keeps a name like "TensorDescriptor.data" from matching an error about
    // "TensorDescriptor.data_type".
    EXPECT_THAT(status.message(),
                HasSubstr(absl::StrCat("Invalid stored model: ", test.field,
                                       " ")));
  }
}

// A descriptor kind the format has no table for.
class ForeignDescriptor : public GPUObjectDescriptor {};

TEST(GpuModelStoreTest, LosslessCheckNamesWhatTheFormatWouldDrop) {
  // The unchanged model must pass, so each failure below comes from its own change.
  EXPECT_TRUE(CheckLosslessEncoding(SmallModel()).ok());
  struct Case {
    const char* message;
    std::function<void(GpuModel&)> change;
  };
  // The whole message is compared, node index and name or tensor id included.
  const std::vector<Case> cases = {
      {"Node 1 (convolution_2d 1 -> add 2), argument mask: unsigned scalars "
       "can not be stored",
       [](GpuModel& m) { m.nodes[1].gpu_operation->args_.AddUint("mask", 1); }},
      {"Node 0 (convolution_2d 0), argument filter: only buffer and tensor "
       "descriptors can be stored",
       [](GpuModel& m) {
         m.nodes[0].gpu_operation->args_.AddObject(
             "filter", std::make_unique<ForeignDescriptor>());
       }},
      {"Node 0 (convolution_2d 0), argument weights: layout ohwi can not be "
       "stored",
       [](GpuModel& m) {
         m.nodes[0].gpu_operation->args_.AddObject(
             "weights",
             std::make_unique<TensorDescriptor>(
                 DataType::FLOAT32, TensorStorageType::BUFFER, Layout::OHWI));
       }},
      {"Tensor 2: layout chw can not be stored",
       [](GpuModel& m) {
         // Replaces tensor 2 with a CHW descriptor, a layout that has no stored code.
         m.tensors[2] = TensorDescriptor(DataType::FLOAT32,
                                         TensorStorageType::BUFFER,
                                         Layout::CHW);
       }},
  };
  for (const Case& c : cases) {
    // A fresh model for each case, so the changes do not add up.
    GpuModel model = SmallModel();
    c.change(model);
    const absl::Status status = CheckLosslessEncoding(model);
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message(), c.message);
  }
}

}  // namespace
}  // namespace gpu_model_test
}  // namespace sorvane
