/*
 * Tests for the Vulkan argument layer. GlslBindingLayout gives each descriptor type its own set,
 * and PipelineLayout::Assemble checks device limits before it creates any Vulkan object.
 * VulkanArguments::Init packs scalars into push-constant vectors, rewrites the shader source and
 * turns tensor references into bindings. Each test runs on the device the RunnerTest fixture
 * provides. Limits come from that device's VulkanInfo or from a narrowed copy of it, so a refusal
 * can be forced without a special device.
 */
#include "sorvane/pelkar/vulkan_arguments.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/pelkar/runner_test_fixture.h"

namespace sorvane {
namespace pelkar {
namespace {

using ::testing::HasSubstr;
using D = GlslDescriptorType;

class VulkanArgumentsTest : public RunnerTest {
 protected:
  // The fixture GPU's Vulkan limits. Tests copy and lower them to make Assemble refuse a layout
  // the real device would accept.
  const VulkanInfo& limits() const { return gpu().vulkan_info; }
};

// Sets are numbered by type in the order the types are first asked for: the storage image gets set
// 0 and the sampler type set 1. Inside a set, bindings count from 0 in the order they were added.
// Two types therefore give two set layouts and two descriptor sets.
TEST_F(VulkanArgumentsTest, EachDescriptorTypeGetsItsOwnSet) {
  GlslBindingLayout layout;
  EXPECT_EQ(layout.AddBinding(D::kStorageImage, "dst_image2d"), 0);
  EXPECT_EQ(layout.GetIndexOfSet(D::kStorageImage), 0);
  EXPECT_EQ(layout.AddBinding(D::kCombinedImageSampler, "a_image2d"), 0);
  EXPECT_EQ(layout.AddBinding(D::kCombinedImageSampler, "b_image2d"), 1);
  EXPECT_EQ(layout.GetIndexOfSet(D::kCombinedImageSampler), 1);
  VulkanArguments::PipelineLayout pipeline_layout;
  ASSERT_TRUE(pipeline_layout.Assemble(device(), limits(), layout, 32).ok());
  EXPECT_EQ(pipeline_layout.set_layouts().size(), 2u);
  EXPECT_EQ(pipeline_layout.descriptor_sets().size(), 2u);
  EXPECT_NE(pipeline_layout.pipeline_layout(), VK_NULL_HANDLE);
}

// An empty binding layout and zero push-constant bytes still yield a pipeline layout, but no
// descriptor pool is made and no sets are allocated.
TEST_F(VulkanArgumentsTest, NoResourcesMakeNoPoolAndNoSets) {
  VulkanArguments::PipelineLayout pipeline_layout;
  ASSERT_TRUE(
      pipeline_layout.Assemble(device(), limits(), GlslBindingLayout(), 0)
          .ok());
  EXPECT_EQ(pipeline_layout.descriptor_pool(), VK_NULL_HANDLE);
  EXPECT_TRUE(pipeline_layout.descriptor_sets().empty());
  EXPECT_NE(pipeline_layout.pipeline_layout(), VK_NULL_HANDLE);
}

TEST_F(VulkanArgumentsTest, LimitsAreCheckedBeforeVulkanSeesThem) {
  VulkanArguments::PipelineLayout pipeline_layout;
  const absl::Status push = pipeline_layout.Assemble(
      device(), limits(), GlslBindingLayout(),
      static_cast<uint32_t>(limits().max_push_constants_size) + 16);
  EXPECT_EQ(push.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(std::string(push.message()), HasSubstr("maxPushConstantsSize"));

  VulkanInfo tight = limits();
  // The narrowed limits allow two storage buffers per stage and two bound sets, so each of the
  // next two layouts exceeds one of them by one.
  tight.max_per_stage_descriptor_storage_buffers = 2;
  tight.max_bound_descriptor_sets = 2;
  GlslBindingLayout buffers;
  // Three storage buffers in one set exceed the per-stage limit of 2.
  for (const char* name : {"a", "b", "c"}) {
    buffers.AddBinding(D::kStorageBuffer, name);
  }
  buffers.GetIndexOfSet(D::kStorageBuffer);
  const absl::Status per_stage =
      pipeline_layout.Assemble(device(), tight, buffers, 0);
  EXPECT_EQ(per_stage.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(std::string(per_stage.message()),
              HasSubstr("maxPerStageDescriptorStorageBuffers"));

  GlslBindingLayout three_sets;
  // Three descriptor types give three sets, one more than maxBoundDescriptorSets allows here.
  for (D type : {D::kStorageImage, D::kUniformBuffer, D::kStorageBuffer}) {
    three_sets.AddBinding(type, "x");
    three_sets.GetIndexOfSet(type);
  }
  const absl::Status sets =
      pipeline_layout.Assemble(device(), tight, three_sets, 0);
  EXPECT_EQ(sets.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(std::string(sets.message()), HasSubstr("maxBoundDescriptorSets"));
}

// A constant buffer beyond the uniform-buffer range is refused by name
// before any Vulkan object is made.
TEST_F(VulkanArgumentsTest, ConstantBufferBeyondTheUniformRangeIsRefused) {
  const uint64_t range = limits().max_uniform_buffer_range;
  auto buffer = std::make_unique<BufferDescriptor>();
  buffer->element_type = DataType::FLOAT32;
  buffer->element_size = 4;
  buffer->memory_type = MemoryType::CONSTANT;
  // The buffer is 16 bytes larger than maxUniformBufferRange. The exact message, with both byte
  // counts, is checked below.
  buffer->size = static_cast<int>(range + 16);
  Arguments args;
  args.AddObject("weights", std::move(buffer));
  std::string code = "MAIN_FUNCTION($0) {\n}\n";
  ASSERT_TRUE(args.Compile(gpu(), &code).ok());
  VulkanArguments vulkan;
  const absl::Status status = vulkan.Init(env_, &args, &code);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(status.message(),
            absl::StrCat("Constant buffer weights of ", range + 16,
                         " bytes exceeds maxUniformBufferRange ", range,
                         "; keep it in global memory"));
}

TEST_F(VulkanArgumentsTest, ScalarsShareVectorsAndSettersFindTheirKind) {
  Arguments args;
  args.AddFloat("a", 1.5f);
  args.AddFloat("b", 2.5f);
  args.AddFloat("c", 0.75f, DataType::FLOAT16);
  args.AddInt("n", 7);
  args.AddInt("unused", 9);
  std::string code =
      "MAIN_FUNCTION($0) {\n  float x = args.a + args.b + float(args.c) + "
      "float(args.n);\n}\n";
  args.GetActiveArguments(code);
  VulkanArguments arguments;
  ASSERT_TRUE(arguments.Init(env_, &args, &code).ok());
  // a and b share float vector 0 at bytes 0 and 4. c, though FLOAT16, takes a 4-byte slot at 8.
  // The int n starts its own vector at 16, so two 16-byte vectors make 32 bytes of push constants.
  EXPECT_EQ(arguments.float_values().at("a").offset, 0u);
  EXPECT_EQ(arguments.float_values().at("b").offset, 4u);
  EXPECT_EQ(arguments.float_values().at("c").offset, 8u);
  EXPECT_EQ(arguments.int_values().at("n").offset, 16u);
  // "unused" never appears in the code, so GetActiveArguments marks it inactive.
  EXPECT_FALSE(arguments.int_values().at("unused").active);
  ASSERT_EQ(arguments.push_constants().size(), 32u);
  // b at byte 4 reads as component y of float vector 0; n at byte 16 reads as component x of int
  // vector 1.
  EXPECT_THAT(code, HasSubstr("pcb.cmp_float4_0.y"));
  EXPECT_THAT(code, HasSubstr("pcb.cmp_int4_1.x"));
  EXPECT_THAT(code, HasSubstr("#version 450\n"));
  // With only scalars, no descriptor set is needed.
  EXPECT_TRUE(arguments.layout().descriptor_sets().empty());

  const std::vector<uint8_t> before = arguments.push_constants();
  // Setting an inactive argument succeeds but leaves the push-constant bytes unchanged.
  EXPECT_TRUE(arguments.SetInt("unused", 11).ok());
  EXPECT_EQ(arguments.push_constants(), before);
  ASSERT_TRUE(arguments.SetInt("n", -3).ok());
  int32_t n = 0;
  std::memcpy(&n, arguments.push_constants().data() + 16, 4);
  EXPECT_EQ(n, -3);
  // A half is stored widened to a 32-bit float, so the bytes at offset 8 read back as 2.0f.
  ASSERT_TRUE(arguments.SetHalf("c", half(2.0f)).ok());
  float c = 0;
  std::memcpy(&c, arguments.push_constants().data() + 8, 4);
  EXPECT_EQ(c, 2.0f);

  // Each setter looks only among arguments of its own kind, so an existing name of another kind is
  // NotFound with a kind-specific message.
  EXPECT_EQ(arguments.SetHalf("n", half(1.0f)),
            absl::NotFoundError("No half argument with name - n"));
  EXPECT_EQ(arguments.SetUint("a", 1),
            absl::NotFoundError("No uint argument with name - a"));
  EXPECT_EQ(arguments.SetImage2D("x", VK_NULL_HANDLE),
            absl::NotFoundError("No image2d argument with name - x"));
  EXPECT_EQ(arguments.SetBuffer("x", VK_NULL_HANDLE),
            absl::NotFoundError("No buffer argument with name - x"));
}

TEST_F(VulkanArgumentsTest, TensorReferencesBecomeBindings) {
  Arguments args;
  auto src = std::make_unique<TensorDescriptor>(
      DataType::FLOAT32, TensorStorageType::TEXTURE_2D, Layout::HWC);
  args.AddObjectRef("src_tensor", AccessType::READ, std::move(src));
  auto dst = std::make_unique<TensorDescriptor>(
      DataType::FLOAT32, TensorStorageType::BUFFER, Layout::HWC);
  args.AddObjectRef("dst_tensor", AccessType::WRITE, std::move(dst));
  std::string code = "MAIN_FUNCTION($0) {}\n";
  VulkanArguments arguments;
  ASSERT_TRUE(arguments.Init(env_, &args, &code).ok());
  // Storage buffer first (buffers pass), then the sampled image.
  EXPECT_THAT(code,
              HasSubstr("set = 0, binding = 0) buffer dst_tensor_buffer"));
  EXPECT_THAT(code, HasSubstr("set = 1, binding = 0) uniform highp sampler2D "
                              "src_tensor_image2d"));
  EXPECT_EQ(arguments.layout().descriptor_sets().size(), 2u);
  // The image setter does not see buffer bindings, while the sampled image's binding name is
  // accepted.
  EXPECT_EQ(arguments.SetImage2D("dst_tensor_buffer", VK_NULL_HANDLE).code(),
            absl::StatusCode::kNotFound);
  EXPECT_TRUE(arguments.SetImage2D("src_tensor_image2d", VK_NULL_HANDLE).ok());
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
