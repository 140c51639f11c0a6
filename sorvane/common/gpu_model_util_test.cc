// Graph to GPU model with a table-driven selector over landed kernels:
// descriptors, selection, ids, pruning, and the merging of elementwise and
// reorder kernels.

#include "sorvane/common/gpu_model_util.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/table_op_selector.h"

namespace sorvane {
namespace gpu_model_util_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = ::sorvane::testing::TableOpSelector::Kind;
using ::sorvane::testing::TableOpSelector;
using S = TensorStorageType;

// The Vulkan limits of lavapipe.
GpuInfo Lavapipe() {
  // Parses the device description into `info` first, so the Vulkan limits written afterwards are
  // the ones the conversion sees. max_compute_work_group_count is left untouched, which is why
  // converting a 2^24-wide tensor with this device alone still succeeds in
  // KernelsAreChosenWithinTheDevicesWorkGroupCounts.
  GpuInfo info;
  GetGpuInfoFromDeviceDescription("llvmpipe (LLVM 15.0.6, 256 bits)",
                                  GpuApi::kVulkan, &info);
  // Tests copy the returned info and override single fields, such as gpu_api or the work-group
  // counts, leaving the rest of these limits in place.
  VulkanInfo& vk = info.vulkan_info;
  vk.max_image_dimension_1d = 16384;
  vk.max_image_dimension_2d = 16384;
  vk.max_image_dimension_3d = 2048;
  vk.max_image_array_layers = 2048;
  vk.max_texel_buffer_elements = 134217728;
  vk.max_uniform_buffer_range = 65536;
  vk.max_storage_buffer_range = 2147483647;
  // ImposedDescriptorsAreChecked and APairOverThePushConstantLimitStaysTwoNodes compare against
  // these values: 16384 refuses a texture 40000 wide, and 128 bytes of push constants decide
  // whether two elementwise kernels merge.
  vk.max_push_constants_size = 128;
  vk.max_per_stage_descriptor_storage_buffers = 1000000;
  vk.max_per_stage_descriptor_sampled_images = 1000000;
  vk.max_compute_work_group_invocations = 1024;
  // The same 1024 limit applies in all three dimensions.
  for (int i = 0; i < 3; ++i) vk.max_compute_work_group_size[i] = 1024;
  return info;
}

// Builds the graphs of the tests; node ids count from 0 in creation order.
class Graph {
 public:
  // Value ids come from the graph in creation order, so a test can predict the ids the conversion
  // hands out after them.
  Value* AddValue(const BHWC& shape, DataType type = DataType::FLOAT32) {
    Value* value = graph_.NewValue();
    value->tensor.shape = shape;
    value->tensor.type = type;
    // The ref is the id plus 100, so an (id, ref) pair in the model's input or variable lists
    // shows both fields at once; UnusedTensorsArePruned checks these exact pairs.
    value->tensor.ref = value->id + 100;
    return value;
  }
  // Inputs are attached in list order, which becomes the node's input order; the add and mul
  // ordering tests depend on that order.
  Node* AddNode(const std::string& type, const std::vector<Value*>& inputs,
                const std::vector<Value*>& outputs) {
    Node* node = graph_.NewNode();
    node->operation.type = type;
    for (const Value* input : inputs) {
      // EXPECT_TRUE records a failed link but does not stop; the test goes on with a partly wired
      // graph.
      EXPECT_TRUE(graph_.AddConsumer(node->id, input->id).ok());
    }
    for (const Value* output : outputs) {
      EXPECT_TRUE(graph_.SetProducer(node->id, output->id).ok());
    }
    return node;
  }
  // One node, one output value of `shape`.
  Value* Add(const std::string& type, const std::vector<Value*>& inputs,
             const BHWC& shape = BHWC(1, 2, 2, 4)) {
    // The default 1x2x2x4 output is shared by most tests. A different shape gives the node an
    // output unlike its input, as the broadcast, grid and work-group tests need.
    Value* output = AddValue(shape);
    AddNode(type, inputs, {output});
    return output;
  }
  // The data is always held as floats, even for INT32 or BOOL values;
  // ConstantsThatDoNotFitAreRefused shows the conversion checking that each float fits the value's
  // type.
  Value* Const(const BHWC& shape, std::vector<float> data,
               DataType type = DataType::FLOAT32) {
    Value* output = AddValue(shape, type);
    ConstTensorAttributes attr;
    // The attribute shape matches the value here; the refusal test builds its own const node so
    // that the two shapes can differ.
    attr.tensor.shape = shape;
    attr.tensor.data = std::move(data);
    // The const node carries its tensor in its attributes. ConstantsBecomeDataNotNodes shows it
    // ending up as a const_tensors entry rather than as a GpuNode.
    AddNode("const", {}, {output})->operation.attributes = std::move(attr);
    return output;
  }

  GraphFloat32& graph() { return graph_; }

 private:
  GraphFloat32 graph_;
};

// Maps each operation type to the behaviour TableOpSelector gives it. Types missing from the
// table, such as "softmax", come back as Unimplemented. "pad" and "tile" produce the broken
// selections that BrokenSelectionsAreInternalErrors expects.
const std::map<std::string, Kind>& Kinds() {
  // Allocated once and never deleted, so the map stays alive across every test that reads it.
  static const auto* kinds = new std::map<std::string, Kind>{
      {"convolution_2d", Kind::kKernel},
      {"cast", Kind::kKernel},
      {"neg", Kind::kElementwise},
      {"abs", Kind::kElementwise},
      {"add", Kind::kTwoInputElementwise},
      {"mul", Kind::kTwoInputElementwise},
      {"maximum", Kind::kTwoInputElementwise},
      {"reshape", Kind::kReorder},
      {"prelu", Kind::kKernelWithBias},
      {"lstm", Kind::kTwoKernels},
      {"pad", Kind::kUnknownNewTensor},
      {"tile", Kind::kNoKernel},
  };
  return *kinds;
}

// Keeps the model next to the status, because on failure the model is only partly filled and tests
// look at the status alone.
struct Converted {
  absl::Status status;
  GpuModel model;
};

// Default arguments give most tests a one-line call: empty create info, the Vulkan device above,
// and a fresh table selector.
Converted Convert(Graph& graph, CreateGpuModelInfo info = {},
                  const GpuInfo& gpu = Lavapipe(),
                  TableOpSelector* selector = nullptr) {
  // Tests that leave storage unset get BUFFER; a test that sets a storage type keeps it.
  if (info.storage_type == S::UNKNOWN) info.storage_type = S::BUFFER;
  // Built on every call but used only when no selector is passed. A local is enough because the
  // selector is used only during GraphToGpuModel.
  TableOpSelector own(Kinds());
  Converted result;
  result.status = GraphToGpuModel(graph.graph(), info, gpu,
                                  selector != nullptr ? selector : &own,
                                  &result.model);
  return result;
}

// Merged kernels show up in these names as "a -> b", so a list of names shows both which nodes
// survived and what merged into them.
std::vector<std::string> Names(const GpuModel& model) {
  std::vector<std::string> names;
  for (const GpuNode& node : model.nodes) names.push_back(node.name);
  return names;
}

// Each case builds in -> convolution -> mid -> convolution -> out and imposes descriptors by id.
// The expected code, and for failures the exact message, show which check of the imposed
// descriptors fires.
TEST(GraphToGpuModelTest, ImposedDescriptorsAreChecked) {
  struct Case {
    const char* name;
    BHWC shape;
    GpuApi api;
    // Receives the ids of the input, intermediate and output values, so each case can pick the
    // tensor it constrains.
    std::function<void(CreateGpuModelInfo&, ValueId in, ValueId mid,
                       ValueId out)>
        impose;
    absl::StatusCode code;
    const char* message;
  };
  const BHWC shape(1, 2, 2, 4);
  // Storage defaults to BUFFER, so only the texture cases name one.
  const auto desc = [](DataType type, Layout layout,
                       S storage = S::BUFFER) {
    return TensorDescriptor(type, storage, layout);
  };
  const std::vector<Case> cases = {
      {"intersect", shape, GpuApi::kVulkan,
       [&](CreateGpuModelInfo& i, ValueId in, ValueId, ValueId) {
         // The same id in predefined and in external_mutable_tensors is refused, even though the
         // descriptors are equal.
         i.predefined[in] = desc(DataType::FLOAT32, Layout::HWC);
         i.external_mutable_tensors[in] = desc(DataType::FLOAT32, Layout::HWC);
       },
       absl::StatusCode::kInvalidArgument,
       "Tensors ids from predefined / external_immutable_tensors / "
       "external_mutable_tensors should not intersect."},
      {"intermediate", shape, GpuApi::kVulkan,
       [&](CreateGpuModelInfo& i, ValueId, ValueId mid, ValueId) {
         // mid is produced and consumed inside the graph, so it cannot be imposed.
         i.predefined[mid] = desc(DataType::FLOAT32, Layout::HWC);
       },
       absl::StatusCode::kInvalidArgument,
       "Currently external can be used only for graph inputs/outputs"},
      {"precision", shape, GpuApi::kVulkan,
       [&](CreateGpuModelInfo& i, ValueId in, ValueId, ValueId) {
         // F16 computation with an F32 descriptor mismatches on Vulkan.
         i.precision = CalculationsPrecision::F16;
         i.predefined[in] = desc(DataType::FLOAT32, Layout::HWC);
       },
       absl::StatusCode::kInvalidArgument,
       "Global precision and precision of predefined/external tensors must "
       "be synchronized."},
      {"webgpu input exception", shape, GpuApi::kWebGpu,
       [&](CreateGpuModelInfo& i, ValueId in, ValueId, ValueId) {
         // On WebGPU the same mismatch is accepted for a four-channel graph input on TEXTURE_2D.
         // The next two cases show it refused on the output and with five channels.
         i.precision = CalculationsPrecision::F16;
         i.predefined[in] =
             desc(DataType::FLOAT32, Layout::HWC, S::TEXTURE_2D);
       },
       absl::StatusCode::kOk, ""},
      {"webgpu output", shape, GpuApi::kWebGpu,
       [&](CreateGpuModelInfo& i, ValueId, ValueId, ValueId out) {
         i.precision = CalculationsPrecision::F16;
         i.predefined[out] =
             desc(DataType::FLOAT32, Layout::HWC, S::TEXTURE_2D);
       },
       absl::StatusCode::kInvalidArgument,
       "Global precision and precision of predefined/external tensors must "
       "be synchronized."},
      {"webgpu five channels", BHWC(1, 2, 2, 5), GpuApi::kWebGpu,
       [&](CreateGpuModelInfo& i, ValueId in, ValueId, ValueId) {
         i.precision = CalculationsPrecision::F16;
         i.predefined[in] =
             desc(DataType::FLOAT32, Layout::HWC, S::TEXTURE_2D);
       },
       absl::StatusCode::kInvalidArgument,
       "Global precision and precision of predefined/external tensors must "
       "be synchronized."},
      {"depth", shape, GpuApi::kVulkan,
       [&](CreateGpuModelInfo& i, ValueId in, ValueId, ValueId) {
         // HWDC carries a depth axis, which imposed descriptors refuse.
         i.external_mutable_tensors[in] =
             desc(DataType::FLOAT32, Layout::HWDC);
       },
       absl::StatusCode::kInvalidArgument,
       "Currently no support of Depth dimension in predefined/external "
       "tensors."},
      {"batch axis for batch 1", shape, GpuApi::kVulkan,
       [&](CreateGpuModelInfo& i, ValueId in, ValueId, ValueId) {
         // A layout with a batch axis must meet a shape whose batch is above 1, and the next case
         // refuses batch 2 without one.
         i.predefined[in] = desc(DataType::FLOAT32, Layout::BHWC);
       },
       absl::StatusCode::kInvalidArgument, "Wrong layout, batch mismatch."},
      {"no batch axis for batch 2", BHWC(2, 2, 2, 4), GpuApi::kVulkan,
       [&](CreateGpuModelInfo& i, ValueId, ValueId, ValueId out) {
         i.predefined[out] = desc(DataType::FLOAT32, Layout::HWC);
       },
       absl::StatusCode::kInvalidArgument, "Wrong layout, batch mismatch."},
      {"too large", BHWC(1, 2, 40000, 4), GpuApi::kVulkan,
       [&](CreateGpuModelInfo& i, ValueId in, ValueId, ValueId) {
         // A width of 40000 is above the 16384 image dimension Lavapipe() sets, so the 2D texture
         // cannot be allocated and the error is Unavailable rather than InvalidArgument.
         i.predefined[in] =
             desc(DataType::FLOAT32, Layout::HWC, S::TEXTURE_2D);
       },
       absl::StatusCode::kUnavailable,
       "Current device can not allocate tensor with this shape for "
       "predefined/external descriptor."},
      {"accepted", shape, GpuApi::kVulkan,
       [&](CreateGpuModelInfo& i, ValueId in, ValueId, ValueId out) {
         // Buffer on the input and texture on the output, both F32 under the default precision,
         // pass every check.
         i.predefined[in] = desc(DataType::FLOAT32, Layout::HWC, S::BUFFER);
         i.external_mutable_tensors[out] =
             desc(DataType::FLOAT32, Layout::HWC, S::TEXTURE_2D);
       },
       absl::StatusCode::kOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    Value* in = graph.AddValue(c.shape);
    Value* mid = graph.Add("convolution_2d", {in}, c.shape);
    Value* out = graph.Add("convolution_2d", {mid}, c.shape);
    CreateGpuModelInfo info;
    c.impose(info, in->id, mid->id, out->id);
    GpuInfo gpu = Lavapipe();
    // Only the API changes; the Vulkan limits from Lavapipe() stay in place for the WebGPU cases.
    gpu.gpu_api = c.api;
    const Converted result = Convert(graph, info, gpu);
    EXPECT_EQ(result.status.code(), c.code) << result.status;
    // Successful cases have no message to compare.
    if (c.code != absl::StatusCode::kOk) {
      EXPECT_EQ(result.status.message(), c.message);
    }
  }
}

TEST(GraphToGpuModelTest, ImposedDescriptorIsUsedAsGiven) {
  Graph graph;
  Value* in = graph.AddValue(BHWC(1, 2, 2, 4));
  Value* out = graph.Add("convolution_2d", {in});
  CreateGpuModelInfo info;
  TensorDescriptor imposed(DataType::FLOAT32, S::TEXTURE_2D, Layout::HWC);
  // Set away from its default so that the check below shows the conversion kept the flag instead
  // of computing its own.
  imposed.set_write_only_image_buffer_as_buffer(false);
  info.external_mutable_tensors[out->id] = imposed;
  const Converted result = Convert(graph, info);
  ASSERT_TRUE(result.status.ok()) << result.status;
  const TensorDescriptor& desc = result.model.tensors.at(out->id);
  EXPECT_EQ(desc.GetStorageType(), S::TEXTURE_2D);
  EXPECT_FALSE(desc.write_only_image_buffer_as_buffer());
  // The BHWC value shape 1x2x2x4 is filled in as BHWDC with depth 1.
  EXPECT_EQ(desc.GetBHWDCShape(), BHWDC(1, 2, 2, 1, 4));
  // The input, which has no imposed descriptor, takes the BUFFER storage that Convert defaults to.
  EXPECT_EQ(result.model.tensors.at(in->id).GetStorageType(), S::BUFFER);
}

// OpenCL is where a GPU tells which single-texture layouts it has.
GpuInfo OpenCl(bool rgb_float_images) {
  // Only the OpenCL fields are filled, and they are large enough for the small tensors of the test
  // below.
  GpuInfo info;
  info.gpu_api = GpuApi::kOpenCl;
  OpenClInfo& cl = info.opencl_info;
  cl.cl_version = 3;
  cl.supports_images = true;
  cl.buffer_max_size = cl.max_allocation_size = 1 << 30;
  cl.image2d_max_width = cl.image2d_max_height = 16384;
  cl.image_buffer_max_size = 1 << 27;
  cl.image_array_max_layers = 2048;
  cl.image3d_max_width = cl.image3d_max_height = cl.image3d_max_depth = 2048;
  // Lists float32 as having a three-channel 2D image type, the one switch the single-texture case
  // below depends on.
  if (rgb_float_images) cl.supported_image2d_types.rgb_layout = {DataType::FLOAT32};
  return info;
}

// A three-channel input becomes SINGLE_TEXTURE_2D for every texture storage, but only on OpenCL
// with float RGB images. Buffers, devices without those images, and Vulkan keep the requested
// storage. The four-channel output always keeps it.
TEST(GraphToGpuModelTest, FewChannelsOnTexturesGetASingleTexture) {
  struct Case {
    const char* name;
    GpuInfo gpu;
    S storage;
    S three_channels;
  };
  const std::vector<Case> cases = {
      {"2D", OpenCl(true), S::TEXTURE_2D, S::SINGLE_TEXTURE_2D},
      {"array", OpenCl(true), S::TEXTURE_ARRAY, S::SINGLE_TEXTURE_2D},
      {"3D", OpenCl(true), S::TEXTURE_3D, S::SINGLE_TEXTURE_2D},
      {"buffer", OpenCl(true), S::BUFFER, S::BUFFER},
      {"no such images", OpenCl(false), S::TEXTURE_2D, S::TEXTURE_2D},
      {"vulkan", Lavapipe(), S::TEXTURE_2D, S::TEXTURE_2D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    Value* three = graph.AddValue(BHWC(1, 4, 4, 3));
    Value* four = graph.Add("convolution_2d", {three}, BHWC(1, 4, 4, 4));
    CreateGpuModelInfo info;
    info.storage_type = c.storage;
    const Converted result = Convert(graph, info, c.gpu);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_EQ(result.model.tensors.at(three->id).GetStorageType(),
              c.three_channels);
    EXPECT_EQ(result.model.tensors.at(four->id).GetStorageType(), c.storage);
    EXPECT_FALSE(
        result.model.tensors.at(four->id).write_only_2d_texture_as_buffer());
  }
}

// The device description alone decides the flag on the texture input: true for the AMD and A12
// descriptions, false for A7.
TEST(GraphToGpuModelTest, MetalWritesTexturesAsBuffersButOnTheFirstApples) {
  const std::vector<std::pair<const char*, bool>> devices = {
      {"AMD Radeon Pro 5500M", true},
      {"Apple A7 GPU", false},
      {"Apple A12 GPU", true},
  };
  for (const auto& [device, as_buffer] : devices) {
    SCOPED_TRACE(device);
    GpuInfo gpu;
    GetGpuInfoFromDeviceDescription(device, GpuApi::kMetal, &gpu);
    MetalInfo& metal = gpu.metal_info;
    // Buffer and texture limits are set so the small textures fit.
    metal.buffer_max_size = 1 << 30;
    metal.image2d_max_width = metal.image2d_max_height = 16384;
    Graph graph;
    Value* in = graph.AddValue(BHWC(1, 4, 4, 4));
    graph.Add("convolution_2d", {in});
    CreateGpuModelInfo info;
    info.storage_type = S::TEXTURE_2D;
    const Converted result = Convert(graph, info, gpu);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_EQ(
        result.model.tensors.at(in->id).write_only_2d_texture_as_buffer(),
        as_buffer);
  }
}

TEST(GraphToGpuModelTest, ValueTypesFollowThePrecisionButCastsAndIntegers) {
  Graph graph;
  Value* in = graph.AddValue(BHWC(1, 2, 2, 4));
  // A cast whose output is a graph output keeps the value's declared FLOAT32 under every
  // precision.
  Value* cast_out = graph.Add("cast", {in});
  Value* inner_cast = graph.Add("cast", {in});
  Value* after = graph.Add("convolution_2d", {inner_cast});
  // INT32 values keep their integer type whatever the precision.
  Value* ints = graph.AddValue(BHWC(1, 2, 2, 4), DataType::INT32);
  Value* ints_out = graph.AddValue(BHWC(1, 2, 2, 4), DataType::INT32);
  graph.AddNode("convolution_2d", {ints}, {ints_out});
  for (const auto precision :
       {CalculationsPrecision::F32, CalculationsPrecision::F32_F16,
        CalculationsPrecision::F16}) {
    CreateGpuModelInfo info;
    info.precision = precision;
    const Converted result = Convert(graph, info);
    ASSERT_TRUE(result.status.ok()) << result.status;
    // The type expected for computed tensors at this precision; the input and the convolution
    // output must both match it.
    const DataType computed = DeduceDataTypeFromPrecision(precision);
    const auto type = [&](const Value* v) {
      return result.model.tensors.at(v->id).GetDataType();
    };
    EXPECT_EQ(type(in), computed);
    EXPECT_EQ(type(cast_out), DataType::FLOAT32);
    EXPECT_EQ(type(after), computed);
    EXPECT_EQ(type(ints), DataType::INT32);
    EXPECT_EQ(type(ints_out), DataType::INT32);
    // A cast whose output is no graph output follows the precision.
    EXPECT_EQ(type(inner_cast), computed);
  }
}

TEST(GraphToGpuModelTest, ConstantsBecomeDataNotNodes) {
  Graph graph;
  Value* in = graph.AddValue(BHWC(1, 2, 2, 4));
  // The const node for weights is node 0 and the one for ints is node 1, so the only kernel is
  // node 2, "maximum 2".
  Value* weights = graph.Const(BHWC(1, 2, 2, 4), std::vector<float>(16, 0.5f));
  // Read by no node. Only its data and its status as a graph output keep it.
  Value* ints = graph.Const(BHWC(1, 1, 1, 2), {3.0f, -4.0f}, DataType::INT32);
  Value* out = graph.Add("maximum", {in, weights});
  const Converted result = Convert(graph);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_THAT(Names(result.model), ElementsAre("maximum 2"));
  EXPECT_THAT(result.model.nodes[0].inputs, ElementsAre(in->id, weights->id));
  const TensorDescriptor& constant = result.model.const_tensors.at(weights->id);
  // The uploaded bytes match the size the descriptor reports for the value's shape with depth 1.
  EXPECT_EQ(constant.GetData().size(),
            constant.GetSizeInBytesForShape(BHWDC(1, 2, 2, 1, 4)));
  std::vector<float> values(16);
  ASSERT_TRUE(constant.DownloadData(absl::MakeSpan(values)).ok());
  EXPECT_THAT(values, ::testing::Each(0.5f));
  // Read by a node, so a runtime tensor too; the unused constant is not.
  EXPECT_EQ(result.model.tensors.count(weights->id), 1u);
  const TensorDescriptor& int_constant = result.model.const_tensors.at(ints->id);
  // Two int32 channels take 16 bytes, four 4-byte slots; only the first two are read back.
  ASSERT_EQ(int_constant.GetData().size(), 16u);
  int32_t first, second;
  // memcpy reads the bytes without assuming the buffer is aligned for int32.
  std::memcpy(&first, int_constant.GetData().data(), 4);
  std::memcpy(&second, int_constant.GetData().data() + 4, 4);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, -4);
  EXPECT_EQ(result.model.tensors.count(ints->id), 1u);  // a graph output
  EXPECT_EQ(result.model.tensors.count(out->id), 1u);
}

// Every refusal is InvalidArgument and names node 0, because the const node is the only node in
// the graph.
TEST(GraphToGpuModelTest, ConstantsThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    BHWC shape;
    std::vector<float> data;
    DataType type;
    const char* message;
    // GLSL buffers hold no bools.
    S storage = S::BUFFER;
  };
  const std::vector<Case> cases = {
      {"shape", BHWC(1, 1, 2, 4), std::vector<float>(8), DataType::FLOAT32,
       "Constant node 0 holds a tensor of shape {bhwc, {1, 1, 2, 4}} for a "
       "value of shape {bhwc, {1, 1, 1, 4}}"},
      {"fraction", BHWC(1, 1, 1, 4), {1, 2, 2.5f, 3}, DataType::INT32,
       "Constant node 0: value 2.5 at 2 is not an int32"},
      {"range", BHWC(1, 1, 1, 4), {0, 2147483648.0f, 0, 0}, DataType::INT32,
       "Constant node 0: value 2.14748e+09 at 1 is not an int32"},
      {"bool", BHWC(1, 1, 1, 4), {0, 1, 2, 1}, DataType::BOOL,
       "Constant node 0: value 2 at 2 is not a bool", S::TEXTURE_2D},
      {"short", BHWC(1, 1, 1, 4), {1, 2}, DataType::FLOAT32,
       "Upload needs 4 values, got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    // The value is always 1x1x1x4 of the case's type, so only the attribute data and shape vary.
    Value* value = graph.AddValue(BHWC(1, 1, 1, 4), c.type);
    ConstTensorAttributes attr;
    attr.tensor.shape = c.shape;
    attr.tensor.data = c.data;
    graph.AddNode("const", {}, {value})->operation.attributes = attr;
    CreateGpuModelInfo info;
    info.storage_type = c.storage;
    const Converted result = Convert(graph, info);
    EXPECT_EQ(result.status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(result.status.message(), c.message);
  }
}

// Nodes 0 to 3 write p3 and 4 to 7 write p7, both from `in`; node 8 adds.
struct AddOrder {
  Graph graph;
  Value* in;
  Value* p3;
  Value* p7;
  Value* f;  // what node 7 reads
};

AddOrder Chains(const BHWC& p7_shape) {
  AddOrder g;
  g.in = g.graph.AddValue(BHWC(1, 2, 2, 4));
  Value* v = g.in;
  // Nodes 0 to 3; node 3 writes p3.
  for (int i = 0; i < 4; ++i) v = g.graph.Add("convolution_2d", {v});
  g.p3 = v;
  v = g.in;
  // Nodes 4 to 6 from `in` again; node 6 writes f.
  for (int i = 0; i < 3; ++i) v = g.graph.Add("convolution_2d", {v});
  g.f = v;
  // Node 7 writes p7. A one-channel p7_shape makes the later add a broadcast along channels.
  g.p7 = g.graph.Add("convolution_2d", {v}, p7_shape);
  return g;
}

TEST(GraphToGpuModelTest, AddReadsTheInputWrittenLastFirst) {
  {
    AddOrder g = Chains(BHWC(1, 2, 2, 4));
    // p3 comes from node 3 and p7 from node 7, so p7 is the input written last.
    g.graph.Add("add", {g.p3, g.p7});
    const Converted result = Convert(g.graph);
    ASSERT_TRUE(result.status.ok()) << result.status;
    // Reordered, then linked into node 7, the input's producer.
    ASSERT_EQ(result.model.nodes.size(), 8u);
    // Nine nodes become eight: the add joins node 7, whose own input f comes first and the add's
    // other input p3 second, and p7 never appears as a tensor between them.
    EXPECT_EQ(result.model.nodes[7].name, "convolution_2d 7 -> add 8");
    EXPECT_THAT(result.model.nodes[7].inputs, ElementsAre(g.f->id, g.p3->id));
  }
  {
    // Broadcast along channels: the order stays and nothing links.
    AddOrder g = Chains(BHWC(1, 2, 2, 1));
    Value* sum = g.graph.Add("add", {g.p3, g.p7});
    const Converted result = Convert(g.graph);
    ASSERT_TRUE(result.status.ok()) << result.status;
    ASSERT_EQ(result.model.nodes.size(), 9u);
    EXPECT_THAT(result.model.nodes[8].inputs, ElementsAre(g.p3->id, g.p7->id));
    EXPECT_THAT(result.model.nodes[8].outputs, ElementsAre(sum->id));
  }
  {
    // Both graph inputs: a tie, input 0 stays first.
    Graph graph;
    Value* a = graph.AddValue(BHWC(1, 2, 2, 4));
    Value* b = graph.AddValue(BHWC(1, 2, 2, 4));
    graph.Add("mul", {b, a});
    const Converted result = Convert(graph);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_THAT(result.model.nodes[0].inputs, ElementsAre(b->id, a->id));
  }
}

// Value ids are in 0, a 1, b 2 and out 3. The tensors selections add therefore start at 4, handed
// out in selection order: lstm's intermediate first, then prelu's bias.
TEST(GraphToGpuModelTest, SelectedTensorsGetIdsAboveTheGraphs) {
  Graph graph;
  Value* in = graph.AddValue(BHWC(1, 2, 2, 4));
  Value* a = graph.Add("lstm", {in});
  Value* b = graph.Add("prelu", {a});
  Value* out = graph.Add("convolution_2d", {b});
  TableOpSelector selector(Kinds());
  const Converted result = Convert(graph, {}, Lavapipe(), &selector);
  ASSERT_TRUE(result.status.ok()) << result.status;
  // 3 + 1 = 4: the intermediate tensor that links lstm's two kernels.
  const ValueId intermediate = out->id + 1;
  const ValueId bias = out->id + 2;
  EXPECT_THAT(Names(result.model),
              ElementsAre("lstm 0", "lstm 0 second", "prelu 1",
                          "convolution_2d 2"));
  EXPECT_THAT(result.model.nodes[0].outputs, ElementsAre(intermediate));
  EXPECT_THAT(result.model.nodes[1].inputs, ElementsAre(intermediate));
  // prelu reads its graph input and the constant bias its selection created.
  EXPECT_THAT(result.model.nodes[2].inputs, ElementsAre(a->id, bias));
  EXPECT_EQ(result.model.tensors.count(intermediate), 1u);
  EXPECT_EQ(result.model.const_tensors.count(bias), 1u);
  // One mapping per selected node, from the index of a new tensor within the selection to its
  // assigned id; the convolution creates none.
  ASSERT_EQ(selector.mappings().size(), 3u);
  EXPECT_EQ(selector.mappings()[0].at(0), intermediate);
  EXPECT_EQ(selector.mappings()[1].at(0), bias);
  EXPECT_TRUE(selector.mappings()[2].empty());
}

// Values in 0 and out 1, so the bias gets id 2. It is held only as constant data, and the runtime
// tensors stay at two.
TEST(GraphToGpuModelTest, ConstantBiasResolvesWithoutARuntimeTensor) {
  Graph graph;
  Value* in = graph.AddValue(BHWC(1, 3, 5, 6));
  Value* out = graph.Add("prelu", {in}, BHWC(1, 3, 5, 6));
  const Converted result = Convert(graph);
  ASSERT_TRUE(result.status.ok()) << result.status;
  const ValueId bias = out->id + 1;
  EXPECT_EQ(result.model.const_tensors.count(bias), 1u);
  EXPECT_EQ(result.model.tensors.count(bias), 0u);
  EXPECT_EQ(result.model.tensors.size(), 2u);
  // For output 1x3x5x6: x is w*b = 5, y is h*d = 3, z is (6 + 3) / 4 = 2 slices.
  EXPECT_EQ(result.model.nodes[0].gpu_operation->grid_size_,
            Vec3<int>(5, 3, 2));
}

TEST(GraphToGpuModelTest, UnusedTensorsArePruned) {
  Graph graph;
  Value* in = graph.AddValue(BHWC(1, 2, 2, 4));
  Value* mid = graph.Add("neg", {in});
  Value* out = graph.Add("abs", {mid});
  // Neither produced nor consumed, so it counts as both a graph input and a graph output.
  Value* variable = graph.AddValue(BHWC(1, 1, 1, 4));
  variable->tensor.is_variable_input = true;
  const Converted result = Convert(graph);
  ASSERT_TRUE(result.status.ok()) << result.status;
  // neg and abs merge into one kernel, so mid is written by no kernel and drops out of the
  // tensors.
  EXPECT_THAT(Names(result.model), ElementsAre("neg 0 -> abs 1"));
  EXPECT_EQ(result.model.tensors.count(mid->id), 0u);
  EXPECT_EQ(result.model.tensors.count(in->id), 1u);
  EXPECT_EQ(result.model.tensors.count(out->id), 1u);
  // A graph input (and output), so kept.
  EXPECT_EQ(result.model.tensors.count(variable->id), 1u);
  EXPECT_THAT(result.model.variable_ids_and_refs,
              ElementsAre(std::make_pair(variable->id, variable->id + 100)));
  EXPECT_THAT(result.model.input_ids_and_refs,
              ElementsAre(std::make_pair(in->id, in->id + 100),
                          std::make_pair(variable->id, variable->id + 100)));
}

// A selection that breaks its own contract is Internal and names the node; a type the table does
// not know is Unimplemented with no node id in the message.
TEST(GraphToGpuModelTest, BrokenSelectionsAreInternalErrors) {
  struct Case {
    const char* type;
    absl::StatusCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"pad", absl::StatusCode::kInternal,
       "Node 0 (pad): the selection names new tensor 0 of 0"},
      {"tile", absl::StatusCode::kInternal,
       "Node 0 (tile): the selection left an operation without kernel"},
      {"softmax", absl::StatusCode::kUnimplemented, "No kernel for softmax"},
  };
  for (const Case& c : cases) {
    Graph graph;
    graph.Add(c.type, {graph.AddValue(BHWC(1, 2, 2, 4))});
    const Converted result = Convert(graph);
    EXPECT_EQ(result.status.code(), c.code);
    EXPECT_EQ(result.status.message(), c.message);
  }
}

TEST(GraphToGpuModelTest, PatternsCoverTheirNodes) {
  Graph graph;
  Value* in = graph.AddValue(BHWC(1, 2, 2, 4));
  Value* a = graph.Add("convolution_2d", {in});
  // The pattern {0, 1} covers this node, so its own selection is never asked for.
  Value* b = graph.Add("tile", {a});  // would fail on its own
  Value* out = graph.Add("convolution_2d", {b});
  TableOpSelector selector(Kinds());
  selector.AddPattern({0, 1});
  const Converted result = Convert(graph, {}, Lavapipe(), &selector);
  ASSERT_TRUE(result.status.ok()) << result.status;
  // One kernel named "pattern 0" takes in and writes b, the last value the pattern covers.
  EXPECT_THAT(Names(result.model), ElementsAre("pattern 0", "convolution_2d 2"));
  EXPECT_THAT(result.model.nodes[0].inputs, ElementsAre(in->id));
  EXPECT_THAT(result.model.nodes[0].outputs, ElementsAre(b->id));
  EXPECT_THAT(result.model.nodes[1].outputs, ElementsAre(out->id));
}

// Patterns whose kernel runs a grid of 2^24 items along x: 16384 work
// groups of the 1024 items a group may have, at the fewest.
class LongGridPatterns : public TableOpSelector {
 public:
  using TableOpSelector::TableOpSelector;
  // Runs the table selection unchanged, then gives every resulting kernel an explicit 2^24 x 1 x 1
  // grid.
  absl::StatusOr<GPUOperationsSubgraph> GPUSubgraphFromGraph(
      const GraphFloat32& graph, NodeId first_node_id,
      const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
      std::set<NodeId>* consumed_nodes) override {
    absl::StatusOr<GPUOperationsSubgraph> subgraph =
        TableOpSelector::GPUSubgraphFromGraph(graph, first_node_id,
                                              tensor_descriptors,
                                              consumed_nodes);
    // A failed selection is passed back untouched.
    if (!subgraph.ok()) return subgraph;
    for (GPUOperationWithRefs& op : subgraph->operations) {
      // The explicit mapping keeps the forced grid from being recomputed from the tensor shapes.
      op.operation->grid_mapping_ = GridMapping::kExplicitGrid;
      op.operation->grid_size_ = Vec3<int>(1 << 24, 1, 1);
    }
    return subgraph;
  }
};

TEST(GraphToGpuModelTest, KernelsAreChosenWithinTheDevicesWorkGroupCounts) {
  GpuInfo gpu = Lavapipe();
  // 4096 groups in each dimension is below the 16384 that a 2^24 grid needs at 1024 items per
  // group.
  for (uint32_t& count : gpu.vulkan_info.max_compute_work_group_count) {
    count = 4096;
  }
  // A pattern past the counts: its nodes one by one.
  Graph graph;
  graph.Add("convolution_2d",
            {graph.Add("convolution_2d", {graph.AddValue(BHWC(1, 2, 2, 4))})});
  LongGridPatterns selector(Kinds());
  selector.AddPattern({0, 1});
  // The pattern's kernels cannot fit, yet the conversion succeeds with the two convolutions
  // converted one at a time.
  Converted result = Convert(graph, {}, gpu, &selector);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_THAT(Names(result.model),
              ElementsAre("convolution_2d 0", "convolution_2d 1"));
  // A node no kernel of which fits (2^24 positions along x) is refused by
  // name when it is chosen.
  Graph wide;
  // Width 2^24 = 16777216 needs at least 16384 groups along x, so no kernel for this node fits
  // 4096.
  wide.Add("convolution_2d", {wide.AddValue(BHWC(1, 1, 1 << 24, 4))},
           BHWC(1, 1, 1 << 24, 4));
  result = Convert(wide, {}, gpu);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(std::string(result.status.message()),
              HasSubstr("Node 0 (convolution_2d): no kernel for it fits the "
                        "device: convolution_2d 0: Grid (16777216, 1, 1)"));
  // Where the device does not say, nothing is refused.
  EXPECT_TRUE(Convert(wide).status.ok());
}

TEST(MergeTest, ElementwiseChains) {
  struct Case {
    const char* name;
    std::function<void(Graph&)> build;
    std::vector<std::string> names;
  };
  const BHWC shape(1, 2, 2, 4);
  // Names show which elementwise nodes merge and into what. A tensor read by more than one node
  // stops a merge at that tensor.
  const std::vector<Case> cases = {
      {"single node",
       [&](Graph& g) { g.Add("neg", {g.AddValue(shape)}); },
       {"neg 0"}},
      {"two in a row",
       [&](Graph& g) { g.Add("abs", {g.Add("neg", {g.AddValue(shape)})}); },
       {"neg 0 -> abs 1"}},
      {"intermediate read twice",
       [&](Graph& g) {
         Value* mid = g.Add("neg", {g.AddValue(shape)});
         g.Add("abs", {mid});
         g.Add("convolution_2d", {mid});
       },
       {"neg 0", "abs 1", "convolution_2d 2"}},
      {"three in a row",
       [&](Graph& g) {
         g.Add("neg", {g.Add("abs", {g.Add("neg", {g.AddValue(shape)})})});
       },
       {"neg 0 -> abs 1 -> neg 2"}},
      {"second input a function of the first",
       [&](Graph& g) {
         Value* x = g.Add("convolution_2d", {g.AddValue(shape)});
         // maximum(x, neg(x)): neg depends only on maximum's other input, so it joins maximum's
         // kernel, while x is still produced by its own convolution.
         g.Add("maximum", {x, g.Add("neg", {x})});
         g.Add("convolution_2d", {x});
       },
       {"convolution_2d 0", "neg 1 -> maximum 2", "convolution_2d 3"}},
      {"first input a function of the second",
       [&](Graph& g) {
         Value* x = g.Add("convolution_2d", {g.AddValue(shape)});
         g.Add("maximum", {g.Add("neg", {x}), x});
         g.Add("convolution_2d", {x});
       },
       {"convolution_2d 0", "neg 1 -> maximum 2", "convolution_2d 3"}},
      {"both inputs functions of one tensor",
       [&](Graph& g) {
         Value* x = g.Add("convolution_2d", {g.AddValue(shape)});
         // Both branches depend only on x, so both fold into maximum's kernel in node order.
         g.Add("maximum", {g.Add("neg", {x}), g.Add("abs", {x})});
         g.Add("convolution_2d", {x});
       },
       {"convolution_2d 0", "neg 1 -> abs 2 -> maximum 3",
        "convolution_2d 4"}},
      {"functions of two tensors",
       [&](Graph& g) {
         Value* in = g.AddValue(shape);
         Value* x = g.Add("convolution_2d", {in});
         Value* y = g.Add("convolution_2d", {in});
         // neg and abs depend on different tensors, so neither can join maximum.
         g.Add("maximum", {g.Add("neg", {x}), g.Add("abs", {y})});
       },
       // Linked into their producers instead.
       {"convolution_2d 0 -> neg 2", "convolution_2d 1 -> abs 3",
        "maximum 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    c.build(graph);
    const Converted result = Convert(graph);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_EQ(Names(result.model), c.names);
  }
}

TEST(MergeTest, LinkingIntoTheProducerOfTheFirstInput) {
  const BHWC shape(1, 2, 2, 4);
  {
    // Read as the second input: never linked.
    Graph graph;
    Value* in = graph.AddValue(shape);
    // The convolution's output is maximum's second input, so maximum is not linked into it.
    graph.Add("maximum", {in, graph.Add("convolution_2d", {in})});
    const Converted result = Convert(graph);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_THAT(Names(result.model),
                ElementsAre("convolution_2d 0", "maximum 1"));
  }
  {
    // The other input is written later: not ready when node 0 runs.
    Graph graph;
    Value* in = graph.AddValue(shape);
    Value* x = graph.Add("convolution_2d", {in});
    Value* z = graph.Add("convolution_2d", {in});
    // z is written by node 1, after node 0 writes x, so z is not ready when node 0 runs and
    // maximum stays separate.
    graph.Add("maximum", {x, z});
    const Converted result = Convert(graph);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_THAT(Names(result.model),
                ElementsAre("convolution_2d 0", "convolution_2d 1",
                            "maximum 2"));
  }
  {
    // Written before: linked, and the other input joins the node.
    Graph graph;
    Value* in = graph.AddValue(shape);
    Value* z = graph.Add("convolution_2d", {in});
    Value* x = graph.Add("convolution_2d", {in});
    Value* out = graph.Add("maximum", {x, z});
    const Converted result = Convert(graph);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_THAT(Names(result.model),
                ElementsAre("convolution_2d 0", "convolution_2d 1 -> maximum 2"));
    // The merged node reads node 1's input first and z second.
    EXPECT_THAT(result.model.nodes[1].inputs, ElementsAre(in->id, z->id));
    EXPECT_THAT(result.model.nodes[1].outputs, ElementsAre(out->id));
    // x exists only inside the merged kernel.
    EXPECT_EQ(result.model.tensors.count(x->id), 0u);
  }
}

TEST(MergeTest, ReorderChains) {
  {
    Graph graph;
    Value* in = graph.AddValue(BHWC(1, 2, 3, 4));
    // Two reshapes in a row merge into one node that reads in and writes out.
    Value* out = graph.Add("reshape", {graph.Add("reshape", {in})});
    const Converted result = Convert(graph);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_THAT(Names(result.model), ElementsAre("reshape 0 -> reshape 1"));
    EXPECT_THAT(result.model.nodes[0].inputs, ElementsAre(in->id));
    EXPECT_THAT(result.model.nodes[0].outputs, ElementsAre(out->id));
  }
  {
    Graph graph;
    Value* mid = graph.Add("reshape", {graph.AddValue(BHWC(1, 2, 3, 4))});
    // mid is read twice, so none of the three reshapes merge.
    graph.Add("reshape", {mid});
    graph.Add("reshape", {mid});
    const Converted result = Convert(graph);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_THAT(Names(result.model),
                ElementsAre("reshape 0", "reshape 1", "reshape 2"));
  }
}

TEST(MergeTest, GridSizesFollowTheModelsShapes) {
  Graph graph;
  Value* in = graph.AddValue(BHWC(1, 3, 5, 6));
  // Output 1x7x2x9 gives the grid (2 * 1, 7 * 1, (9 + 3) / 4) = (2, 7, 3).
  Value* a = graph.Add("convolution_2d", {in}, BHWC(1, 7, 2, 9));
  // b is read by both neg and the next convolution, so the reshape keeps its own node.
  Value* b = graph.Add("reshape", {a}, BHWC(1, 1, 11, 13));
  Value* c = graph.Add("neg", {b}, BHWC(1, 1, 11, 13));
  graph.Add("convolution_2d", {b}, BHWC(1, 4, 4, 1));
  graph.Add("lstm", {c}, BHWC(2, 3, 2, 5));
  const Converted result = Convert(graph);
  ASSERT_TRUE(result.status.ok()) << result.status;
  ASSERT_GE(result.model.nodes.size(), 4u);
  for (const GpuNode& node : result.model.nodes) {
    SCOPED_TRACE(node.name);
    // Each node's grid is checked against the descriptor of its first output.
    const BHWDC& shape = result.model.tensors.at(node.outputs[0]).GetBHWDCShape();
    EXPECT_EQ(node.gpu_operation->grid_size_,
              Vec3<int>(shape.w * shape.b, shape.h * shape.d,
                        (shape.c + 3) / 4));
    // The placeholders are gone.
    EXPECT_TRUE(node.gpu_operation->src_tensors_.empty());
    EXPECT_TRUE(node.gpu_operation->dst_tensors_.empty());
  }
}

TEST(MergeTest, APairOverThePushConstantLimitStaysTwoNodes) {
  // With 12 scalars per kernel, two kernels hold 24 floats. With 2 they hold 4 floats and the same
  // 10 integers, 1 + 3 vectors = 64 bytes, under Lavapipe's 128, so the pair merges.
  for (const int scalars : {2, 12}) {
    SCOPED_TRACE(scalars);
    Graph graph;
    graph.Add("abs", {graph.Add("neg", {graph.AddValue(BHWC(1, 2, 2, 4))})});
    TableOpSelector selector(Kinds());
    selector.set_elementwise_scalars(scalars);
    const Converted result = Convert(graph, {}, Lavapipe(), &selector);
    ASSERT_TRUE(result.status.ok()) << result.status;
    // 24 floats and the 10 integers of the first kernel's tensors need
    // 9 vectors, 144 bytes.
    EXPECT_EQ(result.model.nodes.size(), scalars == 12 ? 2u : 1u);
  }
  // Elsewhere than on Vulkan nothing is counted.
  Graph graph;
  graph.Add("abs", {graph.Add("neg", {graph.AddValue(BHWC(1, 2, 2, 4))})});
  TableOpSelector selector(Kinds());
  selector.set_elementwise_scalars(12);
  // Only the API changes from the Vulkan device; the GL storage-buffer size is set so the tensors
  // fit.
  GpuInfo gles = Lavapipe();
  gles.gpu_api = GpuApi::kOpenGl;
  gles.opengl_info.max_ssbo_size = 1 << 30;
  const Converted result = Convert(graph, {}, gles, &selector);
  ASSERT_TRUE(result.status.ok()) << result.status;
  // The pair merges even with 12 scalars per kernel.
  EXPECT_EQ(result.model.nodes.size(), 1u);
}

TEST(RunGraphTransformsForGpuModelTest, AddsBiasesAndNamesTheFailingPass) {
  Graph graph;
  Value* in = graph.AddValue(BHWC(1, 2, 2, 4));
  Value* out = graph.AddValue(BHWC(1, 2, 2, 3));
  Node* conv = graph.AddNode("convolution_2d", {in}, {out});
  Convolution2DAttributes attr;
  // OHWI with O = 3 output channels, so the bias the transform adds has three entries.
  attr.weights.shape = OHWI(3, 1, 1, 4);
  attr.weights.data.assign(12, 1.0f);
  conv->operation.attributes = attr;
  ASSERT_TRUE(RunGraphTransformsForGpuModel(&graph.graph()).ok());
  EXPECT_EQ(conv->operation.TryGetAttributes<Convolution2DAttributes>()
                ->bias.data,
            std::vector<float>(3, 0.0f));

  // Without Convolution2DAttributes the bias transform cannot run, and the status names it.
  conv->operation.attributes = {};
  const absl::Status status = RunGraphTransformsForGpuModel(&graph.graph());
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "Invalid add_bias transform");
}

// Two 1x1 convolutions on one weights tensor (id 7) through the default
// selector.
void AddSharedWeightsConvolutions(Graph* graph) {
  // Both convolutions get the same attributes, so they share weights id 7 and hold equal data.
  Convolution2DAttributes attr;
  attr.weights.shape = OHWI(8, 1, 1, 8);
  for (int i = 0; i < 64; ++i) {
    // 64 values for 8x1x1x8, cycling through (0 - 4) / 8 to (8 - 4) / 8, so -0.5 to 0.5.
    attr.weights.data.push_back(static_cast<float>(i % 9 - 4) / 8.0f);
  }
  attr.weights.id = 7;
  attr.bias.shape = Linear(8);
  attr.bias.data.assign(8, 0.25f);
  // Values in, mid and out get ids 0, 1 and 2.
  Value* in = graph->AddValue(BHWC(1, 4, 4, 8));
  Value* mid = graph->AddValue(BHWC(1, 4, 4, 8));
  Value* out = graph->AddValue(BHWC(1, 4, 4, 8));
  graph->AddNode("convolution_2d", {in}, {mid})->operation.attributes = attr;
  graph->AddNode("convolution_2d", {mid}, {out})->operation.attributes = attr;
}

TEST(DefaultOpSelectorTest, Hint16SharesWeightsWithinOneConversion) {
  Graph graph;
  AddSharedWeightsConvolutions(&graph);
  CreateGpuModelInfo info;
  info.storage_type = S::BUFFER;
  info.hints.Add(ModelHints::kShareConvolutionWeights);
  GpuModel shared;
  ASSERT_TRUE(GraphToGpuModel(graph.graph(), info, Lavapipe(), &shared).ok());
  ASSERT_EQ(shared.nodes.size(), 2u);
  // Input, weights, bias: the weights are one constant above every value id.
  const std::vector<ValueId>& first = shared.nodes[0].inputs;
  const std::vector<ValueId>& second = shared.nodes[1].inputs;
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(first[1], second[1]);
  // Ids 0 to 2 belong to the graph's values, so the shared weights get an id above them.
  EXPECT_GT(first[1], 2u);
  EXPECT_TRUE(shared.const_tensors.contains(first[1]));
  // Biases are not shared: each convolution has its own constant.
  EXPECT_NE(first[2], second[2]);

  // A second conversion makes its own copy.
  GpuModel again;
  ASSERT_TRUE(GraphToGpuModel(graph.graph(), info, Lavapipe(), &again).ok());
  // A new conversion adds as many constants as the first, so it made its own copy instead of
  // reusing one.
  EXPECT_EQ(again.const_tensors.size(), shared.const_tensors.size());

  // Without the hint every convolution holds its weights itself.
  info.hints = ModelHints();
  GpuModel own;
  ASSERT_TRUE(GraphToGpuModel(graph.graph(), info, Lavapipe(), &own).ok());
  ASSERT_EQ(own.nodes.size(), 2u);
  // Only the activation is read, and no constants are created.
  EXPECT_EQ(own.nodes[0].inputs.size(), 1u);
  EXPECT_EQ(own.nodes[1].inputs.size(), 1u);
  EXPECT_TRUE(own.const_tensors.empty());
}

}  // namespace
}  // namespace gpu_model_util_test
}  // namespace sorvane
