/*
 * Tests Arguments through its public calls: scalar insert, overwrite and binding with NotFound
 * errors; ownership of descriptors through replacement, move and release; rewriting of "args."
 * references; merging with postfixes and name collisions; activity marking; and Compile, which
 * inlines constant float buffers into kernel text for each GPU API. CountedDescriptor reports
 * deletions through a shared counter. FloatBuffer builds a buffer that meets every
 * IsInlinedConstant condition, so tests change one field to keep it off the inline path. Each test
 * builds its own Arguments and shares no state with the others.
 */
#include "sorvane/common/task/arguments.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/buffer_desc.h"

namespace sorvane {
namespace {

// Only the API is set. Every other GpuInfo field keeps its default, so features such as the Vulkan
// float16 extensions are off unless a test adds them.
GpuInfo WithApi(GpuApi api) {
  GpuInfo info;
  info.gpu_api = api;
  return info;
}

// Counts live instances, so that tests see descriptors being deleted.
class CountedDescriptor : public GPUObjectDescriptor {
 public:
  // Borrows the counter. Each test declares the counter before its Arguments, so the counter
  // outlives every descriptor, including those deleted when the Arguments is destroyed.
  explicit CountedDescriptor(int* live) : live_(live) { ++*live_; }
  ~CountedDescriptor() override { --*live_; }
  // Compile adds these as scalars prefixed with the object's name, so an object "src_tensor"
  // yields src_tensor_width, src_tensor_height and src_tensor_scale, as CompileAddsObjectScalars
  // checks.
  GPUResources GetGPUResources(const GpuInfo&) const override {
    GPUResources resources;
    resources.ints = {"width", "height"};
    resources.floats = {"scale"};
    return resources;
  }

 private:
  int* live_;
};

// Float16 values are stored as two bytes each, low byte first, from their binary16 bits. Float32
// values are copied raw, four bytes each, in host byte order.
std::unique_ptr<BufferDescriptor> FloatBuffer(const std::vector<float>& values,
                                              DataType type) {
  auto buffer = std::make_unique<BufferDescriptor>();
  buffer->element_type = type;
  buffer->element_size = 1;
  buffer->memory_type = MemoryType::CONSTANT;
  buffer->attributes = {"kernel_global_space"};
  if (type == DataType::FLOAT16) {
    for (float v : values) {
      const uint16_t bits = half::FloatToBits(v);
      buffer->data.push_back(bits & 0xFF);
      buffer->data.push_back(bits >> 8);
    }
  } else {
    buffer->data.resize(values.size() * 4);
    // An empty vector's data() may be null, and memcpy needs valid pointers even for a count of
    // zero, so the copy is skipped.
    if (!values.empty()) {
      std::memcpy(buffer->data.data(), values.data(), buffer->data.size());
    }
  }
  // Keeps size equal to the byte count; tests that need the two to differ change one of them
  // afterwards.
  buffer->size = static_cast<int>(buffer->data.size());
  return buffer;
}

// A Set call looks only in the map of its own kind. So "alpha", stored as half, is NotFound for
// SetFloat, and "beta", stored as float32, is NotFound for SetHalf.
TEST(ArgumentsTest, ScalarsAndBinding) {
  Arguments args;
  args.AddInt("n", 1);
  args.AddInt("n", 2);
  ASSERT_EQ(args.int_values().size(), 1u);
  EXPECT_EQ(args.int_values().at("n").value, 2);
  args.AddFloat("alpha", 1.0f, DataType::FLOAT16);
  // 0x3C00 is the binary16 encoding of 1.0: sign 0, biased exponent 15, mantissa 0.
  EXPECT_EQ(args.half_values().at("alpha").value.bits, 0x3C00);
  EXPECT_EQ(args.SetFloat("alpha", 2.0f).message(),
            "No float argument with name - alpha");
  EXPECT_TRUE(args.SetHalf("alpha", half(0.5f)).ok());
  // 0x3800 is 0.5 in binary16: biased exponent 14, mantissa 0.
  EXPECT_EQ(args.half_values().at("alpha").value.bits, 0x3800);
  args.AddFloat("beta", 3.0f, DataType::FLOAT32);
  // INT32 is neither float type, so no map receives "gamma".
  args.AddFloat("gamma", 3.0f, DataType::INT32);
  EXPECT_EQ(args.float_values().count("gamma"), 0u);
  EXPECT_TRUE(args.SetFloat("beta", 4.0f).ok());
  EXPECT_EQ(args.float_values().at("beta").value, 4.0f);
  args.AddUint("u", 7);
  EXPECT_TRUE(args.SetUint("u", 8).ok());
  EXPECT_EQ(args.uint_values().at("u").value, 8u);
  // Each Set call runs while the vector is built, so all three calls happen before the loop checks
  // their results.
  for (const auto& [status, message] :
       std::vector<std::pair<absl::Status, std::string>>{
           {args.SetInt("m", 1), "No int argument with name - m"},
           {args.SetUint("m", 1), "No uint argument with name - m"},
           {args.SetHalf("beta", half(1.0f)), "No half argument with name - beta"},
       }) {
    EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(status.message(), message);
  }
  // Binding through the interface the operations use.
  ArgumentsBinder& binder = args;
  // The override is reached through a base reference, as an operation binding its arguments would
  // reach it.
  EXPECT_TRUE(binder.SetInt("n", 5).ok());
  EXPECT_EQ(args.int_values().at("n").value, 5);
}

// Objects and object references live in separate maps, so one name can be in both. Replacing an
// entry deletes the old descriptor, and release deletes every descriptor.
TEST(ArgumentsTest, ObjectsAreOwnedReplacedAndReleased) {
  int live = 0;
  {
    Arguments args;
    args.AddObject("w", std::make_unique<CountedDescriptor>(&live));
    args.AddObject("w", std::make_unique<CountedDescriptor>(&live));
    // The second AddObject replaced the first descriptor and deleted it, so one is live.
    EXPECT_EQ(live, 1);
    args.AddObjectRef("w", AccessType::WRITE,
                      std::make_unique<CountedDescriptor>(&live));
    GPUObjectDescriptor* desc = nullptr;
    ASSERT_TRUE(args.GetDescriptor("w", &desc).ok());
    // The reference is found before the object of the same name. Its access is the WRITE passed to
    // AddObjectRef, while the object added through AddObject reads back READ.
    EXPECT_EQ(desc->GetAccess(), AccessType::WRITE);
    EXPECT_EQ(desc, args.object_refs().at("w").get());
    EXPECT_EQ(args.objects().at("w")->GetAccess(), AccessType::READ);
    const absl::Status missing = args.GetDescriptor("x", &desc);
    EXPECT_EQ(missing.code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(missing.message(), "No GPU object with name - x");

    // The move takes both maps, so the moved-from set is empty while the two descriptors still
    // live.
    Arguments moved = std::move(args);
    EXPECT_TRUE(args.objects().empty());  // NOLINT: the moved-from state
    EXPECT_EQ(live, 2);
    moved.AddInt("n");
    // Release empties the scalar maps as well as the object maps.
    moved.ReleaseCPURepresentation();
    EXPECT_EQ(live, 0);
    EXPECT_TRUE(moved.int_values().empty());
    // Added after the release, this descriptor is deleted by the destructor at the end of the
    // scope, which brings the count back to 0.
    moved.AddObject("v", std::make_unique<CountedDescriptor>(&live));
  }
  EXPECT_EQ(live, 0);
}

// A reference is rewritten only where "args." is not preceded by an identifier character and is
// followed by a word. "myargs.", "_args.", "xargs." and a bare "args." stay as they are.
TEST(ArgumentsTest, RenameAndResolveReferences) {
  const Arguments args;
  std::string code =
      "args.src_tensor.Read(x) * args.alpha + myargs.beta + args. + "
      "_args.gamma";
  args.RenameArgs("_link0", &code);
  EXPECT_EQ(code,
            "args.src_tensor_link0.Read(x) * args.alpha_link0 + myargs.beta + "
            "args. + _args.gamma");
  // ResolveArgsPass strips only the prefix, keeping the whole word, so "args.src_tensor_width"
  // becomes "src_tensor_width".
  std::string resolved = "args.src_tensor_width * 2 + xargs.w, args.h";
  args.ResolveArgsPass(&resolved);
  EXPECT_EQ(resolved, "src_tensor_width * 2 + xargs.w, h");
}

// Object references whose names are in the exception list are not merged. A scalar whose name
// begins with a moved object's name followed by "_" gets the postfix right after that object name.
// Every other name gets the postfix at its end.
TEST(ArgumentsTest, MergeRenamesObjectsAndTheirScalars) {
  int live = 0;
  Arguments ours;
  ours.AddInt("n", 1);
  ours.AddObjectRef("src_tensor", AccessType::READ,
                    std::make_unique<CountedDescriptor>(&live));
  Arguments other;
  other.AddObjectRef("src_tensor", AccessType::READ,
                     std::make_unique<CountedDescriptor>(&live));
  other.AddObjectRef("dst_tensor", AccessType::WRITE,
                     std::make_unique<CountedDescriptor>(&live));
  other.AddObjectRef("src_tensor_1", AccessType::READ,
                     std::make_unique<CountedDescriptor>(&live));
  other.AddObject("weights", std::make_unique<CountedDescriptor>(&live));
  other.AddInt("src_tensor_x", 3);
  other.AddInt("src_tensor_1_width", 4);
  other.AddInt("weights_size", 5);
  other.AddFloat("alpha", 0.5f);
  other.AddFloat("h", 1.5f, DataType::FLOAT16);
  other.AddUint("u", 6);
  ASSERT_TRUE(ours.Merge(std::move(other), "_link1",
                         {"src_tensor", "dst_tensor"})
                  .ok());
  EXPECT_EQ(ours.object_refs().count("src_tensor_1_link1"), 1u);
  EXPECT_EQ(ours.object_refs().count("src_tensor"), 1u);
  // Two references: ours' "src_tensor" and "src_tensor_1_link1". "dst_tensor" was excepted and
  // never added here.
  EXPECT_EQ(ours.object_refs().size(), 2u);
  EXPECT_EQ(ours.objects().count("weights_link1"), 1u);
  // Kept objects are not collected: their scalars get the postfix at the
  // end.
  EXPECT_EQ(ours.int_values().at("src_tensor_x_link1").value, 3);
  // "src_tensor_1" was moved, so "src_tensor_1_width" becomes "src_tensor_1" + "_link1" +
  // "_width".
  EXPECT_EQ(ours.int_values().at("src_tensor_1_link1_width").value, 4);
  EXPECT_EQ(ours.int_values().at("weights_link1_size").value, 5);
  EXPECT_EQ(ours.float_values().at("alpha_link1").value, 0.5f);
  EXPECT_EQ(ours.half_values().at("h_link1").value.bits,
            half::FloatToBits(1.5f));
  EXPECT_EQ(ours.uint_values().at("u_link1").value, 6u);
  // The kept references stay with the other set and go with it.
  EXPECT_EQ(other.object_refs().size(), 2u);  // NOLINT: merged-from state
  EXPECT_TRUE(other.objects().empty());
  other.ReleaseCPURepresentation();
  // Five descriptors were made and the two kept references were just released. Three remain in
  // ours: "src_tensor", "src_tensor_1_link1" and "weights_link1".
  EXPECT_EQ(live, 3);
}

// References are moved before objects, and the check runs on the postfixed name. So "a" arrives as
// "a_link1", and then "w" becomes "w_link1", which ours already holds.
TEST(ArgumentsTest, MergeStopsAtNameCollisions) {
  int live = 0;
  Arguments ours;
  ours.AddObject("w_link1", std::make_unique<CountedDescriptor>(&live));
  Arguments other;
  other.AddObjectRef("a", AccessType::READ,
                     std::make_unique<CountedDescriptor>(&live));
  other.AddObject("w", std::make_unique<CountedDescriptor>(&live));
  const absl::Status status = ours.Merge(std::move(other), "_link1");
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "Object name collision. Name - w_link1");
  // The reference moved before the collision stays moved.
  EXPECT_EQ(ours.object_refs().count("a_link1"), 1u);

  Arguments refs;
  refs.AddObjectRef("t_x", AccessType::READ,
                    std::make_unique<CountedDescriptor>(&live));
  Arguments more;
  more.AddObjectRef("t", AccessType::READ,
                    std::make_unique<CountedDescriptor>(&live));
  // Collisions are checked per map: "t" + "_x" gives "t_x", which the receiving set already has as
  // a reference.
  EXPECT_EQ(refs.Merge(std::move(more), "_x").message(),
            "Object reference name collision. Name - t_x");
}

// A scalar counts as active only when "args.NAME" appears as a whole token. "(args.scale*2)"
// matches because "*" ends the name, while "myargs.x_width" and "_args.u" do not.
TEST(ArgumentsTest, ActivityFollowsTheText) {
  Arguments args;
  args.AddInt("x_width");
  args.AddInt("first");
  args.AddFloat("scale");
  args.AddFloat("h", 1.0f, DataType::FLOAT16);
  args.AddUint("u");
  args.GetActiveArguments(
      "args.first + myargs.x_width + (args.scale*2) + _args.u + args.h");
  EXPECT_TRUE(args.int_values().at("first").active);
  EXPECT_FALSE(args.int_values().at("x_width").active);
  EXPECT_TRUE(args.float_values().at("scale").active);
  EXPECT_TRUE(args.half_values().at("h").active);
  EXPECT_FALSE(args.uint_values().at("u").active);
  // Overwriting a value through Add keeps the flag that the last text scan set.
  args.AddInt("first", 9);
  EXPECT_TRUE(args.int_values().at("first").active);
  // An empty text matches no reference, so every scalar becomes inactive.
  args.GetActiveArguments("");
  EXPECT_FALSE(args.int_values().at("first").active);
}

// Compile adds the object's scalars with value 0. This overwrites the 17 already stored under
// "src_tensor_width". Activity follows the text, and a reference object leaves the text unchanged.
TEST(ArgumentsTest, CompileAddsObjectScalars) {
  int live = 0;
  Arguments args;
  args.AddObjectRef("src_tensor", AccessType::READ,
                    std::make_unique<CountedDescriptor>(&live));
  args.AddInt("src_tensor_width", 17);
  std::string code = "args.src_tensor_width + args.src_tensor_scale";
  ASSERT_TRUE(args.Compile(WithApi(GpuApi::kVulkan), &code).ok());
  EXPECT_EQ(args.int_values().at("src_tensor_width").value, 0);
  EXPECT_TRUE(args.int_values().at("src_tensor_width").active);
  EXPECT_FALSE(args.int_values().at("src_tensor_height").active);
  EXPECT_TRUE(args.float_values().at("src_tensor_scale").active);
  EXPECT_EQ(code, "args.src_tensor_width + args.src_tensor_scale");
}

// Each case expects the array declaration that the API's kernel language uses, placed before the
// existing text. The sign of -0.0 is kept, and the inlined object leaves objects().
TEST(ArgumentsTest, InlinesGlobalSpaceBuffersPerInterface) {
  struct Case {
    GpuApi api;
    bool explicit_fp16;
    DataType type;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {GpuApi::kVulkan, false, DataType::FLOAT32,
            "const highp float weights_buffer[] = float[](\n  1.0f,\n"
            "  0.5f,\n  -0.0f);\nKERNEL"},
           {GpuApi::kVulkan, true, DataType::FLOAT16,
            "const float16_t weights_buffer[] = float16_t[](\n  1.0hf,\n"
            "  0.5hf,\n  -0.0hf);\nKERNEL"},
           {GpuApi::kOpenGl, false, DataType::FLOAT16,
            "const mediump float weights_buffer[] = float[](\n  1.0f,\n"
            "  0.5f,\n  -0.0f);\nKERNEL"},
           {GpuApi::kOpenCl, false, DataType::FLOAT16,
            "__constant half weights_buffer[3] = {\n  1.0f,\n  0.5f,\n"
            "  -0.0f};\nKERNEL"},
           {GpuApi::kMetal, false, DataType::FLOAT32,
            "constant float weights_buffer[3] = {\n  1.0f,\n  0.5f,\n"
            "  -0.0f};\nKERNEL"},
           {GpuApi::kWebGpu, false, DataType::FLOAT32,
            "const weights_buffer = array(\n  1.0,\n  0.5,\n  -0.0);\nKERNEL"},
       }) {
    SCOPED_TRACE(c.expected);
    GpuInfo gpu_info = WithApi(c.api);
    // Setting these two extensions is what the Vulkan float16 case relies on to get float16_t and
    // the "hf" suffix.
    if (c.explicit_fp16) {
      gpu_info.vulkan_info.extensions = {"VK_KHR_16bit_storage",
                                         "VK_KHR_shader_float16_int8"};
    }
    Arguments args;
    args.AddObject("weights", FloatBuffer({1.0f, 0.5f, -0.0f}, c.type));
    std::string code = "KERNEL";
    ASSERT_TRUE(args.Compile(gpu_info, &code).ok());
    EXPECT_EQ(code, c.expected);
    EXPECT_TRUE(args.objects().empty());
  }
}

// Each value is written with enough significant digits to read back as the same float32, and whole
// numbers get ".0". The objects are visited in name order, "a" then "b", and the output is
// consistent with each declaration being placed ahead of the text built so far.
TEST(ArgumentsTest, InlinedValuesReadBackAsTheSameFloat) {
  Arguments args;
  args.AddObject("a", FloatBuffer({0.1f, 1.0f / 3.0f, 1.2345678e-7f, 3.4e38f,
                                   1e-30f, 100.0f},
                                  DataType::FLOAT32));
  args.AddObject("b", FloatBuffer({2.0f}, DataType::FLOAT32));
  std::string code;
  ASSERT_TRUE(args.Compile(WithApi(GpuApi::kVulkan), &code).ok());
  // The later object's declaration comes first.
  EXPECT_EQ(code,
            "const highp float b_buffer[] = float[](\n  2.0f);\n"
            "const highp float a_buffer[] = float[](\n  0.100000001f,\n"
            "  0.333333343f,\n  1.23456786e-07f,\n  3.39999995e+38f,\n"
            "  1e-30f,\n  100.0f);\n");
}

// Each buffer breaks one IsInlinedConstant condition: an INT32 element, an element size of 4, or
// GLOBAL memory. So each stays an object and the text is unchanged.
TEST(ArgumentsTest, BuffersThatStayObjects) {
  Arguments args;
  auto ints = FloatBuffer({1.0f}, DataType::FLOAT32);
  ints->element_type = DataType::INT32;
  args.AddObject("ints", std::move(ints));
  auto wide = FloatBuffer({1.0f, 2.0f, 3.0f, 4.0f}, DataType::FLOAT32);
  wide->element_size = 4;
  args.AddObject("wide", std::move(wide));
  auto global = FloatBuffer({1.0f}, DataType::FLOAT32);
  global->memory_type = MemoryType::GLOBAL;
  args.AddObject("global", std::move(global));
  std::string code = "KERNEL";
  ASSERT_TRUE(args.Compile(WithApi(GpuApi::kVulkan), &code).ok());
  EXPECT_EQ(code, "KERNEL");
  EXPECT_EQ(args.objects().size(), 3u);
  // No interface: nothing is inlined.
  Arguments unknown;
  unknown.AddObject("a", FloatBuffer({1.0f}, DataType::FLOAT32));
  // A default GpuInfo names no API, so Compile inlines nothing and still succeeds.
  ASSERT_TRUE(unknown.Compile(GpuInfo(), &code).ok());
  EXPECT_EQ(unknown.objects().size(), 1u);
}

// On Vulkan and WebGPU, Compile rejects these constant buffers with InvalidArgument and leaves the
// text as it was.
TEST(ArgumentsTest, CompileRefusesBuffersItCannotWrite) {
  struct Case {
    std::string name;
    std::unique_ptr<BufferDescriptor> buffer;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", FloatBuffer({}, DataType::FLOAT32),
                   "Constant buffer empty to write into the kernel holds 0 "
                   "bytes, not a whole, non-zero number of float32 values"});
  cases.push_back({"nan", FloatBuffer({1.0f, NAN}, DataType::FLOAT32),
                   "Constant buffer nan to write into the kernel holds nan at "
                   "element 1; only finite values can be written"});
  cases.push_back({"inf", FloatBuffer({-INFINITY}, DataType::FLOAT16),
                   "Constant buffer inf to write into the kernel holds -inf at "
                   "element 0; only finite values can be written"});
  auto ragged = FloatBuffer({1.0f}, DataType::FLOAT32);
  // Dropping a byte while size still claims 4 shows that the message reports the 3 bytes actually
  // held.
  ragged->data.pop_back();
  ragged->size = 4;
  cases.push_back({"ragged", std::move(ragged),
                   "Constant buffer ragged to write into the kernel holds 3 "
                   "bytes, not a whole, non-zero number of float32 values"});
  auto no_element = std::make_unique<BufferDescriptor>();
  no_element->element_type = DataType::FLOAT32;
  no_element->memory_type = MemoryType::CONSTANT;
  no_element->size = 64;
  cases.push_back({"zero", std::move(no_element),
                   "Constant buffer zero of 64 bytes is no whole number of "
                   "elements of 0 float32 values"});
  auto partial = std::make_unique<BufferDescriptor>();
  partial->element_type = DataType::FLOAT16;
  partial->element_size = 4;
  partial->memory_type = MemoryType::CONSTANT;
  // Twelve bytes over elements of 4 float16 values, 8 bytes each, gives 1.5 elements, which is not
  // a whole count.
  partial->size = 12;
  cases.push_back({"partial", std::move(partial),
                   "Constant buffer partial of 12 bytes is no whole number of "
                   "elements of 4 float16 values"});
  auto unknown = std::make_unique<BufferDescriptor>();
  unknown->element_size = 4;
  unknown->memory_type = MemoryType::CONSTANT;
  unknown->size = 16;
  cases.push_back({"unknown", std::move(unknown),
                   "Constant buffer unknown of 16 bytes is no whole number of "
                   "elements of 4 unknown values"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (GpuApi api : {GpuApi::kVulkan, GpuApi::kWebGpu}) {
      Arguments args;
      // Each API gets its own copy, because the case's buffer is reused in the inner loop.
      args.AddObject(c.name, std::make_unique<BufferDescriptor>(*c.buffer));
      std::string code = "KERNEL";
      const absl::Status status = args.Compile(WithApi(api), &code);
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message(), c.message);
      EXPECT_EQ(code, "KERNEL");
    }
  }
  // OpenCL declares no element count: a constant buffer with an element size
  // of 0 compiles there.
  Arguments cl;
  auto buffer = std::make_unique<BufferDescriptor>();
  buffer->memory_type = MemoryType::CONSTANT;
  cl.AddObject("b", std::move(buffer));
  std::string code;
  // With element size 0 and no attributes this buffer is not an inlined constant, and OpenCL adds
  // no length check, so Compile succeeds.
  EXPECT_TRUE(cl.Compile(WithApi(GpuApi::kOpenCl), &code).ok());
}

}  // namespace
}  // namespace sorvane
